#pragma once
// Zig-zag and unsigned LEB128, shared by the integer payloads and the run scans.

#include <cstddef>
#include <cstdint>
#include <vector>

namespace korvel::storage::column_encoding {

inline std::uint64_t zigzag(std::int64_t d) {
    return (static_cast<std::uint64_t>(d) << 1) ^ static_cast<std::uint64_t>(d >> 63);
}
inline std::int64_t unzigzag(std::uint64_t u) { return static_cast<std::int64_t>((u >> 1) ^ (0 - (u & 1))); }

inline std::size_t varint_len(std::uint64_t v) {
    std::size_t n = 1;
    while (v >= 0x80) {
        v >>= 7;
        ++n;
    }
    return n;
}

inline void put_varint(std::vector<std::uint8_t>& out, std::uint64_t v) {
    while (v >= 0x80) {
        out.push_back(static_cast<std::uint8_t>(v) | 0x80);
        v >>= 7;
    }
    out.push_back(static_cast<std::uint8_t>(v));
}

// A read position over a payload; reads never pass `end`.
struct Cursor {
    const std::uint8_t* pos;
    const std::uint8_t* end;
    std::size_t remaining() const { return static_cast<std::size_t>(end - pos); }
};

std::uint64_t read_varint_slow(Cursor& c);

// Throws `Storage` "varint too long" (a tenth byte with its high bit set) or "varint read error: failed to
// fill whole buffer" (input ends; the cursor is then at the end).
inline std::uint64_t read_varint(Cursor& c) {
    if (c.pos < c.end && *c.pos < 0x80) return *c.pos++;
    return read_varint_slow(c);
}

}  // namespace korvel::storage::column_encoding
