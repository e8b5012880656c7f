/*
 * Binds the table writer's key lookup and its undo to the engine's write stores, turning each
 * conflict key set into one probe on the way.
 */
#include "sql/execution/dml_delete/memtable_removal.h"

#include "sql/execution/services/write_stores.h"
#include "storage/table_write/table_writer.h"

namespace korvel::sql::execution::dml_delete {

std::vector<MemtableDeletion> plan_memtable_removal(
    engine::EngineServices& engine, std::string_view database, std::string_view table,
    std::span<const replace::ConflictKeySet> conflict_key_sets) {
    // With no key sets nothing can conflict, so the stores are not consulted.
    if (conflict_key_sets.empty()) return {};
    std::vector<storage::memtable::KeyProbe> probes;
    probes.reserve(conflict_key_sets.size());
    for (const replace::ConflictKeySet& set : conflict_key_sets) probes.push_back({set.positions, set.keys});
    return storage::table_write::locate_memtable_keys(engine::write_stores(engine), database, table, probes);
}

std::optional<DbError> rollback_replace_delete(engine::EngineServices& engine,
                                               const storage::batch_writer::HeldTableLocks& locks,
                                               const replace::RowDeleteRecord& record) {
    // The writer lives for this one call and works under the caller's locks; a failed restore
    // comes back as the returned error value.
    const storage::table_write::TableWriter writer(engine::write_stores(engine), locks);
    return writer.restore_memtable_rows(record);
}

}  // namespace korvel::sql::execution::dml_delete
