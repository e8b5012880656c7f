#include "sql/execution/scan/executor.h"

#include "base/error.h"
#include "sql/execution/scan/scan_exec.h"

namespace korvel::sql::execution::scan {

ScanStats& ScanStats::entry(Map& stats, const std::string& table) {
    return stats[table];
}

namespace scan_stats {
std::string render(std::string_view, const ScanStats&) {
    throw DbError::internal("scan statistics text: not built yet");
}
}  // namespace scan_stats

bool ScanSink::push(types::RecordBatch) {
    throw DbError::internal("scan sink: not built yet");
}

namespace scan_executor {

void execute(MaterializedScan&, ScanSink&) {
    throw DbError::internal("scan executor: not built yet");
}

std::vector<types::RecordBatch> materialize(MaterializedScan&) {
    throw DbError::internal("scan executor: not built yet");
}

std::optional<types::RecordBatch> next_materialized_batch(MaterializedForm&) {
    throw DbError::internal("scan executor: not built yet");
}

bool segments_in_order(std::span<const std::filesystem::path>, storage::segment_manager::SegmentManager&,
                       std::span<const types::ColumnDef>, std::uint64_t) {
    throw DbError::internal("scan executor: not built yet");
}

}  // namespace scan_executor
}  // namespace korvel::sql::execution::scan
