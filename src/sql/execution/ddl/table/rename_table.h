#pragma once
// ALTER TABLE ... RENAME TO and ALTER TABLE ... SET HOT, each the only operation of its statement. RENAME
// records the new name in `<db>/.korvel-rename-tombstones/<old>` before the directory moves and saves the
// catalog under the new name (the commit point) under the catalog write lock and the table's mutation
// locks; the next start finishes or undoes a rename a crash interrupted. SET HOT flushes the table and
// stores the clause. Free functions on the statement's thread.

#include <string>
#include <string_view>

#include "sql/execution/services/query_result.h"
#include "sql/parser/statement.h"

namespace korvel::sql::execution::engine {
class EngineServices;
}  // namespace korvel::sql::execution::engine

namespace korvel::sql::execution::ddl::table {

// Crash points of RENAME TO, in the order it reaches them.
inline constexpr std::string_view kRenameJournaled = "rename_table.journaled";
inline constexpr std::string_view kRenameMoved = "rename_table.moved";
inline constexpr std::string_view kRenameCommitted = "rename_table.committed";

// `Storage` "table '{}.{}' has a pending rename recovery at '{}'" before any lock and again under them
// (an entry an earlier statement is still deleting is waited for); `Sql` "database '{}' does
// not exist", "table '{}.{}' does not exist", "table '{}.{}' already exists" (the new name); `Storage`
// "cannot rename table '{}.{}': destination directory '{}' already exists"; the refusal of a table an
// open transaction still names; a failed catalog save with the table back under its old name, or
// `Storage` "failed to persist rename of table '{}.{}': {}; additionally failed to restore directory '{}':
// {}" when its directory could not move back.
engine::QueryResult rename_table(engine::EngineServices& engine, const std::string& database,
                                 const std::string& table, const std::string& new_name);

// The clause checked against the table's columns (`validate_hot_clause`), the table's memtables and
// active segments written out, the clause stored and saved, the resident store dropped. A failed save
// leaves the record as it was.
engine::QueryResult set_hot(engine::EngineServices& engine, const std::string& database,
                            const std::string& table, const parser::HotDef& hot);

}  // namespace korvel::sql::execution::ddl::table
