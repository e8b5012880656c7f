#pragma once
// The key of one row of a join column, in the form every hash join and key set compares.

#include <cstddef>

#include "sql/execution/eval/scalar_key.h"
#include "types/column_array.h"

namespace korvel::sql::execution::join_hashtable {

// Views are followed; the row must lie inside the column.
eval::ScalarKey key_at(const types::ColumnArray& column, std::size_t row);

}  // namespace korvel::sql::execution::join_hashtable
