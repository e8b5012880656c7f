#pragma once
// CRC-32 of IEEE 802.3 (reflected, initial value and final XOR all ones): the checksum of every stored
// chunk, footer, sidecar record and journal.

#include <cstdint>
#include <span>

namespace korvel::storage::codec {

std::uint32_t crc32(std::span<const std::uint8_t> data);
// Continues a checksum: crc32_update(crc32(a), b) == crc32(a followed by b); crc32_update(0, x) == crc32(x).
std::uint32_t crc32_update(std::uint32_t crc, std::span<const std::uint8_t> data);
// The checksum of a followed by b from crc32(a), crc32(b) and b's length, without reading either.
std::uint32_t crc32_concat(std::uint32_t crc_a, std::uint32_t crc_b, std::uint64_t len_b);

}  // namespace korvel::storage::codec
