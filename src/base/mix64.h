#pragma once

#include <cstdint>

namespace korvel::base {

// Spreads every input bit over the whole word (a 64-bit finaliser), for hash tables keyed by integers or by a
// first hash that may be weak in some bits.
constexpr std::uint64_t mix64(std::uint64_t x) {
    x ^= x >> 33;
    x *= 0xff51afd7ed558ccdull;
    x ^= x >> 33;
    x *= 0xc4ceb9fe1a85ec53ull;
    x ^= x >> 33;
    return x;
}

}  // namespace korvel::base
