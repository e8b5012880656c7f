#include "base/float_plain.h"

#include <charconv>
#include <cmath>
#include <cstddef>
#include <system_error>

#include "base/float_scientific.h"

namespace korvel::base {

namespace {

// Returns true when `v` was written as a non-finite text.
bool append_non_finite(std::string& out, double v) {
    if (std::isnan(v)) {
        out += "NaN";
        return true;
    }
    if (std::isinf(v)) {
        out += v < 0 ? "-inf" : "inf";
        return true;
    }
    return false;
}

// The shortest digits of `v` in positional notation. The fixed form of `to_chars` would write a large
// inexact value's exact digits (1e20f as 100000002004087734272), so the shortest scientific digits are
// taken and their point moved; non-finite values are written as `to_chars` writes them.
template <class Float>
void append_shortest_plain(std::string& out, Float v) {
    char buf[64];
    const auto res = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
    if (res.ec != std::errc{}) return;
    if (!std::isfinite(v)) {
        out.append(buf, res.ptr);
        return;
    }
    const detail::ScientificParts parts = detail::split_scientific(buf, res.ptr);
    if (parts.negative) out += '-';
    const char* const digits = parts.digits;
    const std::size_t count = parts.count;
    const int exponent = parts.exponent;
    // The digits are d.ddd times ten to `exponent`: the point goes after `point` of them.
    const long point = static_cast<long>(exponent) + 1;
    if (point <= 0) {
        out += "0.";
        out.append(static_cast<std::size_t>(-point), '0');
        out.append(digits, count);
    } else if (static_cast<std::size_t>(point) >= count) {
        out.append(digits, count);
        out.append(static_cast<std::size_t>(point) - count, '0');
    } else {
        out.append(digits, static_cast<std::size_t>(point));
        out += '.';
        out.append(digits + point, count - static_cast<std::size_t>(point));
    }
}

}  // namespace

void append_f64_plain(std::string& out, double v) { append_shortest_plain(out, v); }

void append_f64_text(std::string& out, double v) {
    if (!append_non_finite(out, v)) append_f64_plain(out, v);
}

void append_f32_text(std::string& out, float v) {
    if (!append_non_finite(out, v)) append_shortest_plain(out, v);
}

void append_vector_element(std::string& out, float v) {
    if (append_non_finite(out, v)) return;
    const float mag = std::fabs(v);
    char buf[64];
    if (mag != 0.0f && (mag < 1e-4f || mag >= 1e16f)) {
        // "1.5e+16" / "1e-05" become "1.5e16" / "1e-5".
        const auto res = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
        const char* p = buf;
        while (p != res.ptr && *p != 'e') out.push_back(*p++);
        out.push_back('e');
        ++p;
        if (*p == '-') out.push_back('-');
        if (*p == '-' || *p == '+') ++p;
        while (p + 1 < res.ptr && *p == '0') ++p;
        out.append(p, static_cast<std::size_t>(res.ptr - p));
        return;
    }
    const std::size_t start = out.size();
    append_shortest_plain(out, v);
    if (out.find('.', start) == std::string::npos) out += ".0";
}

}  // namespace korvel::base
