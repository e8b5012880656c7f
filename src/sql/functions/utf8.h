#pragma once
// Walking UTF-8 text by characters, and the Unicode White_Space characters. Text that is not valid UTF-8
// is still walked safely: a character is a lead byte with the continuation bytes after it. Pure functions.

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace korvel::sql::execution::functions::utf8 {

constexpr bool is_continuation(char c) { return (static_cast<unsigned char>(c) & 0xC0) == 0x80; }

// The position after the character that starts at `i` (i < s.size()).
constexpr std::size_t next_char(std::string_view s, std::size_t i) {
    ++i;
    while (i < s.size() && is_continuation(s[i])) ++i;
    return i;
}

// The last character boundary at or before `i` (i <= s.size()).
constexpr std::size_t floor_boundary(std::string_view s, std::size_t i) {
    while (i > 0 && i < s.size() && is_continuation(s[i])) --i;
    return i;
}

// The first character boundary at or after `i` (i <= s.size()).
constexpr std::size_t ceil_boundary(std::string_view s, std::size_t i) {
    while (i < s.size() && is_continuation(s[i])) ++i;
    return i;
}

// Eight ASCII bytes with the letters From..From+25 flipping their case bit ('a' maps lower to upper,
// 'A' upper to lower). Every byte must be below 0x80, so the additions never carry into the next byte.
template <char From>
constexpr std::uint64_t flip_ascii_case_word(std::uint64_t w) {
    constexpr std::uint64_t kOnes = 0x0101010101010101ull;
    constexpr std::uint64_t kHigh = 0x8080808080808080ull;
    const std::uint64_t at_least = w + kOnes * static_cast<std::uint64_t>(0x80 - From);
    const std::uint64_t beyond = w + kOnes * static_cast<std::uint64_t>(0x80 - (From + 26));
    return w ^ (((at_least & ~beyond) & kHigh) >> 2);
}

// The number of characters, as `next_char` steps through them.
std::size_t char_count(std::string_view s);

// The byte length of the White_Space character starting at `i`, 0 when there is none.
std::size_t white_space_at(std::string_view s, std::size_t i);
// The byte length of the White_Space character ending just before `end`, 0 when there is none.
std::size_t white_space_before(std::string_view s, std::size_t end);

// `s` without its leading and/or trailing White_Space characters.
std::string_view trim(std::string_view s, bool leading = true, bool trailing = true);

// All bytes below 0x80.
bool is_ascii(std::string_view s);

}  // namespace korvel::sql::execution::functions::utf8
