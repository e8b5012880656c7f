#pragma once
// SHOW PARTITIONS: per partitioned table of a database, each partition key that holds rows with its rows
// (live rows of sealed segments, rows of the active segment and of memtables) and its segments (sealed
// files, plus one for an active segment), keys in byte order. A best-effort picture: the three sources are
// read one after another without a common lock. Nothing is changed; any thread.

#include <optional>
#include <string>

#include "sql/execution/services/query_result.h"

namespace korvel::sql::execution::engine {
class EngineServices;
}  // namespace korvel::sql::execution::engine

namespace korvel::sql::execution::ddl::introspection {

// "Table", "Partition", "Rows", "Segments". With `table`, only that table, and no rows when it is missing
// or not partitioned. `Sql` "database '{}' does not exist"; a failed segment listing is returned. A footer
// that cannot be read logs WARN "SHOW PARTITIONS cannot read segment footer" and counts a segment without
// rows.
engine::QueryResult show_partitions(engine::EngineServices& engine, const std::string& database,
                                    const std::optional<std::string>& table);

}  // namespace korvel::sql::execution::ddl::introspection
