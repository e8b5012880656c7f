#pragma once
// Preparing one partition: which sealed segments take part, whether rows are re-sorted by the cluster key
// in memory or by the external merge sort, and the replacement written under a temporary name. Nothing is
// published here; the commit does that under the partition lock. Runs on the caller's thread without any
// table or partition lock; sorting and gathering use the data-parallel pool.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "storage/compaction/records.h"
#include "types/column_array.h"
#include "types/column_def.h"

namespace korvel::storage::compaction {

inline constexpr std::uint64_t kInMemoryInputBytes = 67108864;   // clustered input, source and run groups
inline constexpr std::uint64_t kInMemoryDecodeBytes = 134217728;  // in-memory decode, merge fan-in budget
inline constexpr std::uint64_t kRunChunkBytes = 33554432;         // estimated row bytes of one sorted run
inline constexpr std::uint64_t kMaxFanIn = 64;

struct TtlSpec {
    std::uint64_t column_idx = 0;
    std::uint64_t duration_secs = 0;
};

// The time-to-live test of one partition's call: a row is expired when its TTL cell is NULL or a
// TIMESTAMP at or past its span. A cell of another type (a column whose type changed) keeps its row, with
// one WARN per call. Not shared between threads.
class TtlRule {
  public:
    TtlRule(const TtlSpec& spec, std::string db, std::string table, std::string partition);
    std::uint64_t column() const { return column_; }
    bool expired(const types::ColumnArray& column, std::size_t row);
    // True when a TIMESTAMP maximum `max_micros` has expired.
    bool expired_at(std::int64_t max_micros) const;

  private:
    std::uint64_t column_;
    std::int64_t now_;
    std::int64_t span_;
    bool warned_ = false;
    std::string db_, table_, partition_;
};

// What one partition's preparation receives.
struct PartitionJob {
    CompactionContext& ctx;
    std::string db;
    std::string table;
    fs::path table_dir;
    std::optional<std::string> partition_key;
    std::vector<fs::path> segments;
    std::vector<types::ColumnDef> schema;
    std::vector<std::uint64_t> sort_key;
    std::vector<std::uint64_t> table_cluster_key;
    std::optional<TtlSpec> ttl;
    std::uint64_t row_group_rows = 8192;
    int level = 3;
    // The estimated bytes at which a sorted run is cut; smaller only in tests.
    std::uint64_t run_chunk_bytes = kRunChunkBytes;

    std::string label() const { return partition_label(partition_key); }
    std::string full_name() const { return db + "." + table; }
};

namespace clustered {
// The row width the in-memory decision estimates: 32 bytes a column, 64 more for VARCHAR, BLOB, VECTOR.
std::uint64_t row_width_estimate(const std::vector<types::ColumnDef>& schema);
// Rows of that width in the in-memory input budget; 0 past it.
std::uint64_t rows_per_chunk(std::uint64_t row_width);
CompactionOutcome compact_partition(const PartitionJob& job);
// The external merge sort of the whole partition.
CompactionOutcome external_merge_compaction(const PartitionJob& job, std::vector<InputFingerprint> fingerprints,
                                            std::chrono::steady_clock::time_point started);
}  // namespace clustered

namespace runs {
fs::path merge_tmp_path(const fs::path& tmp_output, std::uint64_t n);
fs::path run_tmp_path(const fs::path& tmp_output, std::uint64_t pass, std::uint64_t c);
// The fan-in for runs whose largest decoded row group takes `largest` bytes.
std::uint64_t fan_in_for(std::uint64_t largest);
std::uint64_t merge_fan_in(segment_manager::SegmentManager& manager, const std::vector<fs::path>& runs,
                           const std::vector<types::ColumnDef>& schema);
}  // namespace runs

}  // namespace korvel::storage::compaction
