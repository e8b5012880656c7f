#pragma once
// Numbers read from SQL text and floats narrowed to integers, independent of the C locale. Pure functions.

#include <cstdint>
#include <optional>
#include <string_view>

namespace korvel::sql::execution::functions::number_text {

// An optional "+" or "-" and one or more ASCII digits, nothing else, within the signed 64-bit range.
std::optional<std::int64_t> parse_i64(std::string_view text);

// An optional "+" and one or more ASCII digits, nothing else, within the unsigned 64-bit range.
std::optional<std::uint64_t> parse_u64(std::string_view text);

// Decimal float syntax: an optional sign, digits with an optional point (".5" and "5." included) and an
// optional exponent, or inf, infinity and nan in any letter case. Beyond the range a value becomes an
// infinity, below it zero (with its sign). Nothing else may surround the number.
std::optional<double> parse_f64(std::string_view text);
std::optional<float> parse_f32(std::string_view text);

// Truncation toward zero into the signed range, saturating at its ends; NaN gives 0. (A plain conversion
// of an out-of-range float is undefined.)
std::int64_t saturating_i64(double v);
std::int32_t saturating_i32(double v);

// The float is finite and its truncation lies in the signed 64-bit range.
bool fits_i64(double v);

}  // namespace korvel::sql::execution::functions::number_text
