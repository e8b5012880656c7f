#include "sql/execution/join/join_hashtable_key.h"

#include "types/scalar_value.h"

namespace korvel::sql::execution::join_hashtable {

eval::ScalarKey key_at(const types::ColumnArray& column, std::size_t row) {
    return eval::key_from_scalar(column.scalar(row));
}

}  // namespace korvel::sql::execution::join_hashtable
