#include "sql/execution/scan/executor_parallel.h"

#include "base/error.h"

namespace korvel::sql::execution::scan::scan_executor {

std::optional<types::RecordBatch> cursor_row_group_task(const RowGroupTaskContext&, std::uint64_t) {
    throw DbError::internal("parallel scan: not built yet");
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
