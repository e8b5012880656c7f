#pragma once
// Arithmetic over whole columns for the vectorised expression evaluator. A kernel either returns the
// complete result column (plain INT64 or FLOAT64, NULL rows holding 0) or nothing when the case is not
// covered, and the evaluator then works row at a time. Overflow, division by zero and NULL operands give
// NULL rows; no kernel fails. Pure functions over shared, unchanged inputs.

#include <cstddef>
#include <cstdint>
#include <optional>

#include "types/column_array.h"
#include "types/scalar_value.h"

namespace korvel::types::analytics {

enum class ArithOp : std::uint8_t { Add = 0, Sub = 1, Mul = 2, Div = 3, Mod = 4 };

// left op right, row by row; both columns must have the same row count.
std::optional<ColumnArray> arith_columns(const ColumnArray& left, ArithOp op, const ColumnArray& right);

// Row i of a plain integer or DECIMAL column as a 128-bit integer (the integer paths' reading); absent
// for a NULL row, for every other type and for views.
std::optional<__int128> int128_at(const ColumnArray& column, std::size_t i);

// column op constant, the column always on the left.
std::optional<ColumnArray> arith_column_scalar(const ColumnArray& column, ArithOp op,
                                               const ScalarValue& constant);

}  // namespace korvel::types::analytics
