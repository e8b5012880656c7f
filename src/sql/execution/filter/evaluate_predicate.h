#pragma once
// A bound predicate over a batch as one byte per row: 1 where the condition is TRUE, 0 where it is FALSE,
// NULL or not a truth value. The WHERE operator, the scans' row filter, the semi and anti joins and the
// aggregate's HAVING step select rows through it. Column-against-constant comparisons, ranges and the
// comparisons the vectorised evaluator takes run as whole-column kernels; the rest falls back to the row
// evaluator (`filter::evaluate_expr`). Pure apart from the functions it calls; any thread.

#include <cstdint>
#include <vector>

#include "sql/planner/plan.h"
#include "types/record_batch.h"

namespace korvel::sql::execution::subquery_runtime {
class SubqueryRegistry;
}

namespace korvel::sql::execution::filter {

// Exactly `num_rows` bytes, or the first error of an evaluation (no partial mask).
// - A literal: BOOL by its truth, numbers when not zero; NULL and other types keep no row.
// - AND and OR skip their right side when the left decides every row.
// - NOT, IN, BETWEEN and LIKE are three-valued: NOT of a NULL and x NOT IN (1, NULL) keep no row.
// - A comparison, BETWEEN or IN with an operand typed DECIMAL compares exact values at the larger scale.
std::vector<std::uint8_t> evaluate_predicate(const planner::PlanExpr& predicate,
                                             const types::RecordBatch& batch,
                                             subquery_runtime::SubqueryRegistry* registry);

}  // namespace korvel::sql::execution::filter
