#pragma once
// Little-endian fields and the checksum shared by the delete, statement and replace journals.

#include <algorithm>
#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

#include "base/little_endian.h"
#include "storage/codec/crc32.h"

namespace korvel::storage::segment::journal_bytes {

// The IEEE CRC-32 every journal ends with.
inline std::uint32_t crc32_ieee(std::span<const std::uint8_t> bytes) {
    return codec::crc32(bytes);
}

inline void put_u32(std::vector<std::uint8_t>& out, std::uint32_t v) {
    base::append_u32(out, v);
}
inline void put_u64(std::vector<std::uint8_t>& out, std::uint64_t v) {
    base::append_u64(out, v);
}

inline void put_bytes(std::vector<std::uint8_t>& out, std::span<const std::uint8_t> b) {
    out.insert(out.end(), b.begin(), b.end());
}

inline void put_text(std::vector<std::uint8_t>& out, std::string_view s) {
    out.insert(out.end(), s.begin(), s.end());
}

// The caller has checked that `at` and the field's width lie inside `b`.
inline std::uint32_t get_u32(std::span<const std::uint8_t> b, std::size_t at) {
    return base::load_u32(b.subspan(at, 4).data());
}
inline std::uint64_t get_u64(std::span<const std::uint8_t> b, std::size_t at) {
    return base::load_u64(b.subspan(at, 8).data());
}

inline bool has_prefix(std::span<const std::uint8_t> b, std::string_view prefix) {
    return b.size() >= prefix.size() &&
           std::equal(prefix.begin(), prefix.end(), b.begin(),
                      [](char c, std::uint8_t x) { return static_cast<std::uint8_t>(c) == x; });
}

}  // namespace korvel::storage::segment::journal_bytes
