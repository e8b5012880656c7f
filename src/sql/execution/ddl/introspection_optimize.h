#pragma once
// OPTIMIZE TABLE: the table's buffered rows flushed, its segments (or one partition's) compacted, its row
// count corrected and its unique and primary-location indexes rebuilt, or invalidated when a rebuild is
// not possible. Runs on the request's thread; holds the catalogs lock only to read and to correct.

#include <cstdint>
#include <optional>
#include <string>

namespace korvel::sql::execution::engine {
class EngineServices;
}  // namespace korvel::sql::execution::engine

namespace korvel::sql::execution::ddl::introspection {

// The rows the compaction wrote. `Sql` "database '{}' does not exist", "table '{}.{}' does not exist"
// before anything is done; a flush error before the compaction; a compaction error only after the index
// upkeep of what it did complete. A failed index rebuild is logged and falls back to invalidation.
std::uint64_t optimize_table(engine::EngineServices& engine, const std::string& database,
                             const std::string& table, const std::optional<std::string>& partition);

}  // namespace korvel::sql::execution::ddl::introspection
