#pragma once
// A bound constant (`planner::plan_constant`): one value, no input, on the column evaluator's kernels in
// their strict form (`filter::arith_constant`, `negate_constant`): where a row gives NULL for what cannot
// be computed, a constant fails, since nothing stores or returns a value that the statement did not mean.
// Pure apart from the functions it calls; any thread. Every failure is a `Sql` DbError.

#include <cstdint>
#include <optional>

#include "sql/planner/plan.h"
#include "types/scalar_value.h"

namespace korvel::sql::execution::filter {

// - Integer arithmetic is exact and fails with "integer constant expression overflow" beyond INT64; a
//   zero modulus is NULL; division and any operand that is no integer are in floating point, where a zero
//   divisor is "division by zero" and text is "constant arithmetic requires numeric operands".
// - A NULL operand gives the INT64 NULL; every other operator is "unsupported operator in constant
//   expression".
// - Negation keeps INT32, INT64 and the floats, overflows as above, and refuses every other type with
//   "cannot negate non-numeric constant {}".
// - A call is looked up after its arguments ("unknown function '{}'"), which it reads as the column
//   evaluator does (`project::adapt_decimal_arguments`): a DECIMAL that carries its scale (a folded
//   subquery's value, arithmetic over one) by the number it stands for.
// - The value `fold_constant` gives, without its scale.
types::ScalarValue evaluate_constant(const planner::PlanExpr& e);

// The same value with the scale a DECIMAL one carries: a literal's own (a folded subquery's value), the
// larger of two for Add, Sub and Mod and their sum for Mul, where the exact result fits 64 bits and
// scale 18; otherwise such arithmetic is in floating point. None for every other value.
struct FoldedConstant {
    types::ScalarValue value;
    std::optional<std::uint32_t> decimal_scale;
};
FoldedConstant fold_constant(const planner::PlanExpr& e);
// A literal's part of the above: a DECIMAL keeps the scale it was written or folded with.
FoldedConstant fold_literal(types::ScalarValue value, std::optional<std::uint32_t> decimal_scale);

// A DECIMAL of `scale` as the float it stands for, read from its digits; any other value as it is.
types::ScalarValue decimal_as_float(const types::ScalarValue& v, std::uint32_t scale);

// 10^k for the scales a DECIMAL can take, and whether a wide intermediate fits a stored DECIMAL.
__int128 pow10(std::uint32_t k);
bool fits64(__int128 v);

}  // namespace korvel::sql::execution::filter
