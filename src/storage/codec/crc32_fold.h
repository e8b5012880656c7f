#pragma once
// CRC-32 (the checksum of `crc32.h`) with carry-less multiplication: long inputs are folded 64 bytes a
// step down to 16, which the table code then finishes with the short tail. Same values as the table code
// for every input; used by `crc32_update` on processors that have the instruction.

#include <cstdint>
#include <span>

namespace korvel::storage::codec {

// Whether `crc32_fold_update` may run here.
bool crc32_fold_available();
// crc32_update(crc, data) for inputs of at least 64 bytes; shorter ones are left to the caller.
std::uint32_t crc32_fold_update(std::uint32_t crc, std::span<const std::uint8_t> data);

}  // namespace korvel::storage::codec
