#pragma once
// CREATE INDEX, DROP INDEX and REBUILD UNIQUE INDEX, and the index operations on a table's metadata that
// ALTER TABLE shares with them. Free functions; the statements take their own locks.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "sql/execution/services/query_result.h"
#include "storage/catalog/schema/table_meta.h"
#include "types/column_def.h"

namespace korvel::sql::execution::engine {
class EngineServices;
}  // namespace korvel::sql::execution::engine

namespace korvel::storage::index {
class IndexManager;
}  // namespace korvel::storage::index

namespace korvel::sql::execution::ddl::table {

// Crash points: the catalog no longer lists a dropped unique index and its files are still there.
inline constexpr std::string_view kDropIndexSaved = "drop_index.saved";
// A new unique key's check of the stored rows passed and the catalog does not list it yet.
inline constexpr std::string_view kUniqueKeyChecked = "unique_key.checked";

// The positions of `names` in `schema` (current or former names, ASCII case ignored), in the order of the
// names. `Sql` "index must contain at least one column", "index column '{}' not found", "duplicate index
// column '{}'".
std::vector<std::size_t> validate_index_columns(std::span<const types::ColumnDef> schema,
                                                std::span<const std::string> names);

// Whether a unique or a secondary index bears the name, ASCII case ignored.
bool has_index(const storage::catalog::schema::TableMeta& meta, std::string_view name);
// Appends a secondary index over columns found by their current names. `Sql` "index '{}' already exists",
// "index must contain at least one column", "index column '{}' not found", "duplicate index column '{}'".
void add_secondary_index(storage::catalog::schema::TableMeta& meta, std::string name,
                         std::vector<std::string> columns, storage::catalog::schema::SecondaryIndexType kind);
// The distinct column names of the secondary indexes of `kind`, in index order, each written as the first
// index that names it writes it.
std::vector<std::string> secondary_index_columns(const storage::catalog::schema::TableMeta& meta,
                                                 storage::catalog::schema::SecondaryIndexType kind);

// A new unique index's name: `validate_identifier`'s refusal, `Sql` "invalid index name '{}'" for one whose
// files would be the primary location's.
void validate_unique_index_name(std::string_view name);
// `Sql` "index '{}' already exists" when a unique index of `meta` would share the files of `name`.
void check_unique_index_name_free(const storage::catalog::schema::TableMeta& meta, std::string_view name);
// Whether two index names would share files (ASCII case ignored, or equal file stems).
bool share_index_files(std::string_view a, std::string_view b);

// A new unique key checks only committed rows: rows an open transaction wrote into the table would become
// visible unchecked at its COMMIT. `ResourceBusy` "table '{}.{}' is pinned by an open transaction; retry
// after it commits or rolls back" while a transaction holds rows of it.
void refuse_uncommitted_rows(engine::EngineServices& engine, const std::string& database, const std::string& table);
// Whether a unique index of the record bears a name whose files would be those of `name`.
bool names_unique_index_files(const storage::catalog::schema::TableMeta& meta, std::string_view name);
// Removes the files of a unique index the saved catalog no longer lists. The statement has taken effect,
// so a failure is only logged: stale files of the name go before a later index of that name is made.
void remove_dropped_index_files(engine::EngineServices& engine, std::string_view database,
                                std::string_view table, std::string_view name) noexcept;

engine::QueryResult create_index(engine::EngineServices& engine, const std::string& database,
                                 const std::string& table, const std::string& name,
                                 const std::vector<std::string>& columns, bool unique, bool if_not_exists,
                                 const std::optional<std::string>& kind);
engine::QueryResult drop_index(engine::EngineServices& engine, const std::string& database,
                               const std::string& table, const std::string& name, bool if_exists);
// The row count is the number of indexes rebuilt.
engine::QueryResult rebuild_unique_index(engine::EngineServices& engine, const std::string& database,
                                         const std::string& table, const std::optional<std::string>& name);

}  // namespace korvel::sql::execution::ddl::table
