#pragma once
// Comparison of two columns of the same plain type, row by row, into the two parts of a BOOL column.
// Pure function over shared, unchanged inputs.

#include <cstdint>
#include <optional>
#include <vector>

#include "types/bitmap.h"
#include "types/column_array.h"

namespace korvel::types::analytics {

// The kernels' own numbering; the expression evaluator translates its operators into it.
enum class CompareOp : std::uint8_t { Eq = 0, Neq = 1, Lt = 2, Lte = 3, Gt = 4, Gte = 5 };

// One byte per row (1 where the comparison holds, 0 where it does not or is NULL) and the NULL rows.
struct CompareMask {
    std::vector<std::uint8_t> values;
    Bitmap nulls;
};

// Absent when the row counts differ, the variants differ, or the type is not compared here (BOOL, BLOB,
// VECTOR and every view). NULL on either side, and NaN on either side of a float pair, give a NULL row.
std::optional<CompareMask> compare_columns(const ColumnArray& left, CompareOp op, const ColumnArray& right);

}  // namespace korvel::types::analytics
