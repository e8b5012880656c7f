#pragma once
// The gather of surviving rows: a list of (source row group, row) locations becomes one output batch,
// appended to the replacement's writer. Source row groups are decoded through a small LRU cache kept for
// one partition rewrite. A gather context and its cache belong to one rewrite on one thread.

#include <cstdint>
#include <deque>
#include <filesystem>
#include <memory>
#include <span>
#include <string>
#include <unordered_map>
#include <vector>

#include "types/column_array.h"
#include "types/column_def.h"
#include "types/record_batch.h"

namespace korvel::storage::segment {
class SegmentReader;
class SegmentWriter;
}  // namespace korvel::storage::segment
namespace korvel::storage::segment_manager {
class SegmentManager;
}  // namespace korvel::storage::segment_manager

namespace korvel::storage::compaction {
class WriteBehind;
}  // namespace korvel::storage::compaction

namespace korvel::storage::compaction::rewrite {

namespace fs = std::filesystem;

inline constexpr std::uint64_t kGatherBudgetBytes = 67108864;
inline constexpr std::uint64_t kCacheSoftBytes = 33554432;

struct Location {
    std::uint64_t source = 0;
    std::uint64_t row = 0;
};

struct SourceRowGroup {
    fs::path path;
    std::uint64_t row_group = 0;
};

// Decoded source row groups, least recently used first out. Not copyable; one thread.
class RowGroupCache {
  public:
    RowGroupCache(std::vector<types::ColumnDef> source_schema, std::size_t max_entries);
    RowGroupCache(const RowGroupCache&) = delete;
    RowGroupCache& operator=(const RowGroupCache&) = delete;

    std::shared_ptr<const types::RecordBatch> fetch(segment_manager::SegmentManager& manager,
                                                    const SourceRowGroup& source);
    // Decodes the listed row groups not yet cached together (every group and column a pool task), as many
    // as the entry limit leaves room for, so the fetches that follow find them; counted as misses.
    void prefetch(segment_manager::SegmentManager& manager, std::span<const SourceRowGroup> sources);
    // Lets later fetches of that file use `reader`.
    void remember_reader(const fs::path& path, std::shared_ptr<const segment::SegmentReader> reader);
    std::uint64_t hits() const { return hits_; }
    std::uint64_t misses() const { return misses_; }
    std::uint64_t bytes() const { return bytes_; }
    std::size_t entries() const { return entries_.size(); }

  private:
    std::shared_ptr<const segment::SegmentReader> reader_for(segment_manager::SegmentManager& manager,
                                                             const fs::path& path);
    std::shared_ptr<const types::RecordBatch> insert(std::string key, std::vector<types::ColumnArray> cols);

    std::vector<types::ColumnDef> schema_;
    std::shared_ptr<const types::Schema> schema_ptr_;
    std::deque<std::string> order_;
    struct Entry {
        std::shared_ptr<const types::RecordBatch> batch;
        std::uint64_t bytes = 0;
    };
    std::unordered_map<std::string, Entry> entries_;
    // The readers of the last two source files: a file too large for the manager's reader cache is then
    // still opened once per rewrite, not once per row group.
    std::vector<std::pair<fs::path, std::shared_ptr<const segment::SegmentReader>>> readers_;
    std::size_t max_entries_;
    std::uint64_t hits_ = 0;
    std::uint64_t misses_ = 0;
    std::uint64_t bytes_ = 0;
};

struct GatherContext {
    segment_manager::SegmentManager& manager;
    const std::vector<types::ColumnDef>& schema;
    RowGroupCache& cache;
    std::uint64_t& rows_written;
    segment::SegmentWriter& writer;
    std::uint64_t progress_interval = 0;
    std::string db;
    std::string table;
    std::string partition;
    // Above 0, gathered batches wait until this many (or the gather budget's bytes) are held, then reach the
    // writer together so that their row groups are encoded in parallel; `flush_held_back` hands over the rest.
    std::size_t hold_back = 0;
    std::vector<types::RecordBatch> held_back = {};
    std::uint64_t held_back_bytes = 0;
    // When set, held-back batches are handed over through it, encoded while the next ones are gathered;
    // the caller finishes it before sealing the writer.
    WriteBehind* behind = nullptr;
};

// Gathers one batch of exactly `locations.size()` rows for the writer.
void rewrite_row_groups(GatherContext& gc, std::span<const SourceRowGroup> sources, std::uint64_t source_count,
                        std::span<const Location> locations);
// Appends the held-back batches to the writer.
void flush_held_back(GatherContext& gc);

}  // namespace korvel::storage::compaction::rewrite
