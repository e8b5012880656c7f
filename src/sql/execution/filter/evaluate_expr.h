#pragma once
// The value evaluator of the row operators: a bound plan expression over every row of a batch, one value
// per row, each sub-expression over all rows before its parent combines them. The projection, sort keys,
// windows and the value side of predicates use it. Pure apart from the functions it calls; any thread.

#include <cstdint>
#include <vector>

#include "sql/planner/plan.h"
#include "types/record_batch.h"
#include "types/scalar_value.h"

namespace korvel::sql::execution::subquery_runtime {
class SubqueryRegistry;
}

namespace korvel::sql::execution::filter {

// Exactly `num_rows` values, or a thrown `DbError`; the first error ends the evaluation.
// - Column: the row's value; a position beyond the batch gives the INT64 NULL.
// - Binary operators: `filter::arith_scalars`, except that a comparison with an operand typed DECIMAL
//   compares exact values at the larger scale.
// - NOT, IN, BETWEEN and LIKE are three-valued: a NULL operand gives the BOOL NULL, and so does an IN
//   without a match over a list holding NULL; BETWEEN is (x >= low) AND (x <= high).
// - An aggregate call that was not rebound reads the one batch column named after its function ("SUM(",
//   any case): two such are the `Internal` error "ambiguous SUM aggregate output; projection was not
//   resolved to an exact column", none gives INT64 NULLs.
// - CASE takes the first WHEN that holds (compared with the operand when there is one), else the ELSE
//   value or the INT64 NULL; every clause is evaluated over every row.
// - A function is looked up once the batch has a row ("unknown function '{}'", `Sql`) and called per row.
// - A correlated subquery is answered by `registry` (`subquery_runtime::eval_correlated`); the other
//   subquery forms and the wildcard are the `Internal` error "unsupported expression shape in filter
//   evaluation: {}".
std::vector<types::ScalarValue> evaluate_expr(const planner::PlanExpr& e, const types::RecordBatch& batch,
                                              subquery_runtime::SubqueryRegistry* registry);

// 1 where the operand's value is NULL (`is_null`) or is not (otherwise), one byte per row.
std::vector<std::uint8_t> null_test_mask(const planner::PlanExpr& operand, const types::RecordBatch& batch,
                                         subquery_runtime::SubqueryRegistry* registry, bool is_null);

// 0 FALSE, 1 TRUE, 2 unknown (NULL): the three values of a condition, one byte per row.
namespace truth {
constexpr std::uint8_t kFalse = 0;
constexpr std::uint8_t kTrue = 1;
constexpr std::uint8_t kUnknown = 2;
}  // namespace truth
using Truths = std::vector<std::uint8_t>;

}  // namespace korvel::sql::execution::filter
