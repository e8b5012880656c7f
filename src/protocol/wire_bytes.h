#pragma once
// Little-endian integers in wire bytes, written once for the frame header, the strings, the values, the
// result payload and the replies' counts and timings.

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <limits>
#include <string_view>
#include <vector>

#include <fmt/format.h>

#include "base/error.h"

namespace korvel::protocol::wire {

inline std::uint32_t load_u32(const std::uint8_t* p) {
    return std::uint32_t{p[0]} | std::uint32_t{p[1]} << 8 | std::uint32_t{p[2]} << 16 | std::uint32_t{p[3]} << 24;
}

// The low `width` (at most 8) bytes of a little-endian integer.
inline std::uint64_t load_le(const std::uint8_t* p, std::size_t width) {
    std::uint64_t v = 0;
    for (std::size_t i = 0; i < width; ++i) v |= std::uint64_t{p[i]} << (8 * i);
    return v;
}

inline void store_u32(std::uint8_t* p, std::uint32_t v) {
    p[0] = static_cast<std::uint8_t>(v);
    p[1] = static_cast<std::uint8_t>(v >> 8);
    p[2] = static_cast<std::uint8_t>(v >> 16);
    p[3] = static_cast<std::uint8_t>(v >> 24);
}

inline void put_u32(std::vector<std::uint8_t>& out, std::uint32_t v) {
    const std::size_t at = out.size();
    out.resize(at + 4);
    store_u32(out.data() + at, v);
}

inline void store_u64(std::uint8_t* p, std::uint64_t v) {
    store_u32(p, static_cast<std::uint32_t>(v));
    store_u32(p + 4, static_cast<std::uint32_t>(v >> 32));
}

inline void put_u64(std::vector<std::uint8_t>& out, std::uint64_t v) {
    const std::size_t at = out.size();
    out.resize(at + 8);
    store_u64(out.data() + at, v);
}

// Appends the u32 byte length and the bytes. A string of 2^32 bytes or more is refused with a `Protocol`
// error and nothing is appended.
inline void put_string(std::vector<std::uint8_t>& out, std::string_view text) {
    if (text.size() > std::numeric_limits<std::uint32_t>::max()) {
        throw DbError::protocol(fmt::format("string length {} exceeds the u32 length prefix", text.size()));
    }
    const std::size_t at = out.size();
    out.resize(at + 4 + text.size());
    store_u32(out.data() + at, static_cast<std::uint32_t>(text.size()));
    if (!text.empty()) std::memcpy(out.data() + at + 4, text.data(), text.size());
}

}  // namespace korvel::protocol::wire
