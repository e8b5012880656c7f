#pragma once
// Exact DECIMAL arithmetic over a batch as one compiled program: Add, Sub, Mul and Mod over DECIMAL and
// integer columns and non-NULL literals, with the scale followed through the tree (Add, Sub and Mod at
// the larger scale, Mul at the sum capped at 18). The rows go in chunks small enough to stay in cache,
// every step over a chunk one typed loop; a chunk is computed in 64 bits and again in 128 only when some
// row leaves 64 bits there, so the answer is always the 128-bit one. An overflow of 128 bits and a zero
// modulus give NULL rows. Pure functions over borrowed batches; any thread.

#include <cstdint>
#include <optional>
#include <vector>

#include "sql/planner/plan.h"
#include "types/column_array.h"
#include "types/record_batch.h"

namespace korvel::sql::execution::expr {

// One entry per row, all at `scale`: `null[i]` set, or the unscaled value `values[i]`.
struct DecimalValues {
    std::vector<__int128> values;
    std::vector<std::uint8_t> null;
    std::uint32_t scale = 0;
};

// The fraction digits of the shortest positional text of x (0.5 gives 1, 1e-7 gives 7, 3.0 gives 0),
// at most 9; 0 for the non-finite values.
std::uint32_t fraction_digits(double x);

// The exact values of a DECIMAL or integer column reference (an integer at scale 0), a non-NULL literal
// (a float times 10^fraction digits, rounded half away from zero and saturated; texts, BOOL and other
// types NULL) or Add, Sub, Mul and Mod over such operands. None when some part is of another form.
std::optional<DecimalValues> eval_decimal(const planner::PlanExpr& e, const types::RecordBatch& batch);

// The same values as a DECIMAL column; a value beyond 64 bits is stored as NULL, and a NULL row holds 0.
std::optional<types::ColumnArray> eval_decimal_column(const planner::PlanExpr& e,
                                                      const types::RecordBatch& batch);

}  // namespace korvel::sql::execution::expr
