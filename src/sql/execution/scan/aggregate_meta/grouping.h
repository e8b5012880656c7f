#pragma once
// The zone-map test of a pushed comparison against a column's statistics over a row group or a segment.
// Row-group selection and meta-snapshot pruning drop what answers `NoMatch`; predicate evaluation drops a
// term that answers `AllMatch` for a row group, and the metadata aggregates answer from statistics only when
// every term does. All of them, UPDATE and DELETE too, must agree, so this is the one test
// (`segment_stats::zone_match` below it, which storage calls directly). Pure; any thread.

#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "sql/execution/scan/scan_spec.h"
#include "sql/planner/plan.h"
#include "storage/catalog/schema/table_meta.h"
#include "storage/segment/footer.h"
#include "storage/segment/stats.h"
#include "types/column_def.h"
#include "types/record_batch.h"

namespace korvel::storage::segment_manager {
class SegmentManager;
}
namespace korvel::storage::memtable {
class MemtableStore;
}
namespace korvel::storage::hot_store {
class HotStoreManager;
}

namespace korvel::sql::execution::scan::aggregate_meta {

using RangeMatch = storage::segment::RangeMatch;

// A plain aggregate over one table (COUNT, SUM, AVG, MIN, MAX, grouped by plain columns) answered from the
// table's metadata and in-memory rows: one row per group, or none when the answer cannot be exact (the
// caller then scans). Errors ("SUM overflow", source errors) are thrown. Runs on the query's thread under
// the table's content read gate.
std::optional<types::RecordBatch> fold_grouped(const ScanSpec& spec, std::span<const planner::PlanExpr> group_by,
                                               std::span<const planner::AggregateExpr> aggregates,
                                               const storage::catalog::schema::TableMeta& meta,
                                               std::span<const types::ColumnDef> schema,
                                               const std::filesystem::path& table_dir,
                                               storage::segment_manager::SegmentManager& segments,
                                               const storage::memtable::MemtableStore& memtables,
                                               const storage::hot_store::HotStoreManager& hot_stores,
                                               const std::string& database);

namespace grouping {

// `NoMatch` for a non-NULL constant exactly when `segment_stats::bounds_might_match` is false; a column that
// is NULL in every row matches nothing; NULL bounds say nothing. A NULL constant never answers `AllMatch`
// (`Lt` and `Gt` `NoMatch`, the others `MayMatch`); FLOAT32 and FLOAT64 columns never answer `AllMatch`.
RangeMatch range_may_match(const ColumnComparison& comparison, const storage::segment::ColumnStats& stats);

}  // namespace grouping
}  // namespace korvel::sql::execution::scan::aggregate_meta
