#pragma once
// ANALYZE TABLE: the table's buffered rows flushed, one statistics pass over its live rows (per column and
// per multi-column key), and the result stored whole in the table's catalog record and saved. Runs on the
// request's thread; the catalogs lock is never held while the segments are read.

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "sql/execution/services/maintenance_callbacks.h"
#include "storage/catalog/schema/table_meta.h"

namespace korvel::sql::execution::engine {
class EngineServices;
}  // namespace korvel::sql::execution::engine

namespace korvel::sql::execution::ddl::introspection {

using AnalyzeClock = std::function<std::chrono::system_clock::time_point()>;

// The multi-column keys ANALYZE counts together: the primary key, the unique indexes (both unique) and
// the clustering key, each of at least two columns, repeats (ASCII case ignored) and unresolvable ones
// dropped, at most 32.
std::vector<engine::CompositeGroup> analyze_composite_groups(const storage::catalog::schema::TableMeta& meta);

// Whole seconds since the Unix epoch; 0 before it.
std::int64_t analyze_seconds_since_epoch(std::chrono::system_clock::time_point t);

// The live rows read. `Sql` "database '{}' does not exist", "table '{}.{}' does not exist" with nothing
// written; a flush or read error with the catalog unchanged; the catalog save's `Storage` error with the
// statistics kept in memory. `clock` (the system clock when empty) stamps `collected_at`.
std::uint64_t analyze_table(engine::EngineServices& engine, const std::string& database,
                            const std::string& table, const AnalyzeClock& clock = {});

}  // namespace korvel::sql::execution::ddl::introspection
