#pragma once
// The table maintenance the background threads call whose own work is not built yet. Stand-in: it
// records its call in the engine's handler calls and does nothing else, until OPTIMIZE with its index
// rebuild arrives and replaces it (the recorder argument goes with it).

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
namespace core {
class HandlerCalls;
}  // namespace core
}  // namespace korvel::sql::execution::engine

namespace korvel::sql::execution::ddl::table {

// Stand-in, recorded as "table::compact_and_rebuild_indexes" with (database, table): rebuilds the table's
// primary-location and unique index files from its current segments; success or its error.
void compact_and_rebuild_indexes(engine::core::HandlerCalls& calls, storage::index::IndexManager& indexes,
                                 storage::segment_manager::SegmentManager& segments,
                                 storage::memtable::MemtableStore& memtables, const std::filesystem::path& data_dir,
                                 std::string_view database, std::string_view table,
                                 const storage::catalog::schema::TableMeta& meta,
                                 const std::vector<types::ColumnDef>& columns);

}  // namespace korvel::sql::execution::ddl::table
