/*
 * Draws 32 random bytes once per process; the first two words key the byte-string hash here, the
 * last two the integer hash in the header.
 */
#include "common/hash_seed.h"

#include <array>
#include <cstring>

#include "common/siphash.h"
#include "platform/random.h"

namespace korvel::common {

const HashSeed& process_hash_seed() {
    // Initialising a function-local static runs the lambda once; threads arriving meanwhile wait
    // for the finished seed.
    static const HashSeed seed = [] {
        std::array<std::uint8_t, 32> raw{};
        platform::random_bytes(raw);
        HashSeed s;
        std::memcpy(&s.k0, raw.data(), 8);
        std::memcpy(&s.k1, raw.data() + 8, 8);
        std::memcpy(&s.k2, raw.data() + 16, 8);
        std::memcpy(&s.k3, raw.data() + 24, 8);
        return s;
    }();
    return seed;
}

std::uint64_t seeded_bytes_hash(const void* data, std::size_t n) {
    const HashSeed& seed = process_hash_seed();
    return siphash::siphash13(data, n, seed.k0, seed.k1);
}

}  // namespace korvel::common
