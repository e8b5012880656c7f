#pragma once
// The engine's stores as the table writer takes them. The handles are the engine's and outlive every
// statement; any thread.

#include "sql/execution/services/services.h"
#include "storage/table_write/write_types.h"

namespace korvel::sql::execution::engine {

storage::table_write::WriteStores write_stores(const EngineServices& engine);

}  // namespace korvel::sql::execution::engine
