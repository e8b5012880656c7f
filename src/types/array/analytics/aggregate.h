#pragma once
// Reductions of one column, or a row range of it: integer and float sums, minimum, maximum, and the IS NULL
// and IS NOT NULL masks. None fails: absent means "no value" or "not covered here" (an empty range, only
// NULL rows, a type the kernel does not handle, or an integer sum that does not fit in 64 bits, which the
// caller's exact path then decides). Read-only over a shared column; any thread.

#include <cstdint>
#include <optional>
#include <vector>

#include "types/column_array.h"
#include "types/plain_traits.h"
#include "types/scalar_value.h"

namespace korvel::types::analytics {

// The plain arrays the integer sum takes, sign- or zero-extended by the element type.
template <class A>
inline constexpr bool kSummable = [] {
    if constexpr (types::kIsFixedArray<A>) {
        constexpr DataType t = A::kType;
        return t == DataType::Int8 || t == DataType::Int16 || t == DataType::Int32 || t == DataType::Int64 ||
               t == DataType::UInt8 || t == DataType::UInt16 || t == DataType::UInt32 ||
               t == DataType::UInt64 || t == DataType::Decimal;
    } else {
        return false;
    }
}();

// Rows [start, min(len, start + length)) (the addition saturates).
std::optional<std::int64_t> sum_int_range(const ColumnArray& column, std::uint64_t start, std::uint64_t length);
std::optional<std::int64_t> sum_int(const ColumnArray& column);
std::optional<double> sum_float(const ColumnArray& column);
std::optional<ScalarValue> min_value(const ColumnArray& column);
std::optional<ScalarValue> max_value(const ColumnArray& column);
std::vector<std::uint8_t> is_null_mask(const ColumnArray& column);
std::vector<std::uint8_t> is_not_null_mask(const ColumnArray& column);

}  // namespace korvel::types::analytics
