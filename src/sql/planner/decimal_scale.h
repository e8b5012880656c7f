#pragma once
// The scale a DECIMAL expression's values carry, followed through the expression as the exact DECIMAL
// arithmetic computes them, so that a plan's output column and the values computed for it agree. Pure
// functions; any thread.

#include <cstdint>
#include <optional>

#include "sql/planner/plan.h"
#include "types/column_def.h"

namespace korvel::sql::planner {

// The fraction digits of the shortest positional text of x (0.5 gives 1, 1e-7 gives 7, 3.0 gives 0),
// at most 9; 0 for the non-finite values.
std::uint32_t fraction_digits(double x);

// The scale an expression's DECIMAL values carry: a DECIMAL column's scale (none for other columns);
// for a literal the fraction digits of a float and 0 for anything else; Add, Sub and Mod the larger of
// their operands' scales and Mul their sum capped at 18, an operand without a scale giving way to the
// other; a correlated subquery the scale of its column; none for every other form, division included.
std::optional<std::uint32_t> decimal_scale(const planner::PlanExpr& e, const types::Schema& schema);

// The scale of an expression typed DECIMAL (`infer_expr_type`) whose scale is known; none otherwise.
std::optional<std::uint32_t> decimal_operand_scale(const planner::PlanExpr& e, const types::Schema& schema);

}  // namespace korvel::sql::planner
