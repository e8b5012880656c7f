#pragma once
// The one per-process key of every in-memory hash over table data (group keys, DISTINCT sets, join keys,
// the reader cache, the hot store), drawn once from the system's random source, so that no client can
// choose values that collide. Never persisted: nothing on disk may depend on it. Any thread.

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace korvel::common {

struct HashSeed {
    std::uint64_t k0 = 0;
    std::uint64_t k1 = 0;
    std::uint64_t k2 = 0;
    std::uint64_t k3 = 0;
};

// Made on first use (also during another file's static initialisation) and the same ever after.
const HashSeed& process_hash_seed();

// SipHash-1-3 of the bytes under the process seed: the hash of every map keyed by byte strings of table data.
std::uint64_t seeded_bytes_hash(const void* data, std::size_t n);

// An integer's hash under the process seed: one multiply-shift, its high bits (maps probe by the low bits).
inline std::uint64_t seeded_int_hash(std::uint64_t v) {
    const HashSeed& s = process_hash_seed();
    return ((v ^ s.k3) * (s.k2 | 1)) >> 32;
}

// For hash containers of `std::string` or `std::string_view` keys (heterogeneous lookup).
struct SeededTextHash {
    using is_transparent = void;
    std::size_t operator()(std::string_view s) const noexcept {
        return static_cast<std::size_t>(seeded_bytes_hash(s.data(), s.size()));
    }
};

}  // namespace korvel::common
