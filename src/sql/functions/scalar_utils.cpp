/*
 * Converts single SQL values between types and turns integers and floats into the scaled 64-bit
 * integers that hold DECIMALs. `cast_scalar` settles NULLs and same-type values first and hands
 * integer targets to `coerce_integer_scalar`, which range-checks a 128-bit copy before narrowing
 * it. A float reaches DECIMAL by one of two routes with different rounding:
 * `float_to_scaled_decimal` works on decimal digits and returns none on failure, while
 * `scale_float_to_decimal` multiplies in binary and throws. No state is kept between calls, so
 * they may come in any order.
 */
#include "sql/functions/scalar_utils.h"

#include <cmath>
#include <limits>
#include <string>

#include <fmt/format.h>

#include "base/error.h"
#include "base/float_plain.h"

namespace korvel::sql::execution::helpers::scalar_utils {

using types::DataType;
using types::ScalarValue;

namespace {

// Both bounds are inclusive. The 128-bit type lets one signed comparison serve INT64's minimum and
// UINT64's maximum alike.
struct Range {
    __int128 lo, hi;
};

Range range_of(DataType t) {
    switch (t) {
        case DataType::Int8: return {INT8_MIN, INT8_MAX};
        case DataType::Int16: return {INT16_MIN, INT16_MAX};
        case DataType::Int32: return {INT32_MIN, INT32_MAX};
        case DataType::Int64: return {INT64_MIN, INT64_MAX};
        case DataType::UInt8: return {0, UINT8_MAX};
        case DataType::UInt16: return {0, UINT16_MAX};
        case DataType::UInt32: return {0, UINT32_MAX};
        case DataType::UInt64: return {0, static_cast<__int128>(UINT64_MAX)};
        default: common::unreachable("integer range of a non-integer type");
    }
}

// The casts drop high bits without notice, so `v` must already lie within `range_of(t)`;
// `coerce_integer_scalar` checks that just before the call.
ScalarValue integer_of(DataType t, __int128 v) {
    switch (t) {
        case DataType::Int8: return ScalarValue::int8(static_cast<std::int8_t>(v));
        case DataType::Int16: return ScalarValue::int16(static_cast<std::int16_t>(v));
        case DataType::Int32: return ScalarValue::int32(static_cast<std::int32_t>(v));
        case DataType::Int64: return ScalarValue::int64(static_cast<std::int64_t>(v));
        case DataType::UInt8: return ScalarValue::uint8(static_cast<std::uint8_t>(v));
        case DataType::UInt16: return ScalarValue::uint16(static_cast<std::uint16_t>(v));
        case DataType::UInt32: return ScalarValue::uint32(static_cast<std::uint32_t>(v));
        case DataType::UInt64: return ScalarValue::uint64(static_cast<std::uint64_t>(v));
        default: common::unreachable("integer value of a non-integer type");
    }
}

[[noreturn]] void fail_cast(const ScalarValue& v, DataType target) { throw cast_error(v, target); }

[[noreturn]] void fail_decimal_overflow(std::string_view shown, std::uint32_t scale) {
    throw DbError::sql(fmt::format("decimal value '{}' overflows scale {}", shown, scale));
}

// Only `text` is folded, so `lower` must be given in lower case. Nothing is trimmed: "YES" matches
// "yes", but " yes" fails on length.
bool ascii_equals_lower(std::string_view text, std::string_view lower) {
    if (text.size() != lower.size()) return false;
    for (std::size_t i = 0; i < text.size(); ++i) {
        char c = text[i];
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
        if (c != lower[i]) return false;
    }
    return true;
}

}  // namespace

DbError cast_error(const ScalarValue& v, DataType target) {
    return DbError::sql(fmt::format("cannot cast {} to {}", v.debug(), types::data_type_sql_name(target)));
}

// The wording depends only on the side missed, so -200 for INT8 is also reported as a "negative
// value", although INT8 does hold negative numbers.
void fail_integer_range(DataType target, bool above, std::string_view shown) {
    const std::string_view name = types::data_type_sql_name(target);
    if (above) throw DbError::sql(fmt::format("value '{}' overflows {}", shown, name));
    throw DbError::sql(fmt::format("negative value '{}' for {}", shown, name));
}

// Casting 300 to INT8 compares it with -128..127 and throws the overflow error; -1 to UINT8 falls
// below 0 and throws the negative one. A DECIMAL takes part as its stored integer, so its scale is
// not applied here.
ScalarValue coerce_integer_scalar(const ScalarValue& v, DataType target) {
    const auto x = v.to_i128();
    if (!x) fail_cast(v, target);
    const Range r = range_of(target);
    if (*x > r.hi || *x < r.lo) fail_integer_range(target, *x > r.hi, fmt::format("{}", *x));
    return integer_of(target, *x);
}

ScalarValue cast_scalar(const ScalarValue& v, DataType target) {
    // NULL has to be settled first: the integer path below would refuse it as an impossible cast
    // instead of giving the target's NULL.
    if (v.is_null()) return ScalarValue::null(target);
    if (v.data_type() == target) return v;
    switch (target) {
        case DataType::Bool:
            if (v.data_type() == DataType::Int32 || v.data_type() == DataType::Int64) {
                return ScalarValue::boolean(v.as_i64() != 0);
            }
            if (v.data_type() == DataType::VarChar) {
                const std::string& s = v.as_string();
                for (const char* w : {"1", "yes", "true"}) {
                    if (ascii_equals_lower(s, w)) return ScalarValue::boolean(true);
                }
                for (const char* w : {"0", "no", "false"}) {
                    if (ascii_equals_lower(s, w)) return ScalarValue::boolean(false);
                }
                throw DbError::sql(fmt::format("invalid bool '{}'", s));
            }
            // Sources other than INT32, INT64 and VARCHAR keep their own type here, so a caller
            // cannot assume that a BOOL came back.
            return v;
        case DataType::Int8:
        case DataType::Int16:
        case DataType::Int32:
        case DataType::Int64:
        case DataType::UInt8:
        case DataType::UInt16:
        case DataType::UInt32:
        case DataType::UInt64:
            return coerce_integer_scalar(v, target);
        case DataType::Float64: {
            const auto f = v.to_f64();
            if (!f) fail_cast(v, DataType::Float64);
            return ScalarValue::float64(*f);
        }
        case DataType::Float32: {
            const auto f = v.to_f64();
            if (!f) fail_cast(v, DataType::Float32);
            return ScalarValue::float32(static_cast<float>(*f));  // every double converts (infinities beyond)
        }
        case DataType::VarChar:
            return ScalarValue::varchar(v.to_text());
        case DataType::Decimal:
        case DataType::Date:
        case DataType::Time:
        case DataType::Timestamp:
        case DataType::Interval:
        case DataType::Blob:
        case DataType::Vector:
            return v;
    }
    return v;
}

std::int64_t decimal_scale_factor(std::uint32_t scale) {
    // 10^18 is the largest power of ten that a signed 64-bit integer holds, so this limit also
    // keeps the loop below from overflowing.
    if (scale > 18) throw DbError::sql(fmt::format("invalid decimal scale {}", scale));
    std::int64_t f = 1;
    for (std::uint32_t k = 0; k < scale; ++k) f *= 10;
    return f;
}

// Builds the result digit by digit from the text of x. For 1.005 at scale 2 the whole part gives
// 1, the two kept decimals give 100, and the dropped 5 rounds it up to 101. For 1.5 the text ends
// after 15, and one padding step gives 150.
std::optional<std::int64_t> float_to_scaled_decimal(double x, std::int32_t scale) {
    if (scale < 0 || !std::isfinite(x)) return std::nullopt;
    std::string text;
    base::append_f64_text(text, x);
    std::size_t i = 0;
    bool neg = false;
    if (i < text.size() && (text[i] == '+' || text[i] == '-')) neg = text[i++] == '-';
    auto digit = [&](std::size_t k) { return k < text.size() && text[k] >= '0' && text[k] <= '9'; };
    if (!digit(i)) return std::nullopt;
    // Holds the magnitude only, with the sign kept in `neg`. As it never exceeds the signed
    // maximum, the negation at the end cannot overflow.
    std::int64_t acc = 0;
    for (; digit(i); ++i) {
        if (__builtin_mul_overflow(acc, 10, &acc) || __builtin_add_overflow(acc, text[i] - '0', &acc))
            return std::nullopt;
    }
    std::int32_t taken = 0;
    if (i < text.size()) {
        if (text[i] != '.') return std::nullopt;
        ++i;
        for (; taken < scale && i < text.size(); ++taken, ++i) {
            if (!digit(i)) return std::nullopt;
            if (__builtin_mul_overflow(acc, 10, &acc) || __builtin_add_overflow(acc, text[i] - '0', &acc))
                return std::nullopt;
        }
    }
    // Runs only when the text has fewer decimals than `scale`; each missing one counts as a zero.
    for (; taken < scale; ++taken) {
        if (__builtin_mul_overflow(acc, 10, &acc)) return std::nullopt;
    }
    // Text left over here starts at the first dropped digit, which alone decides the rounding:
    // 1.0049 at scale 2 sees the 4 and stays at 100.
    if (i < text.size()) {
        if (!digit(i)) return std::nullopt;
        if (text[i] >= '5') {
            if (acc == std::numeric_limits<std::int64_t>::max()) return std::nullopt;
            ++acc;
        }
    }
    return neg ? -acc : acc;
}

// The product is taken in binary, so a tie in decimal may already have moved: 1.005 * 100 comes
// out just under 100.5 and rounds to 100, where `float_to_scaled_decimal` gives 101.
std::int64_t scale_float_to_decimal(double x, std::uint32_t scale, std::string_view shown) {
    const double product = std::round(x * static_cast<double>(decimal_scale_factor(scale)));
    // 2^63 is exact in binary64; NaN fails both comparisons.
    if (!(product >= -9223372036854775808.0 && product < 9223372036854775808.0)) fail_decimal_overflow(shown, scale);
    // The range check has to come first, because converting a double outside the 64-bit range is
    // undefined behaviour.
    return static_cast<std::int64_t>(product);
}

std::int64_t scale_integer_to_decimal(__int128 v, std::uint32_t scale) {
    const __int128 product = v * decimal_scale_factor(scale);  // |v| < 2^64 and the factor < 2^60: no wrap
    // For example, 10^18 at scale 1 gives 10^19, which fits 128 bits but not 64, so it is refused;
    // the message shows the unscaled value.
    if (product > INT64_MAX || product < INT64_MIN) fail_decimal_overflow(fmt::format("{}", v), scale);
    return static_cast<std::int64_t>(product);
}

}  // namespace korvel::sql::execution::helpers::scalar_utils
