#pragma once
// The one rule for the data type a plan expression yields over a list of column definitions: the row
// operators type their computed columns with it, and the planner its output schemas. Pure; never fails.

#include "sql/planner/plan.h"
#include "types/column_def.h"
#include "types/data_type.h"
#include "types/record_batch.h"

namespace korvel::sql::planner {

// A column beyond the schema and every form without a rule give INT64; comparisons, AND, OR and the
// predicate forms (NOT, IS [NOT] NULL, IN, BETWEEN, LIKE) BOOL; division FLOAT64; the other arithmetic,
// and CASE over its results, `planner::promote_types` of the operands; a function its
// `planner::function_result_type`; an aggregate the type of the schema's output column for it; a
// correlated subquery the type of its single column.
types::DataType infer_expr_type(const planner::PlanExpr& e, const types::Schema& input);

// The first column that holds an aggregate's output: its name, ASCII case ignored, starts with the
// function's name and "(" (so count(*) and COUNT(DISTINCT a) both answer count). The argument is not
// looked at. Null when there is none.
const types::ColumnDef* find_aggregate_output(planner::AggFunc func, const types::Schema& input);

}  // namespace korvel::sql::planner
