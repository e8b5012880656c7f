#pragma once
// The table maintenance the background threads call whose own work is not built yet. Stand-in: it
// records its call in the engine's handler calls and does nothing else, until the TTL purge arrives and
// replaces it.

#include <cstdint>
#include <filesystem>
#include <string_view>
#include <vector>

#include "storage/catalog/schema/table_meta.h"
#include "types/column_def.h"

namespace korvel::storage::index {
class IndexManager;
}  // namespace korvel::storage::index
namespace korvel::storage::memtable {
class MemtableStore;
}  // namespace korvel::storage::memtable
namespace korvel::storage::segment_manager {
class SegmentManager;
}  // namespace korvel::storage::segment_manager

namespace korvel::sql::execution::engine {
class Engine;
namespace core {
class HandlerCalls;
}  // namespace core

namespace ttl_purge {
// Stand-in, recorded as "ttl_purge::purge_table" with no arguments: one TTL pass over every table with a
// TTL. The live rows removed (0 here), or its error.
std::uint64_t purge_table(Engine& engine);
}  // namespace ttl_purge

}  // namespace korvel::sql::execution::engine
