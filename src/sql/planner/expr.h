#pragma once
// Expression planning: a parsed expression becomes a `PlanExpr` against the schema of the node that will
// evaluate it. Names become positions, calls are matched against the aggregates and the function
// registry, IN lists become constants and uncorrelated subqueries are planned on their own. Every failure
// is a `Sql` DbError; the parsed tree is never changed. Pure; any thread.

#include <cstddef>
#include <optional>
#include <span>
#include <string_view>

#include "base/error.h"
#include "sql/planner/context.h"
#include "sql/planner/plan.h"
#include "types/column_def.h"
#include "types/record_batch.h"

namespace korvel::sql::planner {

// WHERE, HAVING, GROUP BY, ORDER BY, aggregate and window arguments: everything, EXISTS and scalar
// subqueries included (planned with `plan_select` in a fresh context over the same table schemas).
PlanExpr plan_select_expr(const parser::Expr& e, const types::Schema& input, const FromBindings& bindings,
                          const PlanContext& ctx);
// A select-list item: as above without EXISTS and scalar subqueries.
PlanExpr plan_expr(const parser::Expr& e, const types::Schema& input, const FromBindings& bindings);
// An ON condition over the left then the right input: literals, columns, operators, NOT, minus,
// IS [NOT] NULL, CASE and calls only.
PlanExpr plan_join_condition(const parser::Expr& e, const types::Schema& input, const FromBindings& bindings);

// The position of table.column within the table's bound range (current names only, any ASCII case).
std::size_t resolve_qualified_column(std::string_view table, std::string_view column,
                                     std::span<const types::ColumnDef> columns, const FromBindings& bindings);

// COUNT, SUM, AVG, MIN and MAX in any ASCII case; none for every other name.
std::optional<AggFunc> aggregate_kind(std::string_view name);
// Whether the function registry knows the name or alias, in any case.
bool is_scalar_function(std::string_view name);
// Whether a planning failure came from a name that the query's own FROM clause does not bind, the mark
// of an outer reference.
bool is_name_resolution_error(const common::DbError& e);

namespace detail {
// The planner of a nested SELECT; `plan_select_expr` passes `plan_select`, tests a stand-in.
using SubqueryPlanner = LogicalPlan (*)(const parser::Statement& stmt, const PlanContext& ctx);
PlanExpr plan_select_expr_with(const parser::Expr& e, const types::Schema& input, const FromBindings& bindings,
                               const PlanContext& ctx, SubqueryPlanner plan_subquery);
}  // namespace detail

}  // namespace korvel::sql::planner
