#include "common/json/float_plain.h"

#include <charconv>
#include <cmath>
#include <system_error>

namespace korvel::common::json {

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

}  // namespace

void append_f64_plain(std::string& out, double v) {
    // The longest fixed form of a double is 1.8e308 written out: 309 digits and a sign.
    char buf[400];
    const auto res = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::fixed);
    if (res.ec == std::errc{}) out.append(buf, res.ptr);
}

void append_f64_text(std::string& out, double v) {
    if (!append_non_finite(out, v)) append_f64_plain(out, v);
}

void append_f32_text(std::string& out, float v) {
    if (append_non_finite(out, v)) return;
    char buf[64];  // 3.4e38 written out: 39 digits and a sign
    const auto res = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::fixed);
    if (res.ec == std::errc{}) out.append(buf, res.ptr);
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
    const auto res = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::fixed);
    out.append(buf, res.ptr);
    bool has_point = false;
    for (const char* p = buf; p != res.ptr; ++p) has_point |= *p == '.';
    if (!has_point) out += ".0";
}

}  // namespace korvel::common::json
