#include "types/scalar_compare.h"

#include <cmath>
#include <cstring>

namespace korvel::types {

namespace {


template <class T>
std::weak_ordering order_of(T a, T b) {
    if (a < b) return std::weak_ordering::less;
    if (b < a) return std::weak_ordering::greater;
    return std::weak_ordering::equivalent;
}

std::optional<std::weak_ordering> ieee_order(double a, double b) {
    if (std::isnan(a) || std::isnan(b)) return std::nullopt;
    return order_of(a, b);  // -0.0 == 0.0 under IEEE comparison
}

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
    if (!row_has_number(row.type) || !constant_has_number(constant.type)) return std::nullopt;
    if (is_float(row.type) || is_float(constant.type)) return ieee_order(as_real(row), as_real(constant));
    return order_of(row.integer, constant.integer);
}

std::weak_ordering float_total_order(double a, double b) {
    const bool a_nan = std::isnan(a);
    const bool b_nan = std::isnan(b);
    if (a_nan || b_nan) {
        if (a_nan && b_nan) return std::weak_ordering::equivalent;
        return a_nan ? std::weak_ordering::greater : std::weak_ordering::less;
    }
    return order_of(a, b);
}

std::weak_ordering bytes_order(std::span<const std::uint8_t> a, std::span<const std::uint8_t> b) {
    const std::size_t n = a.size() < b.size() ? a.size() : b.size();
    if (n != 0) {
        if (int c = std::memcmp(a.data(), b.data(), n); c != 0) {
            return c < 0 ? std::weak_ordering::less : std::weak_ordering::greater;
        }
    }
    return order_of(a.size(), b.size());
}

}  // namespace korvel::types
