/*
 * Runs RENAME TO and SET HOT through the same frame: take the catalog write lock, fill a context,
 * and give `run_table_lock_loop` one callback that resolves names in the catalog and one that does
 * the work under the table's locks. The locked step of a rename goes journal entry, directory
 * move, catalog save, and a failed save walks the same steps back. What hangs on the table's name
 * outside the catalog is then adjusted before the catalog lock is let go, and the entry is deleted
 * after that. SET HOT moves no files, so it needs no journal: it flushes, edits the record and
 * saves.
 */
#include "sql/execution/ddl/table/rename_table.h"

#include <filesystem>
#include <memory>
#include <optional>

#include <fmt/format.h>

#include "base/error.h"
#include "base/log.h"
#include "sql/execution/ddl/table/create_table.h"
#include "sql/execution/ddl/table/table_lock_loop.h"
#include "sql/execution/ddl/tombstone.h"
#include "sql/execution/scan/aggregate_meta/sum_cache.h"
#include "sql/execution/services/direct_writes.h"
#include "sql/execution/services/services.h"
#include "storage/batch_writer/batch_writer.h"
#include "storage/catalog/auto_increment.h"
#include "storage/catalog/drop_files.h"
#include "storage/catalog/schema/catalog_files.h"
#include "storage/hot_store/manager.h"
#include "storage/index/index_manager.h"
#include "storage/segment_manager/manager_core.h"

