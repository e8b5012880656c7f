#pragma once
// Column-against-constant comparisons: one byte per row, 1 where the row stands to the constant as
// asked; NULL rows and rows without an order against the constant give 0. The constant is never converted
// (a constant of another type meets the row by number, or not at all). Read-only over a shared column.

#include <cstddef>
#include <cstdint>
#include <vector>

#include "types/column_array.h"

namespace korvel::types {
class ScalarValue;
}

namespace korvel::types::analytics {

std::vector<std::uint8_t> eq_scalar(const ColumnArray& column, const ScalarValue& constant);
// IEEE `<>` on a plain float column of the constant's type (a NaN row is unequal); elsewhere less or
// greater, so NULL and unordered rows give 0.
std::vector<std::uint8_t> ne_scalar(const ColumnArray& column, const ScalarValue& constant);
std::vector<std::uint8_t> lt_scalar(const ColumnArray& column, const ScalarValue& constant);
std::vector<std::uint8_t> le_scalar(const ColumnArray& column, const ScalarValue& constant);
std::vector<std::uint8_t> gt_scalar(const ColumnArray& column, const ScalarValue& constant);
std::vector<std::uint8_t> ge_scalar(const ColumnArray& column, const ScalarValue& constant);

// 1 per NULL row of [start, end); empty when end <= start.
std::vector<std::uint8_t> null_flags_range(const ColumnArray& column, std::size_t start, std::size_t end);

}  // namespace korvel::types::analytics
