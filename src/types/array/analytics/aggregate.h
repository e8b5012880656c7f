#pragma once
// Reductions of one column, or a row range of it: integer and float sums, minimum, maximum, and the IS NULL
// and IS NOT NULL masks. None fails: absent means "no value" or "not covered here" (an empty range, only
// NULL rows, a type the kernel does not handle, or an integer sum that does not fit in 64 bits, which the
// caller's exact path then decides). Read-only over a shared column; any thread.

#include <cstdint>
#include <optional>
#include <vector>

#include "types/column_array.h"
#include "types/scalar_value.h"

namespace korvel::types::analytics {

// Rows [start, min(len, start + length)) (the addition saturates).
std::optional<std::int64_t> sum_int_range(const ColumnArray& column, std::uint64_t start, std::uint64_t length);
std::optional<std::int64_t> sum_int(const ColumnArray& column);
std::optional<double> sum_float(const ColumnArray& column);
std::optional<ScalarValue> min_value(const ColumnArray& column);
std::optional<ScalarValue> max_value(const ColumnArray& column);
std::vector<std::uint8_t> is_null_mask(const ColumnArray& column);
std::vector<std::uint8_t> is_not_null_mask(const ColumnArray& column);

}  // namespace korvel::types::analytics
