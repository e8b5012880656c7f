#include "sql/functions/utf8.h"

#include <cstdint>

namespace korvel::sql::execution::functions::utf8 {

namespace {

// Tab to carriage return, space, U+0085, U+00A0, U+1680, U+2000..U+200A, U+2028, U+2029, U+202F, U+205F,
// U+3000: the whole White_Space property.
bool is_white_space(char32_t c) {
    return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
           (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

// The code point of the well-formed sequence of `len` bytes at `p`, or a value that is no white space.
char32_t decode(const unsigned char* p, std::size_t len) {
    switch (len) {
        case 1: return p[0];
        case 2: return (char32_t{p[0] & 0x1Fu} << 6) | (p[1] & 0x3Fu);
        case 3: return (char32_t{p[0] & 0x0Fu} << 12) | (char32_t{p[1] & 0x3Fu} << 6) | (p[2] & 0x3Fu);
        default: return 0xFFFFFFFF;
    }
}

std::size_t lead_length(unsigned char c) {
    if (c < 0x80) return 1;
    if ((c & 0xE0) == 0xC0) return 2;
    if ((c & 0xF0) == 0xE0) return 3;
    return 0;  // four-byte characters hold no white space; stray bytes neither
}

}  // namespace

std::size_t char_count(std::string_view s) {
    // As `next_char` walks: stray continuation bytes at the start make one character.
    std::size_t n = !s.empty() && is_continuation(s[0]);
    for (char c : s) n += !is_continuation(c);
    return n;
}

std::size_t white_space_at(std::string_view s, std::size_t i) {
    if (i >= s.size()) return 0;
    const auto* p = reinterpret_cast<const unsigned char*>(s.data() + i);
    const std::size_t len = lead_length(*p);
    if (len == 0 || len > s.size() - i) return 0;
    for (std::size_t k = 1; k < len; ++k) {
        if (!is_continuation(static_cast<char>(p[k]))) return 0;
    }
    return is_white_space(decode(p, len)) ? len : 0;
}

std::size_t white_space_before(std::string_view s, std::size_t end) {
    if (end == 0) return 0;
    std::size_t start = end - 1;
    while (start > 0 && end - start < 3 && is_continuation(s[start])) --start;
    return white_space_at(s, start) == end - start ? end - start : 0;
}

std::string_view trim(std::string_view s, bool leading, bool trailing) {
    std::size_t b = 0;
    std::size_t e = s.size();
    if (leading) {
        while (std::size_t n = white_space_at(s, b)) b += n;
    }
    if (trailing) {
        while (e > b) {
            const std::size_t n = white_space_before(s, e);
            if (n == 0) break;
            e -= n;
        }
    }
    return s.substr(b, e - b);
}

bool is_ascii(std::string_view s) {
    unsigned char acc = 0;
    for (char c : s) acc |= static_cast<unsigned char>(c);
    return acc < 0x80;
}

}  // namespace korvel::sql::execution::functions::utf8
