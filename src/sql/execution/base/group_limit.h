#pragma once
// The error of an aggregation that would hold more groups than `max_aggregate_groups`, the same text on
// the general path, the fast path and the spill merge.

#include <cstdint>

#include "base/error.h"

namespace korvel::sql::execution::operators::aggregate {

// `Sql` "aggregate group count exceeds limit {}; consider refining GROUP BY to reduce cardinality".
DbError group_limit_error(std::uint64_t limit);

}  // namespace korvel::sql::execution::operators::aggregate
