#include "common/siphash.h"

#include <bit>
#include <cstring>

namespace korvel::common::siphash {

namespace {

std::uint64_t sip_load_le64(const std::uint8_t* p) {
    std::uint64_t w;
    std::memcpy(&w, p, 8);
    if constexpr (std::endian::native == std::endian::big) w = __builtin_bswap64(w);
    return w;
}

// The last n % 8 bytes of [p, p + n) as a little-endian word.
std::uint64_t sip_tail(const std::uint8_t* p, std::size_t n) {
    const std::size_t r = n & 7;
    if (r == 0) return 0;
    if (n >= 8) return sip_load_le64(p + n - 8) >> (8 * (8 - r));
    std::uint64_t t = 0;
    for (std::size_t i = 0; i < r; ++i) t |= static_cast<std::uint64_t>(p[i]) << (8 * i);
    return t;
}

}  // namespace

// One pass of word loads without the streaming state: whole values hashed at once are the common case.
std::uint64_t siphash13(const void* data, std::size_t n, std::uint64_t k0, std::uint64_t k1) {
    const auto* p = static_cast<const std::uint8_t*>(data);
    std::uint64_t v0 = k0 ^ 0x736f6d6570736575ull;
    std::uint64_t v1 = k1 ^ 0x646f72616e646f6dull;
    std::uint64_t v2 = k0 ^ 0x6c7967656e657261ull;
    std::uint64_t v3 = k1 ^ 0x7465646279746573ull;
    const std::size_t words = n / 8;
    for (std::size_t i = 0; i < words; ++i) {
        const std::uint64_t m = sip_load_le64(p + 8 * i);
        v3 ^= m;
        sip_round(v0, v1, v2, v3);
        v0 ^= m;
    }
    const std::uint64_t b = (static_cast<std::uint64_t>(n & 0xff) << 56) | sip_tail(p, n);
    v3 ^= b;
    sip_round(v0, v1, v2, v3);
    v0 ^= b;
    v2 ^= 0xff;
    sip_round(v0, v1, v2, v3);
    sip_round(v0, v1, v2, v3);
    sip_round(v0, v1, v2, v3);
    return v0 ^ v1 ^ v2 ^ v3;
}

std::uint64_t siphash13(std::span<const std::uint8_t> bytes, std::uint64_t k0, std::uint64_t k1) {
    return siphash13(bytes.data(), bytes.size(), k0, k1);
}

}  // namespace korvel::common::siphash
