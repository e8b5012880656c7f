/*
 * Binds a table writer to the engine's stores, the caller's locks and one table, then has it apply
 * the prepared removals and return the undo record.
 */
#include "sql/execution/dml_delete/conflict_delete.h"

#include "sql/execution/services/write_stores.h"

namespace korvel::sql::execution::replace {

RowDeleteRecord delete_conflicts(engine::EngineServices& engine,
                                 const storage::batch_writer::HeldTableLocks& locks,
                                 std::string_view database, std::string_view table,
                                 std::span<const dml_delete::MemtableDeletion> deletions,
                                 std::span<const StagedMemtable> statement_record,
                                 std::span<const RemovedKeyIndex> key_indexes) {
    // No lock is taken here: the writer works under those the caller already holds.
    const storage::table_write::TableWriter writer(engine::write_stores(engine), locks, database, table);
    return writer.remove_memtable_rows(deletions, statement_record, key_indexes);
}

}  // namespace korvel::sql::execution::replace
