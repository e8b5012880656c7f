#pragma once
// Plan preparation between the optimizer and the operator builder, the rewrites that need the execution
// context: Filters a scan already applies go, inner joins are reordered with the tables' statistics, and a
// root ORDER BY goes when the segment footers prove that the scan below delivers that order. Runs on the
// query's thread; reads storage metadata under the stores' own locks, call by call, and holds none after.
//
//   LogicalPlan prepared = select_exec::reorder_joins(std::move(plan), ctx);

#include <functional>
#include <span>
#include <string>
#include <string_view>

#include "sql/execution/query/select_exec/exec_context.h"
#include "sql/planner/plan.h"
#include "storage/catalog/schema/table_meta.h"
#include "types/column_def.h"

namespace korvel::sql::execution::query::select_exec {

// drop_covered_filters, the join order, then sort elimination. Never fails: a rewrite that cannot prove
// itself leaves the plan as it was.
planner::LogicalPlan reorder_joins(planner::LogicalPlan plan, const ExecContext& ctx);

// Drops each Filter that stands directly over a Scan whose pushed filter is simple and covers it. Walks
// down Filter, Project, Aggregate, Sort, Limit and TopN; joins, windows and DISTINCT are not entered.
planner::LogicalPlan drop_covered_filters(planner::LogicalPlan plan);

// The next node down a plan's single-input spine, null where the walk stops.
using SpineInput = planner::Box<planner::LogicalPlan>* (*)(planner::LogicalPlan&);
// Whether a Filter standing directly over a Scan may go.
using FilterOverScan = std::function<bool(const planner::FilterPlan&, const planner::ScanPlan&)>;
// The walk behind the Filter drops: down the spine by `input_of`, then bottom-up each Filter over a Scan
// that `drops` accepts is replaced by the Scan.
planner::LogicalPlan drop_filters_over_scans(planner::LogicalPlan plan, SpineInput input_of,
                                             const FilterOverScan& drops);

// Column-against-constant comparisons (=, <, >, <=, >=), IN over a column, BETWEEN two constants, and
// ANDs of them: the shapes a scan turns into exact column conditions or applies itself.
bool is_simple_predicate(const planner::PlanExpr& expr);

// True when every AND-conjunct of `predicate` equals, structurally, one of `pushed_filter`'s: a scan that
// applies its pushed filter has then applied `predicate`. The optimizer keeps some conjuncts (correlated
// subqueries) out of pushed filters, so the Filter above a scan cannot be assumed to be covered.
bool conjuncts_covered(const planner::PlanExpr& predicate, const planner::PlanExpr& pushed_filter);

// True when the footers prove that a scan of the table returns its rows ascending in `column`: see
// `footers_prove_order`.
bool table_sorted_by_column(const ExecContext& ctx, const storage::catalog::schema::TableMeta& meta,
                            std::span<const types::ColumnDef> columns, std::string_view column);

// True when a scan of the table returns its rows in ascending order of the named columns (first differing
// column decides), as far as the segment footers prove it: the table holds no in-memory rows (memtables,
// hot store), every segment has a sealed footer, and reading the segments in listing order and their row
// groups in order, each row group holds one value of every named column (no NULL) and no row group's
// values sort before the previous one's. No footer records that rows inside a row group are sorted, so a
// row group of several key values proves nothing. False on any doubt (a missing column or footer, a
// listing error, a float column, whose NaNs the statistics cannot place).
bool footers_prove_order(const ExecContext& ctx, const storage::catalog::schema::TableMeta& meta,
                         std::span<const types::ColumnDef> columns, std::span<const std::string> names);

// The plan without its root Sort when the Sort is on the table's full clustering key, ascending, and the
// scan below is proven to deliver that order; otherwise unchanged.
planner::LogicalPlan eliminate_sort(planner::LogicalPlan plan, const ExecContext& ctx);

}  // namespace korvel::sql::execution::query::select_exec
