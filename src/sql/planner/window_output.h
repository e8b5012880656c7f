#pragma once
// The values a window function reads and the column it gives. Its arguments and keys are typed as a
// projection types a column (`output_column_def`), so that d + 1 over a DECIMAL is exact in its
// scale and x + 0 comes in the type its definition states; the plan's schema and the operator take the
// output column from here, so they always agree. Pure functions; any thread.

#include "sql/planner/plan.h"
#include "types/column_def.h"
#include "types/data_type.h"

namespace korvel::sql::planner {

// The function's argument: LEAD's and LAG's value, an aggregate's argument; null for the rankings and
// COUNT(*).
const planner::PlanExpr* function_argument(const planner::WindowFuncKind& kind);

// The definition a projection gives `e` over `input`: a column reference its column's, any other
// expression its inferred type (a DECIMAL with the scale it carries, precision 18).
types::ColumnDef argument_def(const planner::PlanExpr& e, const types::Schema& input);

// INT64 for the rankings and COUNT; the argument's type for LEAD, LAG, MIN and MAX; FLOAT64 for AVG; SUM
// FLOAT64 over floats, DECIMAL over DECIMAL, INTERVAL over INTERVAL and INT64 otherwise. An absent
// argument counts as INT64.
types::DataType output_type(const planner::WindowFuncKind& kind, const types::Schema& input);

// Named `output_name`, nullable, of `output_type`. A DECIMAL result keeps the argument's scale and
// precision.
types::ColumnDef output_column(const planner::WindowFuncPlan& func, const types::Schema& input);

}  // namespace korvel::sql::planner
