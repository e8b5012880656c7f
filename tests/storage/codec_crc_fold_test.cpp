// The folded CRC-32 against the table code it stands in for: every length class, start alignment and
// running value must give the same checksum.

#include <gtest/gtest.h>
#include <zlib.h>

#include <cstdint>
#include <random>
#include <string_view>
#include <vector>

#include "storage/codec/crc32.h"
#include "storage/codec/crc32_fold.h"

namespace korvel::storage::codec {
namespace {

std::uint32_t crc_fold_reference(std::uint32_t crc, const std::uint8_t* p, std::size_t n) {
    return static_cast<std::uint32_t>(::crc32(crc, p, static_cast<uInt>(n)));
}

TEST(CrcFold, SameChecksumsAsTheTableCode) {
    std::mt19937 gen(7);
    std::vector<std::uint8_t> bytes((1 << 20) + 64);
    for (auto& b : bytes) b = static_cast<std::uint8_t>(gen());
    // Lengths around the lane sizes and the switch-over, a long one; starts off every alignment.
    const std::size_t lengths[] = {0, 1, 15, 63, 64, 65, 79, 80, 127, 128, 255, 256, 257, 1000, 4109, 1 << 20};
    const std::uint32_t running[] = {0, 0xFFFFFFFFu, 0x8F3A2C71u};
    for (std::size_t n : lengths) {
        for (std::size_t start : {0, 1, 7, 13}) {
            const std::uint8_t* p = bytes.data() + start;
            for (std::uint32_t crc : running) {
                const std::uint32_t want = crc_fold_reference(crc, p, n);
                EXPECT_EQ(crc32_update(crc, {p, n}), want) << n << " at " << start << " from " << crc;
                if (n >= 64 && crc32_fold_available()) {
                    EXPECT_EQ(crc32_fold_update(crc, {p, n}), want) << n << " at " << start << " from " << crc;
                }
            }
        }
    }
    // Bytes that cancel out in a lane (all zero, all ones) still count.
    for (std::uint8_t fill : {std::uint8_t{0}, std::uint8_t{0xFF}}) {
        const std::vector<std::uint8_t> same(4096 + 5, fill);
        EXPECT_EQ(crc32(same), crc_fold_reference(0, same.data(), same.size())) << int{fill};
    }
    // Split anywhere, continued: the same as one call.
    const std::span<const std::uint8_t> all(bytes.data(), 10000);
    EXPECT_EQ(crc32_update(crc32(all.first(3333)), all.subspan(3333)), crc32(all));
    constexpr std::string_view check = "123456789";
    EXPECT_EQ(crc32({reinterpret_cast<const std::uint8_t*>(check.data()), check.size()}), 0xCBF43926u);
}

}  // namespace
}  // namespace korvel::storage::codec
