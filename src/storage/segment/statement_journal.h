#pragma once
// Start-up decisions on statement journals (KVDELJ02) left beside segments, and the footer rollback log
// ".korvel-footer-rollbacks" in the data directory: one "db\ttable\tsegment path\n" line per segment whose
// footer was rolled back, replayed to the standbys as compensation events once replication is attached.
// Both run on the thread that opens the engine, before statements run.

#include <cstdint>
#include <filesystem>
#include <span>
#include <string_view>

#include "platform/fs.h"
#include "storage/segment/context.h"

namespace korvel::storage::segment::reader {

namespace fs = std::filesystem;

inline constexpr std::string_view kFooterRollbackLog = ".korvel-footer-rollbacks";

// Rolls each statement journal of the table directory forward (its images are durable and the new footer
// is whole) or back (the old footer is written again and the rollback recorded). A journal whose footers or
// offsets do not fit its segment is set aside as "<journal>.corrupt" and nothing is written. A failed listing
// or journal read is thrown, with that journal untouched.
void resolve_statement_journals(const StorageContext& ctx, const fs::path& table_dir);

// Sends each recorded segment's current delete bitmap to the context's replication sink, then empties the log.
// A record whose segment is gone or does not parse is skipped; an I/O error reading the log or a segment is
// thrown with the log kept.
void replay_footer_rollbacks(const StorageContext& ctx, const fs::path& data_dir);

// Writes all bytes, syncs and closes the file (also on failure). `Io` on failure.
void write_all_and_sync(platform::File file, std::span<const std::uint8_t> bytes);

}  // namespace korvel::storage::segment::reader
