// ASCII-only case folding for identifiers and keywords, which are matched without regard to case.
#pragma once

#include <cstddef>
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

}  // namespace korvel::common
