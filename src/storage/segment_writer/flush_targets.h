#pragma once
// Where the batch writer's group flush puts a flush group (the merged rows of one partition's memtables):
// the partition's active segment, predicted first and then appended to under the table's content lock
// while the caller records its flush intent at the last moment, or a sealed file of its own. Called under
// the caller's per-table flush lock; the partition mutation lock is never taken, so inserts go on.
// Free functions over the manager; any thread.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "types/record_batch.h"

namespace korvel::storage::memtable {
class Memtable;
}  // namespace korvel::storage::memtable

namespace korvel::storage::segment_manager {

namespace fs = std::filesystem;

class SegmentManager;

// The segment a group goes into and the rows it holds once the group is in.
struct FlushTarget {
    std::string file_name;
    std::uint64_t rows = 0;
    bool operator==(const FlushTarget&) const = default;
};

// The caller's intent step: the segment's file name and its rows before the append. An error ends the
// append before any row is added.
using FlushIntentCallback = std::function<void(const std::string& file_name, std::uint64_t rows_before)>;

// What `append_group_to_active_segment` would do now, changing nothing: the partition's active segment,
// else the resumable file whose columns match `group`'s in name, type, order and scale; none when the
// group would start a new file. `Storage` "table '{}.{}' was removed while a write was waiting".
std::optional<FlushTarget> active_segment_for_flush(SegmentManager& manager, std::string_view database,
                                                    std::string_view table, std::string_view partition_key,
                                                    const types::RecordBatch& group, std::uint64_t group_rows);

// Appends the group to the partition's active segment (created or resumed as needed), calling `intent`
// once before any row is added, and retires the memtables (data dropped, state flushed) as soon as the
// writer holds the rows, also when a later flush or seal fails: they must not be read twice. None, with
// nothing written, for an empty group or when a memtable is no longer being flushed. `rows_reached` is set
// once the writer holds the rows.
std::optional<FlushTarget> append_group_to_active_segment(
    SegmentManager& manager, std::string_view database, std::string_view table, std::string_view partition_key,
    const types::RecordBatch& group, const FlushIntentCallback& intent,
    const std::vector<std::shared_ptr<memtable::Memtable>>& memtables, bool* rows_reached = nullptr);

// The same for a group handed over as its members' batches (the same columns, rows in batch order), which
// the writer takes one after another without a merged copy.
std::optional<FlushTarget> append_group_batches_to_active_segment(
    SegmentManager& manager, std::string_view database, std::string_view table, std::string_view partition_key,
    std::span<const types::RecordBatch* const> group, const FlushIntentCallback& intent,
    const std::vector<std::shared_ptr<memtable::Memtable>>& memtables, bool* rows_reached = nullptr);

// Writes the group as a new sealed file at `path` (an existing file or sidecar there is replaced), outside
// every map; on failure the file is left for the caller, who renames or removes it.
void write_group_segment(SegmentManager& manager, const fs::path& path, const types::RecordBatch& group);

}  // namespace korvel::storage::segment_manager
