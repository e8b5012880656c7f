#pragma once
// Internal to the float writers: the pieces of the scientific text `std::to_chars` writes ("-1.2345e+06"),
// which each writer then lays out in its own form.

#include <cstddef>

namespace korvel::base::detail {

struct ScientificParts {
    bool negative = false;
    char digits[32];  // the significant digits, point dropped
    std::size_t count = 0;
    int exponent = 0;  // the value is d.ddd times ten to this; 0 when the text has no exponent
};

inline ScientificParts split_scientific(const char* first, const char* last) {
    ScientificParts out;
    if (first != last && *first == '-') {
        out.negative = true;
        ++first;
    }
    const char* p = first;
    for (; p != last && *p != 'e'; ++p) {
        if (*p != '.') out.digits[out.count++] = *p;
    }
    if (p != last) {
        ++p;  // 'e'
        const bool negative_exponent = *p == '-';
        if (*p == '-' || *p == '+') ++p;
        for (; p != last; ++p) out.exponent = out.exponent * 10 + (*p - '0');
        if (negative_exponent) out.exponent = -out.exponent;
    }
    return out;
}

}  // namespace korvel::base::detail
