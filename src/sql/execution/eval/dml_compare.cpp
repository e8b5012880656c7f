/*
 * Converts constants so that they can be compared with stored temporal and DECIMAL values. Numbers
 * are turned into an integer floor at the column's scale plus an exactness flag, which the
 * header's comparison uses to order a stored integer against a constant lying between two
 * representable values. Floats go through their decimal text rather than binary arithmetic, so
 * rounding in a multiplication cannot shift the result.
 */
#include "sql/execution/eval/dml_compare.h"

#include <cmath>
#include <algorithm>
#include <cstdlib>
#include <string>

#include "sql/functions/date.h"

namespace korvel::sql::execution::eval {

using types::DataType;
using types::ScalarValue;

namespace {

// Beyond every stored DECIMAL at any scale up to 18, so larger magnitudes may saturate here.
constexpr __int128 kMagnitudeCap = static_cast<__int128>(1) << 100;

// Callers keep `n` within 0 to 18. A 64-bit integer times 10^18 then stays near 1.8e37 at most,
// below the __int128 limit of about 1.7e38.
__int128 pow10(std::int32_t n) {
    __int128 p = 1;
    for (std::int32_t i = 0; i < n; ++i) p *= 10;
    return p;
}

}  // namespace

std::optional<ScalarValue> text_as_temporal(const ScalarValue& text, DataType target) {
    namespace date = functions::date;
    if (text.data_type() != DataType::VarChar || text.is_null()) return std::nullopt;
    if (target == DataType::Date) {
        const auto micros = date::parse_datetime_text(text.as_string(), 0);
        return ScalarValue::date(micros ? std::optional<std::int32_t>(date::day_of_micros(*micros)) : std::nullopt);
    }
    if (target == DataType::Timestamp) return ScalarValue::timestamp(date::parse_timestamp_literal(text.as_string(), 0));
    return std::nullopt;
}

std::optional<ScalarValue> temporal_as_number(const ScalarValue& value, const ScalarValue& other) {
    const DataType t = value.data_type();
    const bool temporal =
        t == DataType::Date || t == DataType::Time || t == DataType::Timestamp || t == DataType::Interval;
    if (!temporal || value.is_null() || other.is_null() || !other.to_f64()) return std::nullopt;
    return ScalarValue::int64(value.as_i64());
}

std::optional<DecimalConstant> decimal_constant(const ScalarValue& number, std::int32_t scale) {
    if (number.is_null() || scale < 0 || scale > 18) return std::nullopt;
    const DataType t = number.data_type();
    if (types::is_integer(t)) return DecimalConstant{*number.to_i128() * pow10(scale), true};
    if (!types::is_float(t)) return std::nullopt;
    const double x = number.as_f64();
    if (std::isnan(x)) return std::nullopt;
    // Marked inexact, so an infinity never compares equal to a stored value.
    if (std::isinf(x)) return DecimalConstant{x > 0 ? kMagnitudeCap : -kMagnitudeCap, false};
    // The shortest decimal text is what the user wrote for a literal, so 1.505 keeps its three digits.
    const auto text = number.to_text();
    if (!text) return std::nullopt;
    std::string_view s = *text;
    const bool negative = !s.empty() && s.front() == '-';
    if (negative) s.remove_prefix(1);
    // Digits d1 d2 ... with the point after `point` of them (an exponent moves it).
    std::string digits;
    long point = -1;
    std::size_t i = 0;
    for (; i < s.size() && s[i] != 'e' && s[i] != 'E'; ++i) {
        if (s[i] == '.') {
            point = static_cast<long>(digits.size());
        } else if (s[i] >= '0' && s[i] <= '9') {
            digits.push_back(s[i]);
        } else {
            return std::nullopt;
        }
    }
    if (point < 0) point = static_cast<long>(digits.size());
    // For 1.5e-7 the digits are 15 and the point moves from 1 to -6.
    if (i < s.size()) point += std::strtol(std::string(s.substr(i + 1)).c_str(), nullptr, 10);
    // The floor of the magnitude times 10^scale: the digits before position point + scale.
    const long keep = point + scale;
    // 1.505 at scale 2 has digits 1505 and `point` 1, so `keep` is 3: the magnitude becomes 150
    // and the leftover 5 makes it inexact. Positions past the last digit count as zeros.
    __int128 magnitude = 0;
    bool exact = true;
    for (long d = 0; d < keep; ++d) {
        const int digit = d < static_cast<long>(digits.size()) ? digits[static_cast<std::size_t>(d)] - '0' : 0;
        // Stopping at 2^100 leaves room for one more multiplication by ten, so the magnitude
        // cannot overflow.
        if (magnitude >= kMagnitudeCap) break;
        magnitude = magnitude * 10 + digit;
    }
    // `keep` is negative for a tiny number: 1e-5 at scale 2 gives -2, and the scan must then start
    // at the first digit.
    for (long d = std::max(keep, 0L); d < static_cast<long>(digits.size()); ++d) {
        if (digits[static_cast<std::size_t>(d)] != '0') exact = false;
    }
    if (magnitude >= kMagnitudeCap) {
        magnitude = kMagnitudeCap;
        exact = false;
    }
    if (!negative) return DecimalConstant{magnitude, exact};
    // The floor goes towards minus infinity, so a negative inexact value drops one further: -1.505
    // at scale 2 becomes -151, not -150.
    return DecimalConstant{-magnitude - (exact ? 0 : 1), exact};
}

std::optional<DecimalConstant> decimal_constant_at(const ScalarValue& v, std::int32_t scale) {
    if (v.data_type() == DataType::Decimal) {
        if (v.is_null()) return std::nullopt;
        return DecimalConstant{v.as_i64(), true};
    }
    return decimal_constant(v, scale);
}

}  // namespace korvel::sql::execution::eval
