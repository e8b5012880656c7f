#pragma once
// An expression bound against one schema moved onto a batch whose columns differ (another order, renamed
// columns, aggregate outputs), for the operators that meet batches of another shape than planned. Never
// fails: a reference it cannot map stays as it was. Pure; any thread.

#include "sql/planner/plan.h"
#include "types/record_batch.h"

namespace korvel::sql::execution::filter {

// - A column keeps its position when the batch's definition there equals the bound one in every field,
//   else it takes the position of its name in the batch (`Schema::column_index`: any case, former names).
// - An aggregate call becomes a reference to the batch column named as the aggregation names its output
//   ("sum(DISTINCT a)", any case); otherwise it stays a call with its argument rebound.
// - A correlated subquery's parameter positions and left operand move by the column rule.
planner::PlanExpr rebind_expr(const planner::PlanExpr& e, const types::Schema& bound,
                              const types::RecordBatch& batch);

}  // namespace korvel::sql::execution::filter
