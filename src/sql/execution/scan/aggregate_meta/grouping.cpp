#include "sql/execution/scan/aggregate_meta/grouping.h"

namespace korvel::sql::execution::scan::aggregate_meta {

// Not built yet: every aggregate is scanned.
std::optional<types::RecordBatch> fold_grouped(const ScanSpec&, std::span<const planner::PlanExpr>,
                                               std::span<const planner::AggregateExpr>,
                                               const storage::catalog::schema::TableMeta&,
                                               std::span<const types::ColumnDef>, const std::filesystem::path&,
                                               storage::segment_manager::SegmentManager&,
                                               const storage::memtable::MemtableStore&,
                                               const storage::hot_store::HotStoreManager&, const std::string&) {
    return std::nullopt;
}

namespace grouping {

RangeMatch range_may_match(const ColumnComparison& comparison, const storage::segment::ColumnStats& stats) {
    return storage::segment::segment_stats::zone_match(stats, static_cast<std::uint8_t>(comparison.op),
                                                       comparison.value);
}

}  // namespace grouping
}  // namespace korvel::sql::execution::scan::aggregate_meta
