#pragma once
// Plan preparation between the optimizer and the operator builder, the rewrites that need the execution
// context: Filters a scan already applies go, and inner joins are reordered with the tables' statistics.
// Runs on the query's thread.
//
//   LogicalPlan prepared = select_exec::reorder_joins(std::move(plan), ctx);

#include "sql/execution/query/select_exec/exec_context.h"
#include "sql/planner/plan.h"

namespace korvel::sql::execution::query::select_exec {

// drop_covered_filters, then the join order. Never fails: a rewrite that cannot prove itself leaves the
// plan as it was.
planner::LogicalPlan reorder_joins(planner::LogicalPlan plan, const ExecContext& ctx);

// Drops each Filter that stands directly over a Scan whose pushed filter is simple and covers it. Walks
// down Filter, Project, Aggregate, Sort, Limit and TopN; joins, windows and DISTINCT are not entered.
planner::LogicalPlan drop_covered_filters(planner::LogicalPlan plan);

// Column-against-constant comparisons (=, <, >, <=, >=), IN over a column, BETWEEN two constants, and
// ANDs of them: the shapes a scan turns into exact column conditions or applies itself.
bool is_simple_predicate(const planner::PlanExpr& expr);

// True when every AND-conjunct of `predicate` equals, structurally, one of `pushed_filter`'s: a scan that
// applies its pushed filter has then applied `predicate`. The optimizer keeps some conjuncts (correlated
// subqueries) out of pushed filters, so the Filter above a scan cannot be assumed to be covered.
bool conjuncts_covered(const planner::PlanExpr& predicate, const planner::PlanExpr& pushed_filter);

}  // namespace korvel::sql::execution::query::select_exec
