#pragma once
// Parallel reads of the scans on the process-wide data-parallel pool: whole segments (the segment road of
// a scan without a row limit) and the selected row groups of one segment (the row-group road), with their
// results put back in the order a serial read gives. Every row-group task takes a CPU permit and then an I/O
// permit (`ExecPermits`); a segment task holds an I/O permit only while it opens its reader. Pool tasks see
// the query's cancelled flag only; the calling thread checks its `CancelToken` between chunks, and after a
// chunk whose tasks may have seen the flag: a token that no longer honours cancellation lets that check
// pass, and the chunk is read again without the flag rather than returned short.

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "common/config/engine_settings.h"
#include "sql/execution/scan/read_plan.h"
#include "sql/execution/scan/row_group_sink.h"
#include "sql/execution/scan/scan_spec.h"
#include "sql/execution/scan/scan_storage.h"
#include "storage/catalog/schema/table_meta.h"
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

// The row group as the strategy reads it (possibly empty), under a CPU and then an I/O permit: what every
// row-group task of every road does, whatever it then does with the batch. Read errors pass through.
types::RecordBatch read_row_group_permitted(const RowGroupTaskContext& ctx, std::uint64_t row_group);

// The cursor's task: `read_row_group_permitted`; none when the query was cancelled.
std::optional<types::RecordBatch> cursor_row_group_task(const RowGroupTaskContext& ctx, std::uint64_t row_group);

// A batch of the executor's row-group road and its place in the task list.
struct PositionedBatch {
    std::size_t position = 0;
    types::RecordBatch batch;
};

// The executor's row-group task: the row group's batch when it has rows; none when it has none or the
// query was cancelled. Read errors pass through.
std::optional<PositionedBatch> read_row_group_task(const RowGroupTaskContext& ctx, std::uint64_t row_group,
                                                   std::size_t position);

// The row-group road over one opened segment: reads `row_groups` (in parallel chunks of
// `max_parallel_row_groups` once there are at least `parallel_scan_min_row_groups`), handing each chunk's
// non-empty batches in row-group order to `push` before the next chunk starts. Returns false once `push`
// answered false (nothing more is read). Read errors pass through (the first in row-group order);
// cancellation is checked before each chunk (or each row group when read on the calling thread). The
// limits are the storage context's (`SegmentManager::ctx().settings().limits`).
bool read_row_groups(const common::config::ExecutionLimits& limits, const ScanSpec& spec, const ReadPlan& plan,
                     std::span<const types::ColumnDef> schema, const storage::segment::SegmentReader& reader,
                     std::span<const std::uint64_t> row_groups, const std::function<bool(types::RecordBatch)>& push);

// What a segment task reads with. The pointed-to values outlive the task.
struct SegmentTaskContext {
    std::shared_ptr<std::atomic<bool>> cancelled;
    const MaterializedScan* scan = nullptr;
    const ReadPlan* plan = nullptr;
    storage::segment_manager::SegmentManager* manager = nullptr;
    // The position of the chunk's first segment in the segment list.
    std::size_t base = 0;
};

// One segment's outcome on the segment road.
struct SegmentResult {
    enum class Kind { Ok, Failed, Skipped };
    Kind kind = Kind::Skipped;
    // Position in the segment list (Ok).
    std::size_t position = 0;
    // In row-group order, already through the expiry filter (Ok).
    std::vector<types::RecordBatch> batches;
    // The read error (Failed).
    std::exception_ptr error;
};

// One segment of the segment road, `position` being its place in the chunk: skipped when the query was
// cancelled or the file vanished since it was listed (with the warning), failed on a read error of a file
// that is still there. Holds an I/O permit only while it opens the reader; its row-group tasks run on the
// pool meanwhile holding none.
SegmentResult parallel_segment_task(const SegmentTaskContext& ctx, std::size_t position,
                                    const std::filesystem::path& segment);

// A row-group task inside a segment task: the row group's batch through the expiry filter, when rows are
// left; none when none are or the query was cancelled. Read and filter errors pass through.
std::optional<types::RecordBatch> segment_row_group_task(const RowGroupTaskContext& ctx,
                                                         const storage::catalog::schema::TableMeta& meta,
                                                         std::uint64_t row_group);

// The segment road: every batch of `segments`, in segment and row-group order, already through the expiry
// filter; chunks of `max_parallel_segments` segments. A segment that vanished since it was listed is skipped
// with the warning "parallel scan: segment vanished mid-scan; skipping". `ResourceBusy` "parallel scan
// materialization exceeded the query memory budget ({} > {} bytes); raise query_memory_limit_mb" past the
// budget. The limits are the storage context's.
std::vector<types::RecordBatch> parallel_materialize(const MaterializedScan& scan,
                                                     std::span<const std::filesystem::path> segments,
                                                     storage::segment_manager::SegmentManager& manager,
                                                     const ReadPlan& plan);

// What the sink road reads with. The pointed-to values outlive the call.
struct SinkRead {
    const ScanSpec* spec = nullptr;
    const ReadPlan* plan = nullptr;
    std::span<const types::ColumnDef> schema;
    const storage::catalog::schema::TableMeta* meta = nullptr;
    const ScanStorage* storage = nullptr;
};

// The sink road: every selected row group of `segments` read by a task of the data-parallel pool, which
// feeds its rows, through the expiry filter, to a state of `sink` it holds while it reads (a CPU permit
// covers the read and the feeding, an I/O permit the read). The readers are opened first, on the pool; a
// segment that vanished since it was listed is skipped with the warning "cursor scan: segment vanished
// mid-scan; skipping". The scan statistics count as the cursor counts them. Row groups a task skipped for
// the query's cancelled flag are read again when the token's check passes after all. `sink.finish` has
// the states before this returns or throws; the first error in segment and row-group order is thrown.
void feed_row_groups(const SinkRead& read, storage::segment_manager::SegmentManager& manager,
                     std::span<const std::filesystem::path> segments, RowGroupSink& sink);

// For tests: called by every row-group task of these roads while it holds its permits, with the row
// group's number, just before it reads (an empty function removes it).
void set_row_group_read_hook(std::function<void(std::uint64_t row_group)> hook);

}  // namespace scan_executor
}  // namespace korvel::sql::execution::scan
