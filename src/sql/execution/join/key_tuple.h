#pragma once
// The key of several join columns at once, one `ScalarKey` per key column in key order, and its hash:
// keyed by the process seed, since the keys are table values a client chooses. Plain value; any thread.

#include <cstddef>
#include <vector>

#include "sql/execution/eval/scalar_key.h"

namespace korvel::sql::execution::join_hashtable {

using KeyTuple = std::vector<eval::ScalarKey>;

struct KeyTupleHash {
    std::size_t operator()(const KeyTuple& t) const noexcept;
};

}  // namespace korvel::sql::execution::join_hashtable
