/*
 * Turns a whole text into a number or into nothing, and narrows doubles to integers without
 * undefined conversions. The integer readers walk the digits themselves and check every step for
 * overflow. The two float readers share one template, which strips the sign, handles the named
 * values and leaves the decimal syntax to std::from_chars. When that reports a value out of range,
 * a second scan of the text decides between infinity and zero. No state is kept between calls.
 */
#include "sql/functions/number_text.h"

#include <charconv>
#include <cmath>
#include <limits>
#include <system_error>

namespace korvel::sql::execution::functions::number_text {

namespace {

// Only `a` is folded, so `lower` must already be in lower case or a match is missed.
bool equals_ci(std::string_view a, std::string_view lower) {
    if (a.size() != lower.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        char c = a[i];
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
        if (c != lower[i]) return false;
    }
    return true;
}

// Whether an out-of-range decimal text is too large (rather than too small): the decimal exponent of its
// leading significant digit is at least 0.
bool overflows(std::string_view digits) {
    std::int64_t lead = 0;  // exponent of the first significant digit, before the written exponent
    bool seen_point = false;
    bool seen_digit = false;
    std::int64_t int_digits = 0;
    std::int64_t zeros_after_point = 0;
    std::size_t i = 0;
    for (; i < digits.size() && digits[i] != 'e' && digits[i] != 'E'; ++i) {
        const char c = digits[i];
        if (c == '.') {
            seen_point = true;
        } else if (!seen_digit && c == '0') {
            if (seen_point) ++zeros_after_point;
        } else {
            if (!seen_digit) seen_digit = true;
            if (!seen_point) ++int_digits;
        }
    }
    // Leading zeros are not counted as integer digits. "123.4" has three integer digits and gives
    // 2; "0.005" has two zeros after the point and gives -3, as in 5e-3.
    lead = int_digits > 0 ? int_digits - 1 : -(zeros_after_point + 1);
    std::int64_t exp = 0;
    bool neg = false;
    if (i < digits.size()) {
        ++i;
        if (i < digits.size() && (digits[i] == '+' || digits[i] == '-')) neg = digits[i++] == '-';
        for (; i < digits.size(); ++i) {
            // Digits stop counting once the exponent reaches 1'000'000'000, so a very long
            // exponent cannot overflow the 64-bit sum while its sign still decides the answer for
            // texts of ordinary length.
            if (exp < 1'000'000'000) exp = exp * 10 + (digits[i] - '0');
        }
    }
    return lead + (neg ? -exp : exp) >= 0;
}

template <class F>
std::optional<F> parse_float(std::string_view text) {
    bool neg = false;
    if (!text.empty() && (text[0] == '+' || text[0] == '-')) {
        neg = text[0] == '-';
        text.remove_prefix(1);
    }
    if (text.empty()) return std::nullopt;
    F v;
    if (equals_ci(text, "inf") || equals_ci(text, "infinity")) {
        v = std::numeric_limits<F>::infinity();
    } else if (equals_ci(text, "nan")) {
        v = std::numeric_limits<F>::quiet_NaN();
    } else {
        const char c = text[0];
        // std::from_chars accepts a minus sign and its own spellings of infinity and NaN. This
        // test keeps out texts such as "+-5" and "nan(1)", which it would otherwise read.
        if (!(c == '.' || (c >= '0' && c <= '9'))) return std::nullopt;
        const char* end = text.data() + text.size();
        const auto res = std::from_chars(text.data(), end, v, std::chars_format::general);
        // Checked before the error code because an out-of-range number still sets ptr past its
        // last character, so trailing text is refused in that case too.
        if (res.ptr != end) return std::nullopt;
        if (res.ec == std::errc::result_out_of_range) {
            // std::from_chars leaves `v` unset when out of range, so it has to be assigned here.
            v = overflows(text) ? std::numeric_limits<F>::infinity() : F{0};
        } else if (res.ec != std::errc{}) {
            return std::nullopt;
        }
    }
    // Negating last gives "-0" and negative underflow a negative zero.
    return neg ? -v : v;
}

template <class I>
I saturating(double v) {
    if (v != v) return 0;
    // The bounds are powers of two, exact in binary64.
    constexpr double lo = static_cast<double>(std::numeric_limits<I>::min());
    // The maximum of a 64-bit integer, 2^63 - 1, has no exact double, so the upper bound is 2^63
    // and the test against it is >=. For 32 bits, 2147483647.5 is below the bound and truncates to
    // 2147483647.
    constexpr double hi = -lo;
    if (v <= lo) return std::numeric_limits<I>::min();
    if (v >= hi) return std::numeric_limits<I>::max();
    return static_cast<I>(v);
}

}  // namespace

std::optional<std::int64_t> parse_i64(std::string_view text) {
    std::size_t i = 0;
    bool neg = false;
    if (!text.empty() && (text[0] == '+' || text[0] == '-')) {
        neg = text[0] == '-';
        i = 1;
    }
    if (i == text.size()) return std::nullopt;
    // Accumulated negatively so that the most negative value reads too.
    std::int64_t acc = 0;
    for (; i < text.size(); ++i) {
        const char c = text[i];
        if (c < '0' || c > '9') return std::nullopt;
        if (__builtin_mul_overflow(acc, 10, &acc) || __builtin_sub_overflow(acc, c - '0', &acc)) return std::nullopt;
    }
    if (neg) return acc;
    // "9223372036854775808" without a minus sign arrives here as the minimum, whose negation would
    // overflow.
    if (acc == std::numeric_limits<std::int64_t>::min()) return std::nullopt;
    return -acc;
}

std::optional<std::uint64_t> parse_u64(std::string_view text) {
    // A minus sign is not stripped, so the digit test rejects even "-0".
    if (!text.empty() && text[0] == '+') text.remove_prefix(1);
    if (text.empty()) return std::nullopt;
    std::uint64_t acc = 0;
    for (const char c : text) {
        if (c < '0' || c > '9') return std::nullopt;
        if (__builtin_mul_overflow(acc, 10u, &acc) || __builtin_add_overflow(acc, static_cast<unsigned>(c - '0'), &acc))
            return std::nullopt;
    }
    return acc;
}

std::optional<double> parse_f64(std::string_view text) { return parse_float<double>(text); }
std::optional<float> parse_f32(std::string_view text) { return parse_float<float>(text); }

std::int64_t saturating_i64(double v) { return saturating<std::int64_t>(v); }
std::int32_t saturating_i32(double v) { return saturating<std::int32_t>(v); }

bool fits_i64(double v) {
    // The upper comparison is strict because 2^63 itself is already one past the largest value.
    return std::isfinite(v) && std::trunc(v) >= -9223372036854775808.0 && std::trunc(v) < 9223372036854775808.0;
}

}  // namespace korvel::sql::execution::functions::number_text
