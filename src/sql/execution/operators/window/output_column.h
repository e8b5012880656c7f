#pragma once
// The output column of one window function over the window's input columns. The plan's schema and the
// window operator both take it from here, so they always agree.

#include <span>
#include <vector>

#include "sql/planner/plan.h"
#include "types/column_array.h"
#include "types/column_def.h"
#include "types/data_type.h"
#include "types/record_batch.h"

namespace korvel::sql::execution::operators::window {

// INT64 for the rankings and COUNT; the argument's type for LEAD, LAG, MIN and MAX; FLOAT64 for AVG; SUM
// FLOAT64 over floats, DECIMAL over DECIMAL, INTERVAL over INTERVAL and INT64 otherwise. An absent
// argument counts as INT64.
types::DataType output_type(const planner::WindowFuncKind& kind, const types::Schema& input);

// Named `output_name`, nullable, of `output_type`. A DECIMAL result keeps the argument's scale: a column
// reference its definition's scale and precision, any other argument the scale its expression carries
// with precision 18.
types::ColumnDef output_column(const planner::WindowFuncPlan& func, const types::Schema& input);

// The argument's value in every row of `batch`. A DECIMAL expression that is not a plain column is computed
// exactly, in the scale `output_column` gives it (the plain evaluator adds d + 1 as stored integers);
// anything else is `filter::evaluate_expr`, whose error is thrown.
std::vector<types::ScalarValue> argument_values(const planner::PlanExpr& arg, const types::RecordBatch& batch);

// The column of `type` holding the values, each converted to it as a projection converts: the evaluator
// gives INT64 for the sum of two INT32 values and an INT64 NULL for `x + 0` over a NULL float, while the
// column's type was inferred. A value that does not convert fails as `cast_scalar` does.
types::ColumnArray output_values(std::span<const types::ScalarValue> values, types::DataType type);

// The function's argument: LEAD's and LAG's value, an aggregate's argument; null for the rankings and
// COUNT(*).
const planner::PlanExpr* function_argument(const planner::WindowFuncKind& kind);

}  // namespace korvel::sql::execution::operators::window
