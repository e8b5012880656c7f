#pragma once
// The adaptations a constant gets before it meets a column in the DML predicates: a text against a DATE
// or TIMESTAMP becomes one (DATE by the floor of its instant's day), and a number against a DECIMAL
// column is put in the column's scale. Pure functions; any thread.

#include <compare>
#include <cstdint>
#include <optional>

#include "types/data_type.h"
#include "types/scalar_value.h"

namespace korvel::sql::execution::eval {

// A non-NULL text as a DATE or TIMESTAMP (the NULL of it when the text does not read); none for any other
// target or value.
std::optional<types::ScalarValue> text_as_temporal(const types::ScalarValue& text, types::DataType target);

// A number at a DECIMAL scale: the floor of number * 10^scale, and whether that is the number itself
// (false when the number has more fraction digits than the scale).
struct DecimalConstant {
    __int128 floor = 0;
    bool exact = true;
};

// For a non-NULL integer or float (floats by their shortest decimal text); none for NaN and for other
// types, DECIMAL included (its scale is unknown).
std::optional<DecimalConstant> decimal_constant(const types::ScalarValue& number, std::int32_t scale);

// A stored DECIMAL integer against the constant; an inexact constant is never equal to a stored value.
inline std::weak_ordering compare_stored_decimal(std::int64_t stored, const DecimalConstant& c) {
    const __int128 s = stored;
    if (s < c.floor) return std::weak_ordering::less;
    if (s > c.floor) return std::weak_ordering::greater;
    return c.exact ? std::weak_ordering::equivalent : std::weak_ordering::less;
}

}  // namespace korvel::sql::execution::eval
