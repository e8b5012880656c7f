#pragma once
// A plan predicate over a whole batch as one byte per row, for the scans' residual filter. The column
// kernels of `expr_vec::eval_expr` take the shapes they know; anything else runs row by row, comparisons
// as the row evaluator of the DML statements makes them (but a NaN operand unknown, as the kernels have
// it) and the other binary operators through `filter::arith_scalars`. A narrow stand-in until the filter
// operator brings its own evaluator. Pure; any thread.

#include <cstdint>
#include <vector>

#include "sql/planner/plan.h"
#include "types/record_batch.h"

namespace korvel::sql::execution::filter {

// 1 where the predicate is TRUE for the row, 0 where it is FALSE or NULL. `Column` nodes are batch
// positions; one beyond the batch is an `Internal` DbError. Errors of functions and of truth tests (a
// text used as a condition) are `Sql` DbErrors; subqueries and aggregates cannot be evaluated here.
std::vector<std::uint8_t> evaluate_predicate(const planner::PlanExpr& predicate,
                                             const types::RecordBatch& batch);

}  // namespace korvel::sql::execution::filter
