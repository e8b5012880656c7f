#include "common/siphash.h"

#include <numeric>
#include <vector>

#include <gtest/gtest.h>

namespace korvel::common::siphash {
namespace {

std::vector<std::uint8_t> counting(std::size_t n) {
    std::vector<std::uint8_t> m(n);
    std::iota(m.begin(), m.end(), std::uint8_t{0});
    return m;
}

// The rounds and the finalisation shared by both variants, checked against the published SipHash-2-4
// vectors (key 00 01 .. 0f, message 00 01 .. n-1).
TEST(SipHash, MatchesReferenceVectorsOfTwoFour) {
    const std::uint64_t k0 = 0x0706050403020100ull, k1 = 0x0f0e0d0c0b0a0908ull;
    struct Case {
        std::size_t len;
        std::uint64_t want;
    };
    const Case cases[] = {{0, 0x726fdb47dd0e0e31ull},
                          {1, 0x74f839c593dc67fdull},
                          {15, 0xa129ca6149be45e5ull},
                          {63, 0x958a324ceb064572ull}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.len);
        SipHasher24 h(k0, k1);
        h.write(counting(c.len));
        EXPECT_EQ(h.finish(), c.want);
    }
}

// SipHash-1-3 with the all-zero key, as bloom keys are hashed; values from an independent implementation.
TEST(SipHash, MatchesZeroKeyVectorsOfOneThree) {
    struct Case {
        std::size_t len;
        std::uint64_t want;
    };
    const Case cases[] = {
        {1, 0x68a914128e01e473ull},  {7, 0x2f098ab0c751325aull},  {8, 0xead411e67ebe2eeaull},
        {9, 0x75927f9d95124362ull},  {15, 0xf30eb725bb91c9eaull}, {16, 0x8972188433a5c5b7ull},
        {17, 0x4883c49a2c009c1dull}, {31, 0x169739443111d49bull}, {63, 0x385d3e39e5f37359ull}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.len);
        EXPECT_EQ(siphash13(counting(c.len)), c.want);
    }
}

TEST(SipHash, PiecewiseWritesEqualOneWrite) {
    const auto m = counting(63);
    const std::uint64_t whole = siphash13(m);
    for (std::size_t split : {0u, 1u, 3u, 8u, 13u, 62u, 63u}) {
        SCOPED_TRACE(split);
        SipHasher13 h;
        h.write(m.data(), split);
        for (std::size_t i = split; i < m.size(); ++i) h.write_u8(m[i]);
        EXPECT_EQ(h.finish(), whole);
    }
}

// The one-word form is the general function over the word's little-endian bytes.
TEST(SipHash, OneWordFormEqualsTheByteForm) {
    for (const std::uint64_t v : {std::uint64_t{0}, std::uint64_t{0x0706050403020100ull}, ~std::uint64_t{0}}) {
        std::uint8_t b[8];
        for (int i = 0; i < 8; ++i) b[i] = static_cast<std::uint8_t>(v >> (8 * i));
        EXPECT_EQ(siphash13_u64(v, 3, 5), siphash13(b, 8, 3, 5));
    }
}

}  // namespace
}  // namespace korvel::common::siphash
