// The little-endian loads and stores every stored file and wire payload goes through.

#include "base/little_endian.h"

#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <vector>

namespace korvel::base {
namespace {

// Each width at every offset of a word: the bytes are the value's, low byte first, and read back the same.
TEST(LittleEndian, RoundTripsEachWidthAtUnalignedOffsets) {
    struct Case {
        std::size_t width;
        std::uint64_t value;
    };
    // The bytes within a value all differ, so a swapped pair cannot go unnoticed. Width 3 has no
    // store function of its own here and takes the default branch with store_le.
    const std::vector<Case> cases = {
        {2, 0xA1B2},
        {4, 0xA1B2C3D4},
        {8, 0xA1B2C3D4E5F60718},
        {3, 0xA1B2C3},
    };
    for (const Case& c : cases) {
        // Starts 0 to 7 cover each position within an 8-byte word. The highest index touched is 7
        // + 8 = 15, well inside the 24 bytes.
        for (std::size_t at = 0; at < 8; ++at) {
            SCOPED_TRACE(testing::Message() << "width " << c.width << " at " << at);
            // Zeroed afresh in each round, because the check past the field expects an untouched
            // 0.
            std::array<std::uint8_t, 24> buf{};
            switch (c.width) {
                case 2:
                    store_u16(buf.data() + at, static_cast<std::uint16_t>(c.value));
                    break;
                case 4:
                    store_u32(buf.data() + at, static_cast<std::uint32_t>(c.value));
                    break;
                case 8:
                    store_u64(buf.data() + at, c.value);
                    break;
                default:
                    store_le(buf.data() + at, c.value, c.width);
                    break;
            }
            // The expected byte comes from shifting the value, which does not depend on the host's
            // byte order: byte 1 of 0xA1B2C3 is 0xB2.
            for (std::size_t i = 0; i < c.width; ++i) {
                EXPECT_EQ(buf[at + i], static_cast<std::uint8_t>(c.value >> (8 * i))) << "byte " << i;
            }
            EXPECT_EQ(buf[at + c.width], 0) << "nothing past the field";
            // The general load runs for the fixed widths too, so it has to agree with what their
            // own stores wrote.
            EXPECT_EQ(load_le(buf.data() + at, c.width), c.value);
            if (c.width == 2) {
                EXPECT_EQ(load_u16(buf.data() + at), c.value);
            }
            if (c.width == 4) {
                EXPECT_EQ(load_u32(buf.data() + at), c.value);
            }
            if (c.width == 8) {
                EXPECT_EQ(load_u64(buf.data() + at), c.value);
            }
        }
    }
}

TEST(LittleEndian, AppendsLowByteFirst) {
    // The byte already present shows that the appends go behind existing content. With 2, 4 and 8
    // bytes added, the result has 15.
    std::vector<std::uint8_t> out = {0xEE};
    append_u16(out, 0x0102);
    append_u32(out, 0x03040506);
    append_u64(out, 0x0708090A0B0C0D0E);
    const std::vector<std::uint8_t> want = {0xEE, 0x02, 0x01, 0x06, 0x05, 0x04, 0x03, 0x0E,
                                            0x0D, 0x0C, 0x0B, 0x0A, 0x09, 0x08, 0x07};
    EXPECT_EQ(out, want);
}

}  // namespace
}  // namespace korvel::base
