#pragma once
// Plan expressions over a whole batch at once, for the filter and projection operators: column
// references, comparisons, arithmetic, AND, OR, NOT and the NULL tests, from the column kernels. Any
// other shape answers not vectorisable (none) and the caller evaluates row by row; nothing here fails on
// its own. The kernels see no DECIMAL scale: a comparison with an operand typed DECIMAL is taken only as a
// DECIMAL column against a constant (put in the column's scale) or two DECIMAL columns of one scale.
// Pure functions over borrowed batches; any thread.

#include <cstdint>
#include <optional>
#include <vector>

#include "sql/planner/plan.h"
#include "types/array/analytics/compare_columns.h"
#include "types/column_array.h"
#include "types/record_batch.h"

namespace korvel::sql::execution::expr_vec {

// A value byte per row (0 on NULL rows) and the NULL rows.
using ComparisonResult = types::analytics::CompareMask;

// A column with a value per row of the batch, or none when not vectorisable. Errors of nested work pass
// up only through NOT and the NULL tests.
std::optional<types::ColumnArray> eval_expr(const planner::PlanExpr& e, const types::RecordBatch& batch);

// Codes as the plan numbers them: Eq 0, Neq 1, Lt 2, Gt 3, Lte 4, Gte 5.
std::optional<ComparisonResult> eval_comparison(const planner::PlanExpr& left, std::uint8_t code,
                                                const planner::PlanExpr& right, const types::RecordBatch& batch);

// 1 where the row holds against the constant (NULL rows 0, and every row against a NULL constant); a text
// meets a DATE or TIMESTAMP column, in any physical form, as one (none for TIME and INTERVAL columns).
std::optional<std::vector<std::uint8_t>> compare_column_literal(const types::ColumnArray& column, std::uint8_t code,
                                                                const types::ScalarValue& constant);

// A DECIMAL column of `scale` against a constant put in that scale (`eval::decimal_constant_at`): 1 where
// the row holds (NULL rows 0); none when the constant reads as no number (NULL, NaN, text, BOOL), which
// orders against no row.
std::optional<std::vector<std::uint8_t>> compare_decimal_column_literal(const types::ColumnArray& column,
                                                                        std::uint8_t code,
                                                                        const types::ScalarValue& constant,
                                                                        std::int32_t scale);

// The code that reads `c op k` as `k op' c`: Lt and Gt, Lte and Gte exchange.
std::uint8_t mirrored(std::uint8_t code);

// BOOL without NULLs: flag 0 IS NULL, flag 1 IS NOT NULL.
types::ColumnArray null_test_column(const types::ColumnArray& column, std::uint8_t flag);
types::ColumnArray null_test_owned(types::ColumnArray&& column, std::uint8_t flag);

// The `=` mask made `<>` in place: 1 only where it was 0 and the row is not in `nulls`.
void not_equal_from_equal(std::vector<std::uint8_t>& mask, const types::Bitmap& nulls);
// BOOL values negated, NULL rows kept at 0.
void not_bool_values(std::vector<std::uint8_t>& values, const types::Bitmap& nulls);

}  // namespace korvel::sql::execution::expr_vec
