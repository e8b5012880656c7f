#pragma once
// UTF-8 checks of stored and received text: a validator that names the first bad sequence, and the lossy
// decoding that replaces each maximal invalid subpart by U+FFFD (EF BF BD).

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace korvel::base {

struct Utf8Error {
    std::size_t valid_up_to = 0;            // bytes before the bad sequence
    std::optional<std::size_t> error_len;   // length of the maximal invalid subpart; none when the input
                                            // ends inside a sequence that was valid so far
    // "invalid utf-8 sequence of {} bytes from index {}" or "incomplete utf-8 byte sequence from index {}".
    std::string message() const;
};

// None when the bytes are valid UTF-8.
std::optional<Utf8Error> validate_utf8(std::span<const std::uint8_t> bytes);
inline std::optional<Utf8Error> validate_utf8(std::string_view text) {
    return validate_utf8(std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
}
inline bool is_valid_utf8(std::span<const std::uint8_t> bytes) {
    return !validate_utf8(bytes).has_value();
}
inline bool is_valid_utf8(std::string_view text) {
    return !validate_utf8(text).has_value();
}

// Appends the bytes, each maximal invalid subpart replaced by U+FFFD.
void append_utf8_lossy(std::vector<std::uint8_t>& out, std::span<const std::uint8_t> bytes);

// Whether every value of a packed buffer (value i spans offsets[i] .. offsets[i + 1]) is valid UTF-8, in one
// pass: the whole buffer is valid and no value starts inside a sequence, which together say exactly that.
bool packed_values_valid_utf8(std::span<const std::uint8_t> bytes, std::span<const std::uint32_t> offsets);

}  // namespace korvel::base
