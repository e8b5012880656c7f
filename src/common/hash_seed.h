#pragma once
// The one per-process key of every in-memory hash over table data (group keys, DISTINCT sets, join keys,
// the reader cache, the hot store), drawn once from the system's random source, so that no client can
// choose values that collide. Never persisted: nothing on disk may depend on it. Any thread.

#include <cstdint>

namespace korvel::common {

struct HashSeed {
    std::uint64_t k0 = 0;
    std::uint64_t k1 = 0;
    std::uint64_t k2 = 0;
    std::uint64_t k3 = 0;
};

// Made on first use (also during another file's static initialisation) and the same ever after.
const HashSeed& process_hash_seed();

}  // namespace korvel::common
