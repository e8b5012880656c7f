#pragma once
// Parallel reads of the scans on the process-wide data-parallel pool: whole segments (the segment road of
// a scan without a row limit) and the selected row groups of one segment (the row-group road), with their
// results put back in the order a serial read gives. Every row-group task takes a CPU permit and then an I/O
// permit (`ExecPermits`); a segment task holds an I/O permit only while it opens its reader. Pool tasks see
// the query's cancelled flag only; the calling thread checks its `CancelToken` between chunks.

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "sql/execution/scan/read_plan.h"
#include "sql/execution/scan/scan_spec.h"
#include "types/column_def.h"
#include "types/record_batch.h"

namespace korvel::storage::segment {
class SegmentReader;
}
namespace korvel::storage::segment_manager {
class SegmentManager;
}

namespace korvel::sql::execution::scan {

struct MaterializedScan;

namespace scan_executor {

// What a row-group task reads with. The pointed-to values outlive the task.
struct RowGroupTaskContext {
    std::shared_ptr<std::atomic<bool>> cancelled;
    const ScanSpec* spec = nullptr;
    const ReadPlan* plan = nullptr;
    std::span<const types::ColumnDef> schema;
    const storage::segment::SegmentReader* reader = nullptr;
};

// The cursor's task: the row group as the strategy reads it (possibly empty); none when the query was
// cancelled. Read errors pass through.
std::optional<types::RecordBatch> cursor_row_group_task(const RowGroupTaskContext& ctx, std::uint64_t row_group);

// The row-group road over one opened segment: reads `row_groups` (in parallel chunks of
// `max_parallel_row_groups` once there are at least `parallel_scan_min_row_groups`), handing each chunk's
// non-empty batches in row-group order to `push` before the next chunk starts. Returns false once `push`
// answered false (nothing more is read). Read errors pass through; cancellation is checked before each
// chunk (or each row group when read on the calling thread).
bool read_row_groups(const ScanSpec& spec, const ReadPlan& plan, std::span<const types::ColumnDef> schema,
                     const storage::segment::SegmentReader& reader, std::span<const std::uint64_t> row_groups,
                     const std::function<bool(types::RecordBatch)>& push);

// The segment road: every batch of `segments`, in segment and row-group order, already through the expiry
// filter; chunks of `max_parallel_segments` segments. A segment that vanished since it was listed is skipped
// with the warning "parallel scan: segment vanished mid-scan; skipping". `ResourceBusy` "parallel scan
// materialization exceeded the query memory budget ({} > {} bytes); raise query_memory_limit_mb" past the
// budget.
std::vector<types::RecordBatch> parallel_materialize(const MaterializedScan& scan,
                                                     std::span<const std::filesystem::path> segments,
                                                     storage::segment_manager::SegmentManager& manager,
                                                     const ReadPlan& plan);

}  // namespace scan_executor
}  // namespace korvel::sql::execution::scan
