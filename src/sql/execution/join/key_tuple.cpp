#include "sql/execution/join/key_tuple.h"

#include "common/hash_seed.h"
#include "common/siphash.h"

namespace korvel::sql::execution::join_hashtable {

std::size_t KeyTupleHash::operator()(const KeyTuple& t) const noexcept {
    // The per-value hashes are keyed already; a tuple of several hashes their sequence once more.
    if (t.size() == 1) return eval::ScalarKeyHash{}(t.front());
    const common::HashSeed& seed = common::process_hash_seed();
    common::siphash::SipHasher13 h(seed.k0, seed.k1);
    const eval::ScalarKeyHash one;
    h.write_u64(t.size());
    for (const eval::ScalarKey& k : t) h.write_u64(one(k));
    return static_cast<std::size_t>(h.finish());
}

}  // namespace korvel::sql::execution::join_hashtable
