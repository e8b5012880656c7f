#pragma once
// The ON condition of a join evaluated for one candidate pair of rows, each row a list of values: the
// residual and anti paths of the hash join and its spilled path test pairs with it. It means what WHERE
// means over the joined row: three-valued AND, OR and NOT, the IN and BETWEEN rules of the filter, the
// filter's comparisons (NULL for a NULL operand or a pair without order) and DECIMAL operands compared
// exactly at their columns' scales. Pure apart from the functions it calls; any thread.

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "sql/parser/expr.h"
#include "sql/planner/plan.h"
#include "types/record_batch.h"
#include "types/scalar_value.h"

namespace korvel::sql::execution::join_residual {

// Positions below `left_count` read `left`, the others `right` (less `left_count`); a position beyond
// its list reads the INT64 NULL. `columns` are the definitions of the joined row (left columns, then
// right ones), read only for DECIMAL scales; a position it lacks counts as a column without scale.
// Aggregates, subqueries and the wildcard are the `Sql` error "unsupported expression in join residual
// condition; move it into WHERE or rewrite the join condition"; a name no function has is "unknown
// function '{}'"; errors of functions pass through.
types::ScalarValue eval_expr(const planner::PlanExpr& e, std::span<const types::ScalarValue> left,
                             std::span<const types::ScalarValue> right, std::size_t left_count,
                             const types::Schema& columns);

// Whether the pair joins: the value is TRUE (a non-BOOL value counts when it is not NULL). Errors as
// `eval_expr`.
bool eval_predicate(const planner::PlanExpr& condition, std::span<const types::ScalarValue> left,
                    std::span<const types::ScalarValue> right, std::size_t left_count,
                    const types::Schema& columns);

// Which candidate pairs of one probe row join, a byte per pair: pair i is `rows[i]` on the side
// `rows_left` names and `probe` on the other. A condition of comparisons, NULL tests, NOT, AND and OR
// over enough pairs runs once over them as a joined batch on the filter's evaluator; fewer pairs, any
// other condition, or values that do not fit `columns`, are judged pair by pair as `eval_predicate` does.
// Errors as `eval_expr`.
std::vector<std::uint8_t> eval_pairs(const planner::PlanExpr& condition,
                                     std::span<const std::vector<types::ScalarValue>> rows,
                                     std::span<const types::ScalarValue> probe, bool rows_left,
                                     std::size_t left_count, const types::Schema& columns);

// Whether the filter's evaluator, run over the joined rows as one batch, reads `condition` as the pair
// evaluator does: comparisons and NULL tests under NOT, AND and OR (a bare value, which holds here
// whenever it is not NULL, is not one).
bool batch_condition(const planner::PlanExpr& condition);

// The fraction digits of each operand when it is a DECIMAL of known scale.
struct OperandScales {
    std::optional<std::uint32_t> left;
    std::optional<std::uint32_t> right;
};

// a op b as a BOOL: NULL when a side is NULL or the two have no order; a DECIMAL side is compared
// exactly, a DECIMAL whose scale is not given taken at the other side's. Operators that do not
// compare give the BOOL NULL.
types::ScalarValue compare(const types::ScalarValue& a, parser::BinaryOperator op,
                           const types::ScalarValue& b, OperandScales scales = {});

}  // namespace korvel::sql::execution::join_residual
