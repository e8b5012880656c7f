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
#include "base/little_endian.h"

namespace korvel::protocol::wire {

// The wire's integers are the base little-endian helpers under the names the codec uses.
using base::load_le;
using base::load_u32;
using base::store_u32;
using base::store_u64;

inline void put_u32(std::vector<std::uint8_t>& out, std::uint32_t v) {
    base::append_u32(out, v);
}
inline void put_u64(std::vector<std::uint8_t>& out, std::uint64_t v) {
    base::append_u64(out, v);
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
