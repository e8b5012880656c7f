#pragma once
// The small analyses the decorrelation rewrites rest on: finding and replacing scalar correlated
// subqueries in a plan expression, reading a subquery's correlated conjuncts (parser expressions whose
// references to the enclosing query are parameter markers), translating them into expressions over a
// join's columns, and the output columns of a plan. None of them throws for an unsupported shape: the
// result is absent and the caller leaves the subquery to the per-row runtime.

#include <cstdint>
#include <optional>
#include <utility>
#include <vector>

#include "sql/optimizer/decorrelate/source.h"
#include "sql/parser/expr.h"
#include "sql/planner/plan.h"
#include "types/column_def.h"
#include "types/scalar_value.h"

namespace korvel::sql::planner {
struct FromColumns;
}  // namespace korvel::sql::planner

namespace korvel::sql::optimizer::decorrelate {

// (parameter number, position of the outer column among the Filter's input columns)
using CorrelationParams = std::vector<std::pair<std::uint64_t, std::uint64_t>>;

// A subquery column a rewrite projects: its position among the subquery's FROM columns, as written.
struct InnerColumn {
    std::size_t position = 0;
    parser::Expr expr;
};

// The scalar correlated subqueries of `e`, in walk order; those inside another subquery are not looked at.
std::vector<const planner::CorrelatedSubqueryPlan*> collect_scalar_subqueries(const planner::PlanExpr& e);

// A copy of `e` with its first scalar correlated subquery (in the walk order above) replaced.
planner::PlanExpr replace_scalar_subquery(const planner::PlanExpr& e, const planner::PlanExpr& replacement);

// Whether a parameter marker occurs outside subqueries and window calls.
bool has_outer_reference(const parser::Expr& e);

// The position among `from`'s columns of a plain column reference; none for anything else.
std::optional<std::size_t> resolve_inner_column(const parser::Expr& e, const planner::FromColumns& from);

// inner = outer or outer = inner, the inner side a plain subquery column and the outer side one that reads
// the enclosing query: copies of (inner, outer).
std::optional<std::pair<parser::Expr, parser::Expr>> split_correlation_equality(const parser::Expr& e,
                                                                                const planner::FromColumns& from);

// An outer expression over the enclosing query's columns; none when it reads a subquery column or holds a
// form the translation does not carry.
std::optional<planner::PlanExpr> outer_expr_to_plan(const parser::Expr& e, const CorrelationParams& params);

// Appends each subquery column `e` reads that `inner` does not hold yet; false for an unresolved name, a
// subquery or a window call.
bool collect_inner_columns(const parser::Expr& e, const planner::FromColumns& from, std::vector<InnerColumn>& inner);

// A correlated conjunct over a join of `outer_width` outer columns and the projected `inner` columns.
std::optional<planner::PlanExpr> condition_to_plan(const parser::Expr& e, const std::vector<InnerColumn>& inner,
                                                   std::uint64_t outer_width, const planner::FromColumns& from,
                                                   const CorrelationParams& params);

// The columns a node outputs as the rewrites number them; none below a Window or an Empty node.
std::optional<std::vector<types::ColumnDef>> plan_columns(const planner::LogicalPlan& plan);

// What an ungrouped aggregate expression yields over no rows: COUNT 0, every other aggregate NULL, then
// folded as a constant by the source's rules; none when it does not fold.
std::optional<types::ScalarValue> empty_set_value(const parser::Expr& e, const DecorrelationSource& source);

}  // namespace korvel::sql::optimizer::decorrelate
