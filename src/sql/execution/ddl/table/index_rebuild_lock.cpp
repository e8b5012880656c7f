/*
 * Gathers the table's memtables and passes them, with the engine's managers and data directory, to
 * `rebuild_indexes_locked`. It takes no lock itself, so a caller without the table's mutation lock
 * could see memtables and segments change between this listing and the rebuild that reads both.
 */
#include "sql/execution/ddl/table/index_rebuild_lock.h"

#include <string>
#include <vector>

#include "sql/execution/ddl/table/index_rebuild.h"
#include "sql/execution/services/services.h"
#include "storage/memtable/store.h"

namespace korvel::sql::execution::dml_insert::write {

void index_rebuild_under_table_lock(engine::EngineServices& engine, std::string_view database,
                                    std::string_view table, const storage::catalog::schema::TableMeta& meta,
                                    std::span<const types::ColumnDef> columns) {
    // Held until the rebuild returns, so no memtable it reads is released under it.
    const std::vector<storage::memtable::MemtablePtr> live =
        engine.memtables()->table_memtables(std::string(database), std::string(table));
    ddl::table::rebuild_indexes_locked(*engine.index_manager(), *engine.segment_manager(), engine.data_dir(), database,
                                       table, meta, columns, live);
}

}  // namespace korvel::sql::execution::dml_insert::write
