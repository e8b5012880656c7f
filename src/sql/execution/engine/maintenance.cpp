#include "sql/execution/engine/maintenance.h"

#include <string>

#include "sql/execution/engine/core/handlers.h"
#include "sql/execution/engine/engine.h"

namespace korvel::sql::execution::engine {

std::uint64_t ttl_purge::purge_table(Engine& engine) {
    engine.handler_calls().record("ttl_purge::purge_table", {});
    return 0;
}

}  // namespace korvel::sql::execution::engine
