#pragma once
// The Aggregate node of a SELECT: its calls planned once each, the pre-projection of computed keys and
// arguments, and the rewrite by which expressions above the node read its output. Pure; any thread.

#include <vector>

#include "sql/planner/aggregate_calls.h"
#include "sql/planner/context.h"
#include "sql/planner/plan.h"
#include "types/record_batch.h"

namespace korvel::sql::planner {

// Each collected call planned over `input`, equal calls (function, DISTINCT, argument) merged in order of
// first appearance. An aggregate inside an argument fails with "aggregate function calls cannot be
// nested".
std::vector<AggregateExpr> plan_aggregate_calls(const std::vector<CollectedAggregate>& calls,
                                                const types::Schema& input, const FromBindings& bindings,
                                                const PlanContext& ctx);

struct AggregateInputs {
    LogicalPlan input;
    std::vector<PlanExpr> group_by;
    std::vector<AggregateExpr> aggregates;
};

// Puts a Project of "__group_{}" keys and "__agg_arg_{}" arguments under the Aggregate unless every key
// and argument is already a plain column (or `*`); keys and arguments then read that projection.
AggregateInputs project_aggregate_inputs(LogicalPlan input, std::vector<PlanExpr> group_by,
                                         std::vector<AggregateExpr> aggregates);

// `e`, planned over the SELECT's input, rewritten to read the Aggregate's output: group keys first, then
// one column per aggregate. `group_by` and `aggregates` are the ones planned over the input. A column that
// is neither a group key nor inside an aggregate call fails with "column '{}' must appear in the GROUP BY
// clause or be used in an aggregate function", named by `input`. The values a call or CASE picks are then
// brought to one DECIMAL scale as `output`, the Aggregate's output, types them (`with_picked_values_rescaled`).
PlanExpr rewrite_over_aggregate(const PlanExpr& e, const std::vector<PlanExpr>& group_by,
                                const std::vector<AggregateExpr>& aggregates, const types::Schema& input,
                                const types::Schema& output);

// HAVING planned over the SELECT's input, then rewritten over the Aggregate's output.
PlanExpr plan_having(const parser::Expr& having, const types::Schema& input, const FromBindings& bindings,
                     const PlanContext& ctx, const std::vector<PlanExpr>& group_by,
                     const std::vector<AggregateExpr>& aggregates, const types::Schema& output);

}  // namespace korvel::sql::planner
