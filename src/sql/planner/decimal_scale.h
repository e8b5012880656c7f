#pragma once
// The scale a DECIMAL expression's values carry, followed through the expression as the exact DECIMAL
// arithmetic computes them, so that a plan's output column and the values computed for it agree. Pure
// functions; any thread.

#include <cstdint>
#include <optional>
#include <span>
#include <string>

#include "sql/planner/plan.h"
#include "types/column_def.h"
#include "types/scalar_value.h"

namespace korvel::sql::planner {

// The fraction digits of the shortest positional text of x (0.5 gives 1, 1e-7 gives 7, 3.0 gives 0),
// at most 9; 0 for the non-finite values.
std::uint32_t fraction_digits(double x);

// The scale an expression's DECIMAL values carry: a DECIMAL column's scale (none for other columns);
// for a literal its own DECIMAL scale where it has one, the fraction digits of a float and 0 for
// anything else; Add, Sub and Mod the larger of their operands' scales and Mul their sum capped at 18,
// an operand without a scale giving way to the other; a correlated subquery the scale of its column;
// `coalesce`, `ifnull`, `isnull` of two or more arguments, `nullif` and CASE the one scale of all their
// DECIMAL values when the rest are NULLs (as `with_picked_values_rescaled` leaves them); none for every
// other form, division included.
std::optional<std::uint32_t> decimal_scale(const planner::PlanExpr& e, const types::Schema& schema);

// The scale of an expression typed DECIMAL (`infer_expr_type`) whose scale is known; none otherwise.
std::optional<std::uint32_t> decimal_operand_scale(const planner::PlanExpr& e, const types::Schema& schema);

// The scale of a DECIMAL result picked from `values` (the arguments of `coalesce` and its kin, the
// THEN and ELSE values of CASE) when every one is a DECIMAL of known scale, an integer, a float constant
// (at its fraction digits) or NULL, and one at least is a DECIMAL: the largest of their scales. None
// otherwise.
std::optional<std::uint32_t> picked_decimal_scale(std::span<const planner::PlanExpr* const> values,
                                                  const types::Schema& schema);

// Whether `f` is `coalesce`, `ifnull`, `isnull` of two or more arguments or `nullif`: a call whose result
// is one of its arguments.
bool picks_an_argument(const planner::PlanExpr::Function& f);

// Such a call, or CASE, typed DECIMAL, with each value `picked_decimal_scale` reads brought to that scale by a CAST to
// DECIMAL (NULLs and the values already at it stay), so that one result column of that scale reads every
// row alike; any other expression as it is.
planner::PlanExpr with_picked_values_rescaled(planner::PlanExpr e, const types::Schema& schema);

// `with_picked_values_rescaled` on every call and CASE inside `e`, the innermost first, leaving subqueries
// as they are: for an expression typed only once it reads `schema`, such as one over an Aggregate's output,
// where `coalesce(sum(d), 0)` learns the sum's scale.
planner::PlanExpr with_picked_values_rescaled_throughout(planner::PlanExpr e, const types::Schema& schema);

// "-1.50" for -150 at scale 2.
std::string decimal_text(std::int64_t unscaled, std::uint32_t scale);

// Whether the shortcuts that read a literal's value as stored integers may take `l` against an operand
// whose values carry `scale` digits (0 for an integer, none for another type read as scale 0): every
// literal but a DECIMAL one with a scale of its own, such as a folded subquery's value, which only at
// that scale. Elsewhere such a literal goes by `decimal_scale` through the exact arithmetic.
bool literal_reads_at(const planner::PlanExpr::Literal& l, std::optional<std::uint32_t> scale);
// The same against a column of the definition: its scale where it is a DECIMAL.
bool literal_reads_at(const planner::PlanExpr::Literal& l, const types::ColumnDef& operand);

// A value of an IN list, whose DECIMAL values carry `scale` digits, as the list holds it for a tested
// expression whose own DECIMAL scale is `tested` (none when it is not a DECIMAL or its scale is
// unknown): a DECIMAL at the tested scale, an integer where the value is whole and a float otherwise;
// none where no value of the tested expression can equal it. Every other value as it is.
std::optional<types::ScalarValue> in_list_value_for(const types::ScalarValue& v,
                                                    std::optional<std::uint32_t> scale,
                                                    std::optional<std::uint32_t> tested);

}  // namespace korvel::sql::planner
