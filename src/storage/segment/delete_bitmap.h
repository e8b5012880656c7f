#pragma once
// Deleting rows of a segment: a new footer that differs only in its delete section is journaled beside the
// segment, then written over the old one in place; the directory scan finishes a rewrite cut short. Readers
// drop deleted rows with `filter_deleted_rows`. Row r is deleted when byte r / 8 of the bitmap exists and
// has bit r mod 8 set.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <vector>

#include "base/error.h"
#include "storage/segment/delete_journal.h"
#include "types/record_batch.h"

namespace korvel::storage::segment {

namespace delete_bitmap {

// Positions i < n (ascending) whose segment row start + i is not deleted; none when no row of
// [start, start + n) is deleted, so callers can pass the batch on untouched.
std::optional<std::vector<std::uint32_t>> live_positions(std::uint64_t start, std::uint64_t n,
                                                         std::span<const std::uint8_t> bitmap);

// The batch without its deleted rows; `start` is the segment row id of its first row. A batch without
// deleted rows comes back as it was, uncopied.
types::RecordBatch filter_deleted_rows(types::RecordBatch batch, std::uint64_t start,
                                       std::span<const std::uint8_t> bitmap);

}  // namespace delete_bitmap

namespace reader {

// How a footer rewrite retries a failure that another process may clear (a busy or locked file).
struct RewriteRetry {
    int attempts = 50;
    std::chrono::milliseconds delay{200};
    std::function<void(std::chrono::milliseconds)> sleep;  // empty: sleep the thread
};

// Thrown by `repair_from_delete_journal` when the journaled footer could not be written back: the journal
// stays, and a directory listing warns and lists the segment. Every other error of the repair (the journal
// or the segment's footer could not be read) fails the listing.
class FooterRewriteError : public DbError {
  public:
    explicit FooterRewriteError(const DbError& cause) : DbError(cause) {}
};

// Puts `bitmap` and `deleted_count` into the segment's footer through a delete journal. Without entries the
// journal is a plain one and removed afterwards; with entries (even none) a statement journal stays.
void write_delete_bitmap(const StorageContext& ctx, const fs::path& segment, std::span<const std::uint8_t> bitmap,
                         std::uint64_t deleted_count,
                         const std::optional<std::vector<StatementJournalEntry>>& entries);

// Cuts the file at `footer_offset`, writes the footer and the trailing offset, syncs. Failures whose errno
// says the file is busy or locked are retried; the last error is `Io`.
void rewrite_footer(const StorageContext& ctx, const fs::path& segment, std::uint64_t footer_offset,
                    std::span<const std::uint8_t> footer);
void rewrite_footer(const StorageContext& ctx, const fs::path& segment, std::uint64_t footer_offset,
                    std::span<const std::uint8_t> footer, const RewriteRetry& retry);

// Finishes an interrupted rewrite from a KVDELJ01 journal; true when a footer was written. Statement
// journals are left alone; a journal is deleted only when its own bytes prove it corrupt, or when the
// segment's footer is whole. A journal whose footer or offset does not fit the segment
// (`journal_footer_defect`) is set aside and the `Storage` error naming it thrown. When the journal or the
// footer cannot be read, the I/O error is thrown and the journal kept; a failed rewrite throws
// `FooterRewriteError`.
bool repair_from_delete_journal(const StorageContext& ctx, const fs::path& segment);

}  // namespace reader
}  // namespace korvel::storage::segment
