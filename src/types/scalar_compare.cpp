/*
 * Reads two values into a common form and orders them, or gives no order when they do not compare.
 * `CompareValue::of` fills the one member that fits the value's type, and `compare_with_constant`
 * picks the member to compare: first by shared type, then by number across types.
 */
#include "types/scalar_compare.h"


namespace korvel::types {

namespace {


using value_order::order_of;

std::optional<std::weak_ordering> ieee_order(double a, double b) {
    return value_order::float_ieee_order(a, b);  // -0.0 == 0.0 under IEEE comparison
}

// Large integers round here: 2^53 + 1 reads as 2^53 and so equals a float constant of 2^53.
double as_real(const CompareValue& v) {
    return is_float(v.type) ? v.real : static_cast<double>(v.integer);
}

}  // namespace

CompareValue CompareValue::of(const ScalarValue& v) {
    const DataType t = v.data_type();
    if (v.is_null()) return null_of(t);
    switch (t) {
        case DataType::Float32:
        case DataType::Float64:
            return of_real(t, v.as_f64());
        // Kept apart from the default case because values of 2^63 and above do not fit a signed
        // 64-bit integer.
        case DataType::UInt64:
            return of_integer(t, static_cast<__int128>(v.as_u64()));
        case DataType::VarChar: {
            const std::string& s = v.as_string();
            return of_bytes(t, std::span(reinterpret_cast<const std::uint8_t*>(s.data()), s.size()));
        }
        case DataType::Blob:
            return of_bytes(t, std::span<const std::uint8_t>(v.as_bytes()));
        case DataType::Vector:
            return CompareValue{t, false, 0, 0.0, {}};
        default:
            return of_integer(t, static_cast<__int128>(v.as_i64()));
    }
}

std::optional<std::weak_ordering> compare_with_constant(const CompareValue& row,
                                                        const CompareValue& constant) {
    if (row.null || constant.null) return std::nullopt;
    // Equal types must be settled before the number test below, which would give no order for two
    // dates.
    if (row.type == constant.type) {
        switch (row.type) {
            case DataType::Float32:
            case DataType::Float64:
                return ieee_order(row.real, constant.real);
            case DataType::VarChar:
            case DataType::Blob:
                return bytes_order(row.bytes, constant.bytes);
            case DataType::Vector:
                return std::nullopt;
            default:
                return order_of(row.integer, constant.integer);
        }
    }
    // The test is not symmetric: a DATE row meets an INT64 constant by its stored integer, but an
    // INT64 row has no order against a DATE constant.
    if (!row_has_number(row.type) || !constant_has_number(constant.type)) return std::nullopt;
    if (is_float(row.type) || is_float(constant.type)) return ieee_order(as_real(row), as_real(constant));
    return order_of(row.integer, constant.integer);
}

}  // namespace korvel::types
