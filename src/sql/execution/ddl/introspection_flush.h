#pragma once
// FLUSH and FLUSH TABLE: buffered rows into segments on the request's thread. Any thread.

#include <optional>
#include <string>

#include "sql/execution/services/query_result.h"

namespace korvel::sql::execution::engine {
class EngineServices;
}  // namespace korvel::sql::execution::engine

namespace korvel::sql::execution::ddl::introspection {

// `Engine::flush_table_buffers` of the table (INFO "FLUSH TABLE executed", `db`, `table`), or
// `Engine::flush_all_tables` without one (INFO "FLUSH TABLES executed"). A name that is no table flushes
// nothing and succeeds; the engine's error is passed on with nothing logged. Row count 0.
engine::QueryResult flush_table(engine::EngineServices& engine, const std::string& database,
                                const std::optional<std::string>& table);

}  // namespace korvel::sql::execution::ddl::introspection
