#pragma once
// The answers of the statements that describe the catalog (SHOW DATABASES, SHOW TABLES, DESCRIBE, SHOW
// INDEX, SHOW STATS, SHOW ENGINES, SHOW CREATE TABLE): one batch each, read under the catalogs read lock,
// nothing changed. Free functions; any thread.

#include <string>
#include <string_view>

#include "sql/execution/services/query_result.h"
#include "types/column_def.h"

namespace korvel::sql::execution::engine {
class EngineServices;
}  // namespace korvel::sql::execution::engine

namespace korvel::storage::catalog::schema {
struct TableMeta;
}  // namespace korvel::storage::catalog::schema

namespace korvel::sql::execution::ddl::introspection {

// The type as DESCRIBE and SHOW CREATE TABLE write it: "DECIMAL(p,s)" or "DECIMAL(p)" for a positive
// precision, else the upper-case type name.
std::string column_type_text(const types::ColumnDef& column);

// "database": every database whose name does not begin with ".".
engine::QueryResult show_databases(engine::EngineServices& engine);
// "table_name". `Sql` "database '{}' does not exist".
engine::QueryResult show_tables(engine::EngineServices& engine, const std::string& database);
// "column_name", "data_type", "nullable". `Sql` "database '{}' does not exist", "table '{}.{}' does not
// exist" (also for SHOW INDEX and SHOW CREATE TABLE).
engine::QueryResult describe_table(engine::EngineServices& engine, const std::string& database,
                                   const std::string& table);
// Clustering key, unique and secondary indexes, one row per column.
engine::QueryResult show_index(engine::EngineServices& engine, const std::string& database,
                               const std::string& table);
// The current database's tables with their row counts; no rows, no error, for a missing database.
engine::QueryResult show_stats(engine::EngineServices& engine, const std::string& database);
engine::QueryResult show_engines();
// "Table", "Create Table": the statement rebuilt from the table's record, with one CREATE INDEX per
// secondary index.
engine::QueryResult show_create_table(engine::EngineServices& engine, const std::string& database,
                                      const std::string& table);
// The "Create Table" text of a record, named `table` (never qualified).
std::string create_table_text(const storage::catalog::schema::TableMeta& meta, std::string_view table);

// The account statements' answers (SHOW USERS, SHOW ROLES, SHOW GRANTS, ALTER USER) are in
// introspection_accounts.h.

}  // namespace korvel::sql::execution::ddl::introspection
