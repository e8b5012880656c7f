#pragma once
// SHOW UNIQUE INDEX STATUS: whether each unique index of a table still fits the table's columns and whether
// it has persisted key files. Free function; any thread.

#include <string>

#include "sql/execution/services/query_result.h"

namespace korvel::sql::execution::engine {
class EngineServices;
}  // namespace korvel::sql::execution::engine

namespace korvel::sql::execution::ddl::table {

// "table", "index_name", "columns", "status", "message": one row per unique index in the table's order.
// An index whose check fails is "INVALID" with the error's display text; the others are "READY" with
// "persisted keys={n}" or "not persisted; run REBUILD UNIQUE INDEX". `Sql` "database '{}' does not
// exist", "table '{}.{}' does not exist". The catalogs lock is held only while the record is copied.
engine::QueryResult show_unique_index_status(engine::EngineServices& engine, const std::string& database,
                                             const std::string& table);

}  // namespace korvel::sql::execution::ddl::table
