#pragma once
// Reading the arguments of a scalar function by position: a value beyond the list, a NULL or one of a
// type the function does not take is missing. Shared by the function groups.

#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

#include "types/scalar_value.h"

namespace korvel::sql::execution::functions::args {

using Args = std::span<const types::ScalarValue>;

inline const types::ScalarValue* at(Args a, std::size_t i) { return i < a.size() ? &a[i] : nullptr; }

// A non-NULL VARCHAR.
inline std::optional<std::string_view> text(Args a, std::size_t i) {
    const types::ScalarValue* v = at(a, i);
    if (!v || v->is_null() || v->data_type() != types::DataType::VarChar) return std::nullopt;
    return std::string_view(v->as_string());
}

// A non-NULL INT8, INT16, INT32, INT64, UINT32 or UINT64, read as signed 64 bits (a UINT64 above the
// signed range reads negative).
inline std::optional<std::int64_t> count(Args a, std::size_t i) {
    const types::ScalarValue* v = at(a, i);
    if (!v || v->is_null()) return std::nullopt;
    switch (v->data_type()) {
        case types::DataType::Int8:
        case types::DataType::Int16:
        case types::DataType::Int32:
        case types::DataType::Int64:
        case types::DataType::UInt32:
        case types::DataType::UInt64:
            return v->as_i64();
        default:
            return std::nullopt;
    }
}

// The same types and the two floats, as a 64-bit float (the numeric argument of the math functions).
inline std::optional<double> number(Args a, std::size_t i) {
    const types::ScalarValue* v = at(a, i);
    if (!v || v->is_null()) return std::nullopt;
    switch (v->data_type()) {
        case types::DataType::Int8:
        case types::DataType::Int16:
        case types::DataType::Int32:
        case types::DataType::Int64:
            return static_cast<double>(v->as_i64());
        case types::DataType::UInt32:
        case types::DataType::UInt64:
            return static_cast<double>(v->as_u64());
        case types::DataType::Float32:
        case types::DataType::Float64:
            return v->as_f64();
        default:
            return std::nullopt;
    }
}

}  // namespace korvel::sql::execution::functions::args
