#pragma once
// x IN (values) over a batch, three-valued: a NULL x is unknown; a match is TRUE (FALSE for NOT IN); no
// match is FALSE (TRUE for NOT IN), or unknown when the list holds a NULL. Values match as
// `filter::compare_scalars` has it, so INT32 5 is found among INT64 values. Lists of 8 values or more
// are probed through a key set of the values a row can equal by key; the rest are compared one by one.
// An x typed DECIMAL is compared exactly, each value put in x's scale. Pure; any thread.

#include "sql/execution/filter/evaluate_expr.h"
#include "sql/planner/plan.h"
#include "types/record_batch.h"

namespace korvel::sql::execution::filter {

Truths in_list_truths(const planner::PlanExpr::In& in, const types::RecordBatch& batch,
                      subquery_runtime::SubqueryRegistry* registry);

}  // namespace korvel::sql::execution::filter
