#pragma once
// SHOW PROCESSLIST and KILL QUERY, over the engine's registry of running statements. Neither waits for a
// listed statement. Any thread.

#include <cstdint>
#include <string>
#include <string_view>

#include "sql/execution/services/query_result.h"

namespace korvel::sql::execution::engine {
class EngineServices;
}  // namespace korvel::sql::execution::engine

namespace korvel::sql::execution::ddl::introspection {

// The longest "Info" SHOW PROCESSLIST shows whole without FULL, in bytes; a longer text is cut to this many
// characters and "..." follows.
inline constexpr std::size_t kProcesslistInfoBytes = 100;

// "Id", "User", "Database", "Command" ("Query"), "Time" (whole seconds), "State" ("Killed", "Planning",
// "Executing", "Committing"), "Info": one row per registered statement, highest id first.
engine::QueryResult show_processlist(engine::EngineServices& engine, bool full);

// Cancels statement `query_id` with "query {id} was killed by user '{killer}'" and answers at once; INFO
// "KILL QUERY dispatched" (`query_id`, `killer`). `Sql` "query {} is not running". No owner test.
engine::QueryResult kill_query(engine::EngineServices& engine, const std::string& killer, std::uint64_t query_id);

// The "Info" of a listed text: whole with `full` or within the byte limit, else its first
// `kProcesslistInfoBytes` characters and "...".
std::string processlist_info(std::string_view text, bool full);

}  // namespace korvel::sql::execution::ddl::introspection
