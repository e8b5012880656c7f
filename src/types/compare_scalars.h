#pragma once
// The one order of two values for every sort, top-N, merge, window, statistics range and cluster-key test:
// NULL where the caller places it; numbers of any numeric types by value, -0.0 equal to 0.0 and every NaN
// after every number (NaNs equal); values of one type by the total order of `types::value_order`; only
// two values without a common order (text against a number, a date against a timestamp, a BOOL against
// an integer) by their texts' bytes. Pure functions; any thread.

#include <compare>

#include "types/scalar_value.h"

namespace korvel::types {

// The answer when the first value is NULL and the second is not: after every value for sorting, top-N
// and merges, before every value for windows.
inline constexpr std::weak_ordering nulls_last = std::weak_ordering::greater;
inline constexpr std::weak_ordering nulls_first = std::weak_ordering::less;
// The order of a DESC key: less and greater swapped, equal kept.
inline constexpr std::weak_ordering reversed(std::weak_ordering o) {
    return 0 <=> o;
}

// `null_placement` is `nulls_last` or `nulls_first`; two NULLs of any types are equal.
std::weak_ordering compare_scalars(const types::ScalarValue& a, const types::ScalarValue& b,
                                   std::weak_ordering null_placement);

}  // namespace korvel::types
