#pragma once
// TRUNCATE TABLE: under the catalog write lock and every mutation lock of the table, the table's metadata
// is journalled in `<db>/.korvel-truncate-tombstones/<table>`, its directory moved there whole, the catalog
// saved with the table's counts zeroed (the commit point) and an empty directory put in its place; the old
// data is deleted once every lock is let go. A crash in between is settled at the next start. When the
// change-event hub has a subscriber, the rows removed are published as deletions once the save committed.
// Free functions on the statement's thread.

#include <string>
#include <string_view>

#include "sql/execution/services/query_result.h"

namespace korvel::sql::execution::engine {
class EngineServices;
}  // namespace korvel::sql::execution::engine

namespace korvel::sql::execution::ddl::table {

// Crash points, in the order the truncation reaches them.
inline constexpr std::string_view kTruncateJournaled = "truncate_table.journaled";
inline constexpr std::string_view kTruncateStaged = "truncate_table.staged";
inline constexpr std::string_view kTruncateCommitted = "truncate_table.committed";
inline constexpr std::string_view kTruncateActivated = "truncate_table.activated";
inline constexpr std::string_view kTruncateCleared = "truncate_table.cleared";

// `Storage` "table '{}.{}' has a pending TRUNCATE recovery at '{}'" before any lock and again under them
// (an entry an earlier statement is still deleting is waited for); `Sql` "database '{}'
// does not exist", "table '{}.{}' does not exist"; the refusal of a table an open transaction still names;
// the errors of the steps before the commit with the table as it was. After the commit: `Storage` "TRUNCATE
// TABLE '{}.{}' committed, but failed to activate the empty table directory '{}': {}; restart will retry
// recovery", `Internal` "no auto_increment counter for table {}.{}", `Storage` "TRUNCATE TABLE '{}.{}'
// committed, but cleanup of previous data at '{}' failed: {}; cleanup will be retried when the engine
// restarts".
engine::QueryResult truncate_table(engine::EngineServices& engine, const std::string& database,
                                   const std::string& table);

}  // namespace korvel::sql::execution::ddl::table
