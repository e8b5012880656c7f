/*
 * Turns floats into record text in two steps. std::to_chars produces the shortest round-trip
 * digits in scientific form, then lay_out rearranges those digits into positional or exponent
 * notation. The f64 and f32 entry points differ in their digit source and in the exponent range
 * that stays positional.
 */
#include "common/json/float_format.h"

#include <charconv>
#include <cmath>
#include <cstdlib>

#include "base/error.h"
#include "base/float_scientific.h"

namespace korvel::common::json {

namespace {

// Lays out the shortest scientific digits of `text` ("1.2345e+06") in the record form.
void lay_out(std::string& out, const char* first, const char* last, int min_exp, int max_exp) {
    const base::detail::ScientificParts parts = base::detail::split_scientific(first, last);
    if (parts.negative) out.push_back('-');
    const char* const digits = parts.digits;
    const int n = static_cast<int>(parts.count);
    const int e = parts.exponent;
    if (n == 1 && digits[0] == '0') {
        // The sign is already written, so negative zero comes out as "-0.0".
        out += "0.0";
        return;
    }
    if (e >= min_exp && e <= max_exp) {
        if (e < 0) {
            out += "0.";
            // 1.5e-03 has digits 15 and e = -3: two zeros go after the point, giving 0.0015.
            out.append(static_cast<std::size_t>(-e - 1), '0');
            out.append(digits, static_cast<std::size_t>(n));
        } else if (n <= e + 1) {
            // 1.2345e+06 has five digits and e = 6, so two zeros pad it to 1234500.0.
            out.append(digits, static_cast<std::size_t>(n));
            out.append(static_cast<std::size_t>(e + 1 - n), '0');
            out += ".0";
        } else {
            // Digits 12345 with e = 3 split after the fourth digit: 1234.5.
            out.append(digits, static_cast<std::size_t>(e + 1));
            out.push_back('.');
            out.append(digits + e + 1, static_cast<std::size_t>(n - e - 1));
        }
        return;
    }
    out.push_back(digits[0]);
    if (n > 1) {
        out.push_back('.');
        out.append(digits + 1, static_cast<std::size_t>(n - 1));
    }
    out.push_back('e');
    out.push_back(e < 0 ? '-' : '+');
    char buf[8];
    // The sign is already out, so only the magnitude is converted; it gets no zero padding, and
    // 1e-07 ends as "1e-7".
    auto r = std::to_chars(buf, buf + sizeof buf, e < 0 ? -e : e);
    out.append(buf, r.ptr);
}

}  // namespace

void append_f64(std::string& out, double v) {
    if (!std::isfinite(v)) unreachable("non-finite float reached the float formatter");
    char buf[64];
    auto r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
    lay_out(out, buf, r.ptr, -5, 15);
}

void append_f32(std::string& out, float v) {
    if (!std::isfinite(v)) unreachable("non-finite float reached the float formatter");
    char buf[64];
    // Passing the float unwidened matters: 0.1f gives "0.1", while its double value would give
    // 0.10000000149011612.
    auto r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
    lay_out(out, buf, r.ptr, -6, 12);
}

std::string format_f64(double v) {
    std::string out;
    if (std::isnan(v)) return "NaN";
    if (std::isinf(v)) return v < 0 ? "-inf" : "inf";
    append_f64(out, v);
    return out;
}

}  // namespace korvel::common::json
