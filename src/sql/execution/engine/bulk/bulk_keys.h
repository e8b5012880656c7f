#pragma once
// The key checks of the direct writes: primary-key and unique-key violations of a batch of new rows, within
// the batch and against what the table holds, before anything is written. Any thread; the caller
// serialises constraint-checked writes of one table.

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "storage/catalog/schema/table_meta.h"
#include "storage/index/unique_key.h"
#include "types/column_array.h"

namespace korvel::storage::index {
class IndexManager;
}  // namespace korvel::storage::index

namespace korvel::sql::execution::engine::bulk {

// How a duplicate unique key is told: the bulk payload names the index and the table, an INSERT batch
// also the key's values.
enum class UniqueKeyText { Plain, WithValues };

// The new rows' column at a position of the table's column list.
using KeyColumnSource = std::function<const types::ColumnArray&(std::size_t position)>;

struct BulkKeys {
    std::vector<storage::index::KeyTuple> primary_keys;  // one per new row when the table has a primary key
    std::vector<std::string> unique_indexes;             // to refresh after the write, in the table's order
};

// Stand-in until the write foundations' constraint checks: primary-key columns must not be NULL ("primary
// key column '{}' cannot be NULL"); no key may repeat within the rows or match a live row of the table
// ("duplicate primary key for table '{}'", "duplicate unique key '{}' for table '{}'" and, with values,
// ": ({})"). The table's rows are asked of its index; an index that cannot answer (invalid, missing) is
// replaced by a read of the key columns of every segment. Unique-index columns are found by name or former
// name ("unique index column '{}' not found").
BulkKeys validate_bulk_keys(storage::index::IndexManager& indexes, std::string_view database,
                            const storage::catalog::schema::TableMeta& meta, std::uint64_t rows,
                            const KeyColumnSource& column, UniqueKeyText text);

// Whether the table has a primary-key column or a unique index: the writes that need the checks above.
bool has_keys(const storage::catalog::schema::TableMeta& meta);

}  // namespace korvel::sql::execution::engine::bulk
