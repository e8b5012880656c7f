/*
 * Puts the limit into the error text and returns the error instead of throwing it, so raising it
 * is left to the caller.
 */
#include "sql/execution/base/group_limit.h"

#include <fmt/format.h>

namespace korvel::sql::execution::operators::aggregate {

DbError group_limit_error(std::uint64_t limit) {
    return DbError::sql(
        fmt::format("aggregate group count exceeds limit {}; consider refining GROUP BY to reduce cardinality", limit));
}

}  // namespace korvel::sql::execution::operators::aggregate
