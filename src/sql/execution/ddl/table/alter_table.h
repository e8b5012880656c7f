#pragma once
// ALTER TABLE's operations on one table's metadata, run in statement order on a copy that the single
// catalog save installs: a statement that fails changes nothing, and what the operations do beside the
// record (counters, the memtable store's column list, index files, the segment manager's compression
// level) follows the save. Free functions; each takes the locks its road needs.

#include <string>
#include <string_view>
#include <vector>

#include "sql/execution/services/query_result.h"
#include "sql/parser/statement.h"

namespace korvel::sql::execution::engine {
class EngineServices;
}  // namespace korvel::sql::execution::engine

namespace korvel::sql::execution::ddl::table {

// Crash point: the altered record saved and installed, the index files it no longer lists still there.
inline constexpr std::string_view kAlterTableSaved = "alter_table.saved";

// The operations under the catalogs write lock; `column_layout` also gives the memtable store the new
// column list (the caller holds the table's mutation locks).
engine::QueryResult alter_table(engine::EngineServices& engine, const std::string& database,
                                const std::string& table,
                                const std::vector<parser::AlterTableOperation>& operations,
                                bool column_layout);

// ADD or DROP COLUMN: under the table's mutation and partition locks, refused while a transaction holds
// rows or plans of the table, the table flushed and its hot-store data dropped, then `alter_table`.
engine::QueryResult alter_column_layout(engine::EngineServices& engine, const std::string& database,
                                        const std::string& table,
                                        const std::vector<parser::AlterTableOperation>& operations);

// The ALTER TABLE entry. RENAME TO, DROP and TRUNCATE PARTITION and SET HOT must be the only operation of
// their statement (`Sql` "RENAME TABLE, DROP PARTITION, TRUNCATE PARTITION, and SET HOT must be executed as
// a single ALTER operation" otherwise) and go to their own executors; a statement with ADD or DROP COLUMN
// takes the column-layout road; any other runs `alter_table`.
engine::QueryResult alter_table_fs(engine::EngineServices& engine, const std::string& database,
                                   const parser::Statement::AlterTable& stmt);

}  // namespace korvel::sql::execution::ddl::table
