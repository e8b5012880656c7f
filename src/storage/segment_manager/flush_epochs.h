#pragma once
// Flush epochs: each table's u64 content counter, advanced after every change of its segments and kept in
// memory by the segment manager, persisted in `<data>/meta/flush_epochs/<db>--<table>.epoch` (ASCII
// decimal) so it never goes back across a restart. The manager's operations are in manager_core.h; this
// is the file-name rule and the durable steps.

#include <string>
#include <string_view>

namespace korvel::storage::segment_manager {

// Crash points of a persist: after the in-memory advance, between the temporary's sync and the rename,
// and once the file and its directory are synced.
inline constexpr std::string_view kEpochAfterAdvance = "epoch.after_advance";
inline constexpr std::string_view kEpochBeforeRename = "epoch.before_rename";
inline constexpr std::string_view kEpochAfterPersist = "epoch.after_persist";

// Appends the file-name form of a name: ASCII letters, digits, "." and "_" stay, every other character
// (not byte) becomes one "_".
void sanitize_epoch_name_part(std::string_view name, std::string& out);

}  // namespace korvel::storage::segment_manager
