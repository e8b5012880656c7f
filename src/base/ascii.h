// ASCII-only case folding for identifiers and keywords, which are matched without regard to case, and the
// decimal digits of the log and query-log timestamps.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace korvel::common {

constexpr char ascii_lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

// Equal ignoring ASCII case; other bytes compare as they are.
constexpr bool ascii_iequals(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t k = 0; k < a.size(); ++k) {
        if (ascii_lower(a[k]) != ascii_lower(b[k])) return false;
    }
    return true;
}

// Writes `value` in `width` digits at least, zero-padded, ending before `end`; gives the first digit's place.
inline char* put_digits(char* end, std::uint64_t value, int width) {
    do {
        *--end = static_cast<char>('0' + value % 10);
        value /= 10;
        --width;
    } while (value != 0 || width > 0);
    return end;
}

}  // namespace korvel::common
