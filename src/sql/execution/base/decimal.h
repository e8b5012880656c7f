#pragma once
// Exact DECIMAL arithmetic over batches. A DECIMAL value is a signed 64-bit unscaled integer whose scale
// (fraction digits) lives in the column definition; these functions follow the scale through an
// expression and compute with signed 128-bit working values, so that price * 2 and price + 0.5 over a
// DECIMAL(10,2) column come out in the right scale. The projection uses them for its DECIMAL columns and
// the comparisons of the filter for their DECIMAL operands. Pure functions; any thread.

#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

#include "sql/execution/base/decimal_eval.h"
#include "sql/planner/decimal_scale.h"
#include "sql/planner/plan.h"
#include "types/column_array.h"
#include "types/record_batch.h"

namespace korvel::sql::execution::operators::project {

// One entry per row, all at `scale`: `null[i]` set, or the unscaled value `values[i]`.
using DecimalValues = expr::DecimalValues;

// The exact values of a DECIMAL or integer column reference (an integer at scale 0), a non-NULL literal
// (a float times 10^fraction digits, rounded half away from zero and saturated; texts, BOOL and other
// types NULL) or Add, Sub, Mul and Mod over such operands, in the scale `decimal_scale` states. An
// overflow, a zero modulus and a product beyond 128 bits give NULL rows. None when some part is of
// another form. The compiled program of `expr::eval_decimal`.
std::optional<DecimalValues> eval_decimal(const planner::PlanExpr& e, const types::RecordBatch& batch);

// A DECIMAL value of an operand whose scale is `scale`, as the FLOAT64 number it stands for (a row
// evaluator's DECIMAL values are the stored integers); any other value as it is. For arithmetic that
// `eval_decimal` cannot take, such as a DECIMAL and a float column.
types::ScalarValue decimal_as_real(const types::ScalarValue& v, std::uint32_t scale);

// What a call of a scalar function does with its DECIMAL arguments, settled once per call site: the scale
// of each argument whose plan type is a DECIMAL of known scale, and the call's result type.
struct DecimalArguments {
    std::vector<std::optional<std::uint32_t>> scales;
    bool any = false;
    types::DataType result = types::DataType::Int64;
};
DecimalArguments decimal_arguments(const planner::PlanExpr::Function& f, const types::Schema& schema);

// The arguments of one call as the function reads them. The functions read plain values while a row
// evaluator's DECIMAL value is its stored integer: such an argument goes in as the number it stands for
// (its text with the point for a function giving text), and `cast` to a DECIMAL is answered here, rescaled
// exactly with ties away from zero; to an integer type the value is rounded the same way first. Functions
// whose result takes the arguments' type (`coalesce` and its kin) get the stored integers, as their result
// column carries the scale. Returns the answer when it was made here. Throws `Sql` with `cast`'s own
// messages.
std::optional<types::ScalarValue> adapt_decimal_arguments(std::string_view name, const DecimalArguments& how,
                                                          std::vector<types::ScalarValue>& args);

// A DECIMAL column of the values; a value beyond 64 bits is stored as NULL.
types::ColumnArray decimal_column(const DecimalValues& v);

// v * 10^digits, saturated at the 128-bit bounds (which lie beyond every stored value at any scale up to
// 18, so a saturated value still orders right against them).
__int128 scale_up_saturated(__int128 v, std::uint32_t digits);

}  // namespace korvel::sql::execution::operators::project
