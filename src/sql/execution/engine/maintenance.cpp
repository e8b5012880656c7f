/*
 * Satisfies a caller's request for table maintenance by noting the database and table in the
 * engine's handler calls; no index, segment or memtable is touched.
 */
#include "sql/execution/engine/maintenance.h"

#include <string>

#include "sql/execution/engine/core/handlers.h"

namespace korvel::sql::execution::ddl::table {

void compact_and_rebuild_indexes(engine::core::HandlerCalls& calls, storage::index::IndexManager&,
                                 storage::segment_manager::SegmentManager&, storage::memtable::MemtableStore&,
                                 const std::filesystem::path&, std::string_view database, std::string_view table,
                                 const storage::catalog::schema::TableMeta&, const std::vector<types::ColumnDef>&) {
    // The unnamed parameters are never read, so a normal return does not mean any index was
    // rebuilt.
    calls.record("table::compact_and_rebuild_indexes", {std::string(database), std::string(table)});
}

}  // namespace korvel::sql::execution::ddl::table
