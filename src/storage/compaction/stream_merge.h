#pragma once
// Merges runs (segment files already in cluster-key order) into one open output writer, holding one
// decoded row group per run. Heads are compared in place in the runs' batches and rows are copied in
// stretches while the same run stays smallest. Runs on the calling thread; the caller seals the writer.

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "storage/segment/reader.h"
#include "types/column_def.h"
#include "types/record_batch.h"

namespace korvel::storage::segment {
class SegmentWriter;
}  // namespace korvel::storage::segment
namespace korvel::storage::segment_manager {
class SegmentManager;
}  // namespace korvel::storage::segment_manager

namespace korvel::storage::compaction::stream_merge {

namespace fs = std::filesystem;

inline constexpr std::uint64_t kMergeBudgetBytes = 268435456;
inline constexpr std::uint64_t kMergeInputBudgetBytes = kMergeBudgetBytes / 2;
inline constexpr std::uint64_t kMergeOutputHandoverBytes = kMergeBudgetBytes / 8;

// One run's read state.
struct MergeRun {
    std::shared_ptr<const segment::SegmentReader> reader;
    std::size_t next_row_group = 0;
    std::shared_ptr<const types::RecordBatch> batch;
    std::uint64_t batch_bytes = 0;
};

struct MergeCounters {
    std::uint64_t rows_merged = 0;
    std::uint64_t decoded_row_groups = 0;
    std::uint64_t input_bytes = 0;
};

std::vector<MergeRun> open_run_readers(segment_manager::SegmentManager& manager, std::span<const fs::path> runs);
// Loads run `r`'s next non-empty row group; false when it has none left.
bool merge_input_blocks(std::size_t r, std::vector<MergeRun>& state, MergeCounters& counters,
                        const std::shared_ptr<const types::Schema>& schema);
// The rows merged.
std::uint64_t merge_runs(segment_manager::SegmentManager& manager, std::span<const fs::path> runs,
                         const std::vector<types::ColumnDef>& schema, std::span<const std::uint64_t> cluster_key,
                         std::uint64_t row_group_rows, segment::SegmentWriter& writer);
// One heap over every run on the calling thread.
std::uint64_t merge_runs_serial(segment_manager::SegmentManager& manager, std::span<const fs::path> runs,
                                const std::vector<types::ColumnDef>& schema, std::span<const std::uint64_t> cluster_key,
                                std::uint64_t row_group_rows, segment::SegmentWriter& writer);
// The same rows, order and row groups as `merge_runs_serial`, merged in key ranges on the pool: ranges split
// at row-group first keys of the runs (every row of a leading key in one range, so ties keep run order),
// merged a wave at a time within the input budget and cut into groups in key order by one writer.
// `ranges` 0 chooses the count; nullopt (nothing written) when the runs do not split: a leading key that
// is not an integer, date or timestamp, too few groups, one core, or ranges above the budget.
std::optional<std::uint64_t> merge_runs_in_ranges(segment_manager::SegmentManager& manager,
                                                  std::span<const fs::path> runs,
                                                  const std::vector<types::ColumnDef>& schema,
                                                  std::span<const std::uint64_t> cluster_key,
                                                  std::uint64_t row_group_rows, segment::SegmentWriter& writer,
                                                  std::size_t ranges);

}  // namespace korvel::storage::compaction::stream_merge
