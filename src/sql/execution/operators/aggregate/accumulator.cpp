#include "sql/execution/operators/aggregate/accumulator.h"

#include "common/hash_seed.h"
#include "common/siphash.h"

namespace korvel::sql::execution::operators::aggregate {

std::size_t ByteStringHash::operator()(std::span<const std::uint8_t> bytes) const noexcept {
    const common::HashSeed& seed = common::process_hash_seed();
    return static_cast<std::size_t>(common::siphash::siphash13(bytes.data(), bytes.size(), seed.k0, seed.k1));
}

}  // namespace korvel::sql::execution::operators::aggregate
