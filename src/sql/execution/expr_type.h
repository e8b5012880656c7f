#pragma once
// The type of a plan expression's values as the row operators see it; never fails.

#include "sql/planner/plan.h"
#include "types/data_type.h"
#include "types/record_batch.h"

namespace korvel::sql::execution {

// A column beyond the schema and every form without a rule give INT64; comparisons, AND, OR, LIKE, IN
// and the other predicate forms BOOL; division FLOAT64; the other arithmetic the promoted operand type.
types::DataType infer_expr_type(const planner::PlanExpr& e, const types::Schema& input);

}  // namespace korvel::sql::execution
