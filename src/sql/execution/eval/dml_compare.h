#pragma once
// The adaptations a constant gets before it meets a column in the DML predicates: a text against a DATE
// or TIMESTAMP becomes one (DATE by the floor of its instant's day), and a number against a DECIMAL
// column is put in the column's scale. Pure functions; any thread.

#include <algorithm>
#include <compare>
#include <cstdint>
#include <optional>

#include <vector>

#include "types/column_array.h"
#include "types/data_type.h"
#include "types/scalar_value.h"

namespace korvel::sql::execution::eval {

// A non-NULL text as a DATE or TIMESTAMP (the NULL of it when the text does not read); none for any other
// target or value.
std::optional<types::ScalarValue> text_as_temporal(const types::ScalarValue& text, types::DataType target);

// A non-NULL DATE, TIME, TIMESTAMP or INTERVAL value met with a non-NULL number, as its stored integer
// (an INT64), so that it meets the number as the column kernels compare them; none for any other pair.
std::optional<types::ScalarValue> temporal_as_number(const types::ScalarValue& value, const types::ScalarValue& other);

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

// As `decimal_constant`, except that a DECIMAL value, whose own scale is not known here, is taken at
// `scale` as it is.
std::optional<DecimalConstant> decimal_constant_at(const types::ScalarValue& v, std::int32_t scale);

// One byte per row of a DECIMAL column: 1 where `holds` accepts the order of the stored integer against
// the constant; NULL rows 0.
template <class Holds>
std::vector<std::uint8_t> decimal_column_mask(const types::ColumnArray& column, const DecimalConstant& c,
                                              Holds holds) {
    const types::ColumnArray& plain = column.materialized();
    std::vector<std::uint8_t> out(plain.len(), 0);
    if (const auto* d = plain.get_if<types::DecimalArray>()) {
        const std::size_t n = std::min(out.size(), d->values.size());
        for (std::size_t i = 0; i < n; ++i) {
            out[i] = !d->nulls.is_set(i) && holds(compare_stored_decimal(d->values[i], c));
        }
        return out;
    }
    for (std::size_t i = 0; i < out.size(); ++i) {
        const auto v = plain.int_at(i);
        out[i] = v && holds(compare_stored_decimal(*v, c));
    }
    return out;
}

}  // namespace korvel::sql::execution::eval
