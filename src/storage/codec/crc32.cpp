#include "storage/codec/crc32.h"

#include <limits>

#include <zlib.h>

#include "storage/codec/crc32_fold.h"

namespace korvel::storage::codec {

std::uint32_t crc32_update(std::uint32_t crc, std::span<const std::uint8_t> data) {
    // Carry-less folding where the processor has it: several times the table code's speed past a few lines.
    if (data.size() >= 256 && crc32_fold_available()) return crc32_fold_update(crc, data);
    uLong c = crc;
    const std::uint8_t* p = data.data();
    std::size_t left = data.size();
    // zlib takes a uInt length; longer inputs go in pieces.
    constexpr std::size_t kStep = std::numeric_limits<uInt>::max() / 2;
    while (left > 0) {
        const std::size_t n = left < kStep ? left : kStep;
        c = ::crc32(c, p, static_cast<uInt>(n));
        p += n;
        left -= n;
    }
    return static_cast<std::uint32_t>(c);
}

std::uint32_t crc32(std::span<const std::uint8_t> data) { return crc32_update(0, data); }

std::uint32_t crc32_concat(std::uint32_t crc_a, std::uint32_t crc_b, std::uint64_t len_b) {
    return static_cast<std::uint32_t>(::crc32_combine(crc_a, crc_b, static_cast<z_off_t>(len_b)));
}

}  // namespace korvel::storage::codec
