#pragma once
// Whether the rows a table holds already share a key of a unique index about to be made: the key check
// of the insert path only tests new rows against the stored ones, so a key repeated among the stored rows
// themselves is found here, before the index is recorded.

#include <cstddef>
#include <span>
#include <string_view>

#include "types/column_def.h"

namespace korvel::sql::execution::engine {
class EngineServices;
}  // namespace korvel::sql::execution::engine

namespace korvel::sql::execution::ddl::table {

// Reads the key columns (at `positions` of the table's `columns`) of every live row of the table's segments
// and memtables; `Sql` "duplicate unique key '{}' for table '{}': ({})" at the first key a row repeats
// (keys with a NULL never conflict, nor a NaN, as SQL compares them). Writes nothing.
void check_stored_keys_distinct(engine::EngineServices& engine, std::string_view database,
                                std::string_view table, std::span<const types::ColumnDef> columns,
                                std::span<const std::size_t> positions, std::string_view index);

}  // namespace korvel::sql::execution::ddl::table
