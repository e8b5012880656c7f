#include "sql/execution/scan/executor_parallel.h"

#include "base/error.h"
#include "sql/execution/scan/exec_permits.h"
#include "sql/execution/scan/strategy.h"

namespace korvel::sql::execution::scan::scan_executor {

std::optional<types::RecordBatch> cursor_row_group_task(const RowGroupTaskContext& ctx, std::uint64_t row_group) {
    if (ctx.cancelled && ctx.cancelled->load(std::memory_order_relaxed)) return std::nullopt;
    ExecPermits::Permit cpu = ExecPermits::cpu();
    ExecPermits::Permit io = ExecPermits::io();
    return strategy::execute_segment_strategy(*ctx.spec, *ctx.plan, ctx.schema, *ctx.reader, row_group);
}

bool read_row_groups(const ScanSpec&, const ReadPlan&, std::span<const types::ColumnDef>,
                     const storage::segment::SegmentReader&, std::span<const std::uint64_t>,
                     const std::function<bool(types::RecordBatch)>&) {
    throw DbError::internal("parallel scan: not built yet");
}

std::vector<types::RecordBatch> parallel_materialize(const MaterializedScan&, std::span<const std::filesystem::path>,
                                                     storage::segment_manager::SegmentManager&, const ReadPlan&) {
    throw DbError::internal("parallel scan: not built yet");
}

}  // namespace korvel::sql::execution::scan::scan_executor
