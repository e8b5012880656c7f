/*
 * Holds the steps around a whole-table change that do not depend on the statement.
 * journal_table_before puts the old record on disk and hands it back, the caller then moves files
 * and edits the catalog, and save_table_change either commits that edit or reinstates the same
 * record. The other functions refuse a table still tied to a transaction, and bring cached
 * readers, storage options and index files in line with the change.
 */
#include "sql/execution/ddl/table/table_lock_loop.h"

#include <cstdint>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "base/error.h"
#include "base/scope_exit.h"
#include "sql/execution/ddl/tombstone.h"
#include "storage/catalog/schema/catalog_files.h"
#include "storage/catalog/schema/table_meta.h"
#include "storage/index/index_manager.h"
#include "storage/memtable/store.h"
#include "storage/memtable/txn_mutations.h"
#include "storage/segment_manager/manager_core.h"

namespace korvel::sql::execution::ddl::table {

namespace schema = storage::catalog::schema;

// Two sources are asked: a live memtable with a nonzero owner, then, only if none was found, the
// deferred mutations, which may be null.
void refuse_pinned_table(engine::EngineServices& engine, std::string_view database, std::string_view table) {
    bool pinned = false;
    for (const storage::memtable::MemtablePtr& m :
         engine.memtables()->table_memtables(std::string(database), std::string(table))) {
        pinned = pinned || (m->is_live() && m->owner_txn() != 0);
    }
    if (!pinned && engine.txn_mutations()) pinned = engine.txn_mutations()->is_table_pinned(database, table);
    if (pinned) {
        throw DbError::resource_busy(fmt::format(
            "table '{}.{}' is pinned by an open transaction; retry after it commits or rolls back", database, table));
    }
}

void restore_table_storage_options(engine::EngineServices& engine, std::string_view database,
                                   std::string_view table, const schema::TableMeta& meta) {
    storage::segment_manager::SegmentManager& manager = *engine.segment_manager();
    // The catalog's 0 means no override, as at start-up.
    std::optional<std::uint32_t> level;
    // A level of 3 is handed on as 3, while an absent, zero or negative one leaves the option
    // empty.
    if (meta.compression_level && *meta.compression_level > 0) level = static_cast<std::uint32_t>(*meta.compression_level);
    manager.set_table_compression_level(database, table, level);
    manager.set_table_partitioned(database, table, meta.partition_type != schema::PartitionType::None);
}

std::shared_ptr<const schema::TableMeta> journal_table_before(
    engine::EngineServices& engine, schema::DatabaseCatalog& catalog, const ddl::TablePlace& place,
    ddl::TombstoneKind kind, const std::filesystem::path& entry, const std::string& database,
    const std::string& table) {
    const platform::FileLayer& files = engine.files();
    engine.save_catalog_locked(database);
    std::shared_ptr<const schema::TableMeta> before = catalog.get_table_entry(table);
    if (!before) throw InternalFault(fmt::format("table '{}.{}' left the catalog under its write lock", database, table));
    // The path check comes before the journal creates the entry directory. The record was taken
    // before the caller edits anything, so it is the one save_table_change can put back.
    place.require_safe(files, kind);
    ddl::write_ddl_journal(files, entry, *before);
    return before;
}

void save_table_change(engine::EngineServices& engine, schema::DatabaseCatalog& catalog,
                       const std::string& table, std::shared_ptr<const schema::TableMeta> before,
                       const std::function<void(const DbError&)>& undo_files) {
    bool saved = false;
    // Declared outside the try block, so it fires after the handler: undo_files runs while the
    // changed record is still in place, and the old record returns even when undo_files throws.
    ScopeExit back([&] {
        if (!saved) catalog.tables[table] = before;
    });
    try {
        schema::save_catalog(engine.files(), catalog, engine.data_dir() / "meta");
    } catch (const DbError& e) {
        if (undo_files) undo_files(e);
        throw;
    }
    saved = true;
}

void remove_unique_index_files(engine::EngineServices& engine, std::string_view database,
                               std::string_view table, const schema::TableMeta& meta) {
    std::vector<std::string> unique;
    for (const schema::UniqueIndexMeta& index : meta.unique_indexes) unique.push_back(index.name);
    engine.index_manager()->remove_all_index_files(database, table, unique);
}

void evict_table_readers_early(engine::EngineServices& engine, const std::filesystem::path& table_dir) {
    engine.segment_manager()->invalidate_table_caches(table_dir);
}

}  // namespace korvel::sql::execution::ddl::table
