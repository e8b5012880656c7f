#pragma once
// DROP TABLE: under the catalog write lock and every mutation lock of the table, the table's directory
// moves into `<db>/.korvel-drop-tombstones/<table>` and the catalog file is saved without the table (the
// commit point); the moved directory is deleted once every lock is let go. A crash in between is settled
// at the next start. Free functions on the statement's thread.

#include <string>
#include <string_view>

#include "sql/execution/services/query_result.h"

namespace korvel::sql::execution::engine {
class EngineServices;
}  // namespace korvel::sql::execution::engine

namespace korvel::sql::execution::ddl::table {

// Crash points, in the order the drop reaches them.
inline constexpr std::string_view kDropTableStaged = "drop_table.staged";
inline constexpr std::string_view kDropTableCommitted = "drop_table.committed";
inline constexpr std::string_view kDropTableCleared = "drop_table.cleared";

// `Sql` "database '{}' does not exist" (also with IF EXISTS), "table '{}.{}' does not exist" (without IF
// EXISTS, when no leftover drop entry of the name was there to delete); the refusal of a table an open
// transaction still names; the lock loop's, the drain's, the staging's and the catalog save's errors with
// the table left in place. After the commit: `Storage` "table '{}.{}' was removed from the catalog, but
// physical data cleanup failed for '{}': {}; cleanup will be retried when the engine restarts".
engine::QueryResult drop_table(engine::EngineServices& engine, const std::string& database,
                               const std::string& table, bool if_exists);

}  // namespace korvel::sql::execution::ddl::table
