#pragma once
// The ON condition of a join over candidate pairs of rows, each row a list of values: the residual and
// anti paths of the hash join and its spilled path judge pairs with it. It means what WHERE means over the
// joined row: three-valued AND, OR and NOT, the IN, BETWEEN, CASE and LIKE rules of the filter, its
// comparisons and DECIMAL operands compared exactly at their columns' scales; a number where a truth is
// needed does not hold. Many candidates of one probe row run as one joined batch on the filter's
// evaluator; a few are judged pair by pair, which costs less than making their batch. Pure apart from the
// functions it calls; any thread.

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
// right ones), read for DECIMAL scales; a value of another type than its definition is read as the value
// it is. Aggregates, subqueries and the wildcard anywhere in the condition are the `Sql` error
// "unsupported expression in join residual condition; move it into WHERE or rewrite the join
// condition"; a name no function has is "unknown function '{}'"; errors of functions pass through.
types::ScalarValue eval_expr(const planner::PlanExpr& e, std::span<const types::ScalarValue> left,
                             std::span<const types::ScalarValue> right, std::size_t left_count,
                             const types::Schema& columns);

// Whether the pair joins: the condition is TRUE, as a WHERE clause holds. Errors as `eval_expr`.
bool eval_predicate(const planner::PlanExpr& condition, std::span<const types::ScalarValue> left,
                    std::span<const types::ScalarValue> right, std::size_t left_count,
                    const types::Schema& columns);

// Which candidate pairs of one probe row join, a byte per pair: pair i is `rows[i]` on the side
// `rows_left` names and `probe` on the other. Both roads answer alike. Errors as `eval_expr`.
std::vector<std::uint8_t> eval_pairs(const planner::PlanExpr& condition,
                                     std::span<const std::vector<types::ScalarValue>> rows,
                                     std::span<const types::ScalarValue> probe, bool rows_left,
                                     std::size_t left_count, const types::Schema& columns);

// Whether `condition` can be judged here at all: it holds no aggregate, subquery or wildcard.
bool batch_condition(const planner::PlanExpr& condition);

// The fraction digits of each operand when it is a DECIMAL of known scale.
struct OperandScales {
    std::optional<std::uint32_t> left;
    std::optional<std::uint32_t> right;
};

// a op b as a BOOL: NULL when a side is NULL or the two have no order; a DECIMAL side is compared
// exactly, a DECIMAL whose scale is not given taken at the other side's. Operators that do not compare
// give the BOOL NULL.
types::ScalarValue compare(const types::ScalarValue& a, parser::BinaryOperator op,
                           const types::ScalarValue& b, OperandScales scales = {});

}  // namespace korvel::sql::execution::join_residual