namespace korvel::sql::execution::ddl::table {

namespace fs = std::filesystem;
namespace log = common::log;
namespace schema = storage::catalog::schema;

namespace {

// The references point at locals and arguments of `rename_table`, so a context must not outlive
// that call. `catalog` and `snapshot` are filled by the resolve callback and are not usable before
// it has run.
struct RenameContext {
    engine::EngineServices& engine;
    const std::string& database;
    const std::string& old_name;
    const std::string& new_name;
    const ddl::TablePlace& place;
    const ddl::TablePlace& target;
    const fs::path& old_dir;
    const fs::path& new_dir;
    const fs::path& entry;
    schema::DatabaseCatalog* catalog = nullptr;
    schema::DatabaseCatalog snapshot;
};

// Carries both errors, since the directory then sits under the new name while the catalog holds
// the old one.
DbError rename_persist_error(const RenameContext& c, const DbError& save, const DbError& move) {
    return DbError::storage(fmt::format(
        "failed to persist rename of table '{}.{}': {}; additionally failed to restore directory '{}': {}",
        c.database, c.old_name, save.message(), c.old_dir.string(), move.message()));
}

// The refusals stand first, while nothing has changed yet. Everything up to the journal entry only
// writes out or forgets state of the old name, so an error there needs no undo of the directory or
// the catalog.
bool rename_table_locked(RenameContext& c) {
    engine::EngineServices& engine = c.engine;
    const platform::FileLayer& files = engine.files();
    const std::string& db = c.database;
    c.place.require_safe(files, ddl::TombstoneKind::Rename);
    c.target.require_safe(files, ddl::TombstoneKind::Rename);
    // A directory can be there without a catalog entry for the new name. Found here, before the
    // journal entry is written, it leaves nothing to clean up.
    if (ddl::path_exists(files, c.new_dir)) {
        throw DbError::storage(fmt::format("cannot rename table '{}.{}': destination directory '{}' already exists",
                                           db, c.old_name, c.new_dir.string()));
    }
    refuse_pinned_table(engine, db, c.old_name);
    // Again under the locks: an earlier rename of the name may have left its entry since, or still be
    // deleting it.
    ddl::refuse_pending_entry(files, c.place, ddl::TombstoneKind::Rename, "rename");
    // Rows still in memory go to segments and the cached readers, indexes and paths of `old_dir`
    // are dropped before the move, because afterwards that path no longer leads to the table.
    engine.batch_writer()->drain_table_tail(db, c.old_name);
    storage::segment_manager::SegmentManager& manager = *engine.segment_manager();
    (void)manager.seal_table_active_segments(db, c.old_name);
    manager.discard_active_segments(db, c.old_name);
    manager.invalidate_table_caches(c.old_dir);
    engine.index_manager()->evict_table(db, c.old_name);
    engine.direct_writes().forget_table_paths(db, c.old_name);
    korvel::sql::execution::scan::aggregate_meta::sum_cache::invalidate_prefix(c.old_dir);

    ddl::write_rename_entry(files, c.place, c.new_name);
    files.crash_point(kRenameJournaled);
    bool moved = false;
    // A table without a directory is renamed in the catalog alone. `moved` then stays false, so a
    // failed save does not try to move back a directory that never moved.
    if (ddl::path_exists(files, c.old_dir)) {
        storage::catalog::rename_no_replace(files, c.old_dir, c.new_dir);
        moved = true;
        storage::catalog::sync_rename_parents(files, c.old_dir, c.new_dir);
    }
    files.crash_point(kRenameMoved);

    // Changes the catalog in memory only; until the save returns, `snapshot` is the way back to
    // the old name.
    c.catalog->rename_table(c.old_name, c.new_name);
    try {
        schema::save_catalog(files, *c.catalog, engine.data_dir() / "meta");
    } catch (const DbError& save) {
        *c.catalog = c.snapshot;
        // The undo runs catalog, directory, entry. The entry goes last: if the directory cannot
        // move back, the throw below leaves the entry on disk for the next start to work from.
        if (moved) {
            try {
                storage::catalog::rename_no_replace_durable(files, c.new_dir, c.old_dir);
            } catch (const DbError& move) {
                throw rename_persist_error(c, save, move);
            }
        }
        try {
            ddl::remove_tombstone_entry(files, c.place, ddl::TombstoneKind::Rename);
        } catch (const DbError&) {
            // The next start deletes an entry whose rename the catalog does not hold.
        }
        // The inner handlers have ended by now, so this rethrows the save error and not one from
        // the cleanup.
        throw;
    }
    files.crash_point(kRenameCommitted);

    // Moves them even when its drain fails: the rename stands.
    const std::uint64_t rows = engine.batch_writer()->drain_tail_before_rename(db, c.old_name, c.new_name);
    // Follows the drain, which still looks the table up by its old name.
    manager.remove_table_state(db, c.old_name);
    log::info(kTableDdlTarget, "renamed resident memtables",
              {{"db", db}, {"old_table", c.old_name}, {"new_table", c.new_name}, {"renamed_rows", rows}});
    return true;
}

// `before` shares ownership of the entry found by the resolve callback, so it stays readable while
// the catalog's record is edited, and `save_table_change` gets it along with the edited catalog.
struct HotContext {
    engine::EngineServices& engine;
    const std::string& database;
    const std::string& table;
    const parser::HotDef& hot;
    schema::DatabaseCatalog* catalog = nullptr;
    std::shared_ptr<const schema::TableMeta> before;
};

// The order matters: rows are written out before the clause changes, and the resident store is
// dropped only after the save, so a save that throws leaves that store in place.
bool update_meta_locked(HotContext& c) {
    engine::EngineServices& engine = c.engine;
    engine.batch_writer()->with_held_table_locks(c.database, c.table,
                                                 [&](const storage::batch_writer::HeldTableLocks& held) {
                                                     // `flush_table` wants the held locks as an argument,
                                                     // hence the call from inside the callback that
                                                     // supplies them.
                                                     engine.batch_writer()->flush_table(held, c.database, c.table);
                                                 });
    (void)engine.segment_manager()->seal_table_active_segments(c.database, c.table);
    schema::TableMeta* meta = c.catalog->table_mut(c.table);
    if (!meta) throw DbError::sql(fmt::format("table '{}.{}' does not exist", c.database, c.table));
    // All three fields are overwritten, so nothing of an earlier clause survives in them.
    meta->hot_time_column = c.hot.time_column;
    meta->hot_index_column = c.hot.index_column;
    meta->hot_close_time = c.hot.close_time;
    save_table_change(engine, *c.catalog, c.table, c.before);
    engine.hot_store()->remove_table(c.database, c.table);
    return true;
}

}  // namespace

engine::QueryResult rename_table(engine::EngineServices& engine, const std::string& database,
                                 const std::string& table, const std::string& new_name) {
    const platform::FileLayer& files = engine.files();
    const ddl::TablePlace place = ddl::TablePlace::of(engine.data_dir(), database, table);
    // Checked before the name becomes part of a path in `target`.
    storage::catalog::validate_new_identifier(storage::catalog::IdentifierKind::Table, new_name);
    const ddl::TablePlace target = place.renamed(new_name);
    const fs::path old_dir = place.table_dir();
    const fs::path new_dir = target.table_dir();
    const fs::path entry = place.entry(ddl::TombstoneKind::Rename);
    ddl::refuse_pending_entry(files, place, ddl::TombstoneKind::Rename, "rename");

    evict_table_readers_early(engine, old_dir);
    CatalogWriteLock write(engine.catalogs()->lock);
    RenameContext context{engine, database, table, new_name, place, target, old_dir, new_dir, entry};
    (void)run_table_lock_loop(
        engine, write, storage::segment_manager::ddl_retry::kRenameTableOperation, database, table,
        [&] {
            // Looked up afresh on every pass: the loop is handed the catalog lock too, so a
            // pointer from an earlier pass is not relied on.
            context.catalog = &ddl::require_database(engine.catalogs()->map, database);
            if (!context.catalog->get_table(table)) {
                throw DbError::sql(fmt::format("table '{}.{}' does not exist", database, table));
            }
            // This also refuses a rename to the same name: `t` to `t` passes the check above and
            // fails here with "already exists".
            if (context.catalog->get_table(new_name)) {
                throw DbError::sql(fmt::format("table '{}.{}' already exists", database, new_name));
            }
            // Copied before any change. It serves twice: to restore the catalog when the save
            // fails, and after the commit as the source of the old record, which the live catalog
            // no longer has under `table`.
            context.snapshot = *context.catalog;
            return true;
        },
        [&] { return rename_table_locked(context); });

    // Still under the catalog lock, so that a CREATE TABLE of the old name cannot come between: its counter
    // and index files must not be the ones moved or removed here.
    // Every pass of the loop resolved first, and that refuses a missing table: the snapshot holds it.
    const schema::TableMeta& meta = *context.snapshot.get_table(table);
    restore_table_storage_options(engine, database, new_name, meta);
    engine.auto_increment()->rename(database, table, new_name);
    // Index files are removed under both names, so that neither finds persisted keys from before
    // the rename.
    remove_unique_index_files(engine, database, table, meta);
    remove_unique_index_files(engine, database, new_name, meta);
    engine.hot_store()->remove_table(database, table);
    // Made before the unlock, so that a statement taking the catalog lock next finds the entry
    // marked as being deleted and waits, where it would otherwise report a pending recovery.
    const ddl::EntryCleanup cleaning(entry);
    write.unlock();

    try {
        ddl::remove_tombstone_entry(files, place, ddl::TombstoneKind::Rename);
    } catch (const DbError& e) {
        // Only logged: the rename is committed, and an error here would tell the client that it
        // had failed.
        log::warn(kTableDdlTarget, "rename committed but recovery journal cleanup was deferred",
                  {{"database", database}, {"table", table}, {"path", entry.string()}, {"error", e.display()}});
    }
    return engine::QueryResult::affected(0);
}

engine::QueryResult set_hot(engine::EngineServices& engine, const std::string& database,
                            const std::string& table, const parser::HotDef& hot) {
    CatalogWriteLock write(engine.catalogs()->lock);
    HotContext context{engine, database, table, hot};
    (void)run_table_lock_loop(
        engine, write, storage::segment_manager::ddl_retry::kSetHotOperation, database, table,
        [&] {
            context.catalog = &ddl::require_database(engine.catalogs()->map, database);
            context.before = context.catalog->get_table_entry(table);
            if (!context.before) throw DbError::sql(fmt::format("table '{}.{}' does not exist", database, table));
            // Validated in the resolve step, so a bad clause is refused before the table is
            // flushed, and against the columns the catalog holds on this pass.
            ddl::validate_hot_clause(context.before->columns, table, hot);
            return true;
        },
        [&] { return update_meta_locked(context); });
    return engine::QueryResult::affected(0);
}

}  // namespace korvel::sql::execution::ddl::table
