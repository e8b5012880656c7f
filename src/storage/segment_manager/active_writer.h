#pragma once
// The writer of a partition's active (open, unsealed) segment file, as the segment manager sees it: the
// manager keeps one per partition key in the table state's active writer map, reads its values and calls
// its flush and seal steps under that map's mutex or after taking it out. The segment writers implement it.
// One owner at a time (the map, or the seal that took it out); not copyable.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <span>
#include <string>

#include "storage/segment/context.h"

namespace korvel::storage::segment_manager {

namespace fs = std::filesystem;

class SegmentManager;

class ActiveSegmentWriter {
  public:
    using Clock = std::chrono::steady_clock;

    ActiveSegmentWriter() = default;
    ActiveSegmentWriter(const ActiveSegmentWriter&) = delete;
    ActiveSegmentWriter& operator=(const ActiveSegmentWriter&) = delete;
    // Releasing writes out what the file buffer still holds (a failure is ignored) and closes the file;
    // rows still buffered are dropped.
    virtual ~ActiveSegmentWriter() = default;

    // ---- values
    virtual const fs::path& path() const = 0;
    virtual std::uint64_t bytes_written() const = 0;
    // Rows encoded into row groups.
    virtual std::uint64_t rows_written() const = 0;
    // Rows appended but not yet encoded.
    virtual std::uint64_t rows_buffered() const = 0;
    // The row count of every row group written, in order.
    virtual std::span<const std::uint64_t> row_group_rows() const = 0;
    // How many of those row groups the flushed metadata covers.
    virtual std::size_t meta_row_groups() const = 0;
    virtual std::uint64_t deleted_count() const = 0;
    virtual std::span<const std::uint8_t> delete_bitmap() const = 0;
    // Row groups or the delete bitmap changed since the metadata was last written.
    virtual bool meta_dirty() const = 0;
    virtual Clock::time_point last_flush() const = 0;

    // ---- steps; each throws its `DbError` and leaves the rows where they were
    // Writes the footer and sidecar covering every row group when the metadata is dirty, then tells
    // `invalidate` the path; nothing when clean.
    virtual void flush_meta(segment::SegmentManagerHooks& invalidate) = 0;
    // Encodes the buffered rows into row groups (one, unless a failed append left more); marks the metadata
    // dirty.
    virtual void flush_pending_rows(segment::SegmentManagerHooks& invalidate) = 0;
    // Flushes rows and metadata, syncs the file and checks its sidecar. The writer stays with the caller.
    virtual void seal(SegmentManager& manager, segment::SegmentManagerHooks& invalidate) = 0;

    // Rows a reader opened now would miss: the buffered rows plus the written rows the flushed metadata does
    // not cover, saturating.
    std::uint64_t unflushed_rows() const;
};

namespace buffered_write {
// The file name of a writer's segment path; `Storage` when it has none or it is not UTF-8.
std::string segment_file_name(const fs::path& segment);
}  // namespace buffered_write

}  // namespace korvel::storage::segment_manager
