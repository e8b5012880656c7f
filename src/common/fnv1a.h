#pragma once
// FNV-1a, 64-bit, with the published offset basis and prime. Used where a stable, cheap hash of a short
// text picks a slot that must be the same in every process (the flush-epoch persist stripes).

#include <cstdint>
#include <string_view>

namespace korvel::common::fnv1a {

inline constexpr std::uint64_t kOffsetBasis64 = 0xcbf29ce484222325ull;
inline constexpr std::uint64_t kPrime64 = 0x100000001b3ull;

constexpr std::uint64_t hash64(std::string_view bytes) {
    std::uint64_t h = kOffsetBasis64;
    for (char c : bytes) {
        h ^= static_cast<std::uint8_t>(c);
        h *= kPrime64;
    }
    return h;
}

}  // namespace korvel::common::fnv1a
