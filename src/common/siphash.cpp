#include "common/siphash.h"

#include <bit>
#include <cstring>

#include "base/little_endian.h"

namespace korvel::common::siphash {

namespace {

// The last n % 8 bytes of [p, p + n) as a little-endian word.
std::uint64_t sip_tail(const std::uint8_t* p, std::size_t n) {
    const std::size_t r = n & 7;
    if (r == 0) return 0;
    if (n >= 8) return base::load_u64(p + n - 8) >> (8 * (8 - r));
    return base::load_le(p, r);
}

}  // namespace

// One pass of word loads without the streaming state: whole values hashed at once are the common case.
std::uint64_t siphash13(const void* data, std::size_t n, std::uint64_t k0, std::uint64_t k1) {
    const auto* p = static_cast<const std::uint8_t*>(data);
    Sip13Words s(k0, k1);
    const std::size_t words = n / 8;
    for (std::size_t i = 0; i < words; ++i) s.absorb(base::load_u64(p + 8 * i));
    return s.finish((static_cast<std::uint64_t>(n & 0xff) << 56) | sip_tail(p, n));
}

std::uint64_t siphash13(std::span<const std::uint8_t> bytes, std::uint64_t k0, std::uint64_t k1) {
    return siphash13(bytes.data(), bytes.size(), k0, k1);
}

}  // namespace korvel::common::siphash
