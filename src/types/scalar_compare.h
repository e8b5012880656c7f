#pragma once
// Ordering of a stored value against a constant, shared by the row comparison and the column kernels so
// that a view and its plain column always agree. Integer-like values meet as 128-bit integers, so two
// distinct integers never compare equal (2^53 + 1 stays above 2^53, UINT64 above 2^63 stays ordered);
// only when a float takes part are both sides read as binary64.

#include <compare>
#include <cstdint>
#include <optional>
#include <span>

#include "types/data_type.h"
#include "types/scalar_value.h"
#include "types/value_order.h"

namespace korvel::types {

// A row has a number when it is integer-like or a float; temporal rows count by their stored integers.
constexpr bool row_has_number(DataType t) { return is_integer_like(t) || is_float(t); }
// A constant has a number only for the integers, DECIMAL and the floats (a temporal constant meets only
// its own type).
constexpr bool constant_has_number(DataType t) {
    return is_integer(t) || t == DataType::Decimal || is_float(t);
}

// One value read in place for a comparison: no allocation; `bytes` borrows from the column or scalar that
// holds the value, which must outlive it.
struct CompareValue {
    DataType type = DataType::Int64;
    bool null = true;
    __int128 integer = 0;                 // BOOL (0 or 1), integers, DECIMAL, DATE, TIME, TIMESTAMP, INTERVAL
    double real = 0.0;                    // FLOAT32 (widened exactly), FLOAT64
    std::span<const std::uint8_t> bytes;  // VARCHAR, BLOB

    static CompareValue null_of(DataType t) { return CompareValue{t, true, 0, 0.0, {}}; }
    static CompareValue of_integer(DataType t, __int128 v) { return CompareValue{t, false, v, 0.0, {}}; }
    static CompareValue of_real(DataType t, double v) { return CompareValue{t, false, 0, v, {}}; }
    static CompareValue of_bytes(DataType t, std::span<const std::uint8_t> b) {
        return CompareValue{t, false, 0, 0.0, b};
    }
    // VECTOR payloads are not read: a vector has no order against a constant.
    static CompareValue of(const ScalarValue& v);
};

// Row value against a constant (the row comes first: the two sides are read differently).
// - Either side NULL: none.
// - Same type: BOOL and the integer-like types by their stored integers; floats numerically with -0.0
//   equal to 0.0 and none when either is NaN; VARCHAR and BLOB as unsigned bytes, the shorter first on a
//   common prefix; VECTOR none.
// - Different types: a row of an integer, DECIMAL, DATE, TIME, TIMESTAMP, INTERVAL or float type meets a
//   constant of an integer, DECIMAL or float type by number: exactly when neither is a float, as binary64
//   otherwise (none with NaN). A temporal constant has no number, so it meets only its own type. Every
//   other pair is none.
std::optional<std::weak_ordering> compare_with_constant(const CompareValue& row,
                                                        const CompareValue& constant);
inline std::optional<std::weak_ordering> compare_with_constant(const ScalarValue& row,
                                                               const ScalarValue& constant) {
    return compare_with_constant(CompareValue::of(row), CompareValue::of(constant));
}

// The element orders of the value-semantics module, under their short names.
using value_order::bytes_order;
using value_order::float_total_order;

}  // namespace korvel::types
