/*
 * Removes a table by first making it vanish logically and then deleting its files. drop_table
 * takes the catalogs write lock and passes run_table_lock_loop a lookup and drop_table_locked,
 * which share a DropContext. The locked part empties the write tail, moves the directory aside,
 * saves the catalog without the table and clears what memory holds. Still under the catalog lock,
 * drop_table then removes the counter, the index files and cached sums; the moved directory is
 * deleted only after the lock is released. A failure in that last deletion is reported but does
 * not bring the table back.
 */
#include "sql/execution/ddl/table/drop_table.h"

#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>

#include <fmt/format.h>

#include "base/error.h"
#include "base/log.h"
#include "sql/execution/ddl/table/create_table.h"
#include "sql/execution/ddl/table/table_lock_loop.h"
#include "sql/execution/ddl/tombstone.h"
#include "sql/execution/dml_delete/table_images.h"
#include "sql/execution/scan/aggregate_meta/sum_cache.h"
#include "sql/execution/services/direct_writes.h"
#include "sql/execution/services/services.h"
#include "storage/batch_writer/batch_writer.h"
#include "storage/catalog/auto_increment.h"
#include "storage/catalog/drop_files.h"
#include "storage/hot_store/manager.h"
#include "storage/index/index_manager.h"
#include "storage/memtable/store.h"
#include "storage/segment_manager/manager_core.h"

namespace korvel::sql::execution::ddl::table {

namespace fs = std::filesystem;
namespace log = common::log;
namespace schema = storage::catalog::schema;
using Clock = std::chrono::steady_clock;

namespace {

// Uses the steady clock, so changes to the system time do not distort the figures. Fractions are
// cut off: 1999 microseconds are logged as 1.
std::uint64_t drop_ms_since(Clock::time_point start) {
    return static_cast<std::uint64_t>(
        std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count());
}

// State passed from the lookup to the locked drop and back to drop_table. The references point at
// drop_table's arguments and locals, so a context must not outlive that call. The last three
// members are filled in by the lookup on each attempt.
struct DropContext {
    engine::EngineServices& engine;
    const std::string& database;
    const std::string& table;
    const ddl::TablePlace& place;
    const fs::path& dir;
    schema::DatabaseCatalog* catalog = nullptr;
    // Shared ownership keeps the metadata alive after the entry leaves the catalog; drop_table
    // still needs the unique index names from it then.
    std::shared_ptr<const schema::TableMeta> meta;
    Clock::time_point attempt_start;
};

// Under the catalogs write lock and every lock of the table: the directory staged, the catalog saved
// without the table, then what memory holds of it dropped. The staged entry, none without a directory.
std::optional<fs::path> drop_table_locked(DropContext& c) {
    engine::EngineServices& engine = c.engine;
    const platform::FileLayer& files = engine.files();
    const std::string& db = c.database;
    const std::string& table = c.table;
    log::info(kTableDdlTarget, "drop table: acquired table mutation lock",
              {{"db", db}, {"table", table}, {"elapsed_ms", drop_ms_since(c.attempt_start)}});
    // Comes before the first change, so a refusal leaves the table as it was.
    refuse_pinned_table(engine, db, table);

    // The tail is drained before the row images are taken and before the active segments are
    // discarded, so the images are read while the table's data is still in place.
    engine.batch_writer()->drain_table_tail(db, table);
    log::info(kTableDdlTarget, "drop table: drained table tail", {{"db", db}, {"table", table}});
    // Its subscribers hear that every row went, once the drop is committed.
    std::optional<change_events::ChangeEventCollector> images =
        dml_delete::removed_row_images(engine, db, table, c.meta->columns, std::nullopt, "DROP TABLE");
    // Open handles and cached readers are let go before the directory is moved. On Windows a file
    // that is still open inside a directory can make renaming that directory fail.
    engine.segment_manager()->discard_active_segments(db, table);
    log::info(kTableDdlTarget, "drop table: closed table state handles", {{"db", db}, {"table", table}});
    engine.segment_manager()->invalidate_table_caches(c.dir);
    log::info(kTableDdlTarget, "drop table: invalidated readers", {{"db", db}, {"table", table}});
    engine.index_manager()->evict_table(db, table);
    log::info(kTableDdlTarget, "drop table: dropped cached index states", {{"db", db}, {"table", table}});

    const std::string dir_text = c.dir.string();
    log::info(kTableDdlTarget, "drop table: staging table directory", {{"db", db}, {"table", table}, {"path", dir_text}});
    const Clock::time_point stage_start = Clock::now();
    std::optional<fs::path> staged;
    try {
        // The place is checked before anything is moved. A failure in either call is logged and
        // rethrown while the catalog still lists the table.
        c.place.require_safe(files, ddl::TombstoneKind::Drop);
        staged = ddl::stage_table_drop(files, c.place);
    } catch (const DbError& e) {
        log::error(kTableDdlTarget, "drop table: failed to stage table directory",
                   {{"db", db},
                    {"table", table},
                    {"path", dir_text},
                    {"error", e.display()},
                    {"elapsed_ms", drop_ms_since(stage_start)}});
        throw;
    }
    log::info(kTableDdlTarget, "drop table: staged table directory",
              {{"db", db}, {"table", table}, {"path", dir_text}, {"elapsed_ms", drop_ms_since(stage_start)}});
    files.crash_point(kDropTableStaged);

    // The entry leaves the catalog in memory first, so the save writes a catalog without it. If
    // the save fails, the callback moves the staged directory back to its old path; with nothing
    // staged there is nothing to restore.
    c.catalog->remove_table(table);
    save_table_change(engine, *c.catalog, table, c.meta, [&](const DbError& save) {
        if (!staged) return;
        try {
            storage::catalog::rename_no_replace_durable(files, *staged, c.dir);
        } catch (const DbError& move) {
            // When moving back fails too, the message carries both errors and both paths, because
            // the data then sits at the staged path and not where the table expects it.
            throw DbError::storage(fmt::format(
                "failed to save catalog after staging table '{}.{}': {}; additionally failed to restore '{}' to "
                "'{}': {}",
                db, table, save.message(), staged->string(), dir_text, move.message()));
        }
    });
    files.crash_point(kDropTableCommitted);
    // Under the locks: no row of a table of the same name can reach a subscriber before these.
    dml_delete::publish_removed_rows(engine, images);

    // The hot store and the table marks are cleared only now, after the commit, so a failed
    // catalog save never gets this far.
    const Clock::time_point saved_at = Clock::now();
    engine.hot_store()->invalidate(db, table);
    engine.memtables()->clear_table_marks(db, table);
    log::info(kTableDdlTarget, "drop table: invalidated resident hot store",
              {{"db", db}, {"table", table}, {"elapsed_ms", drop_ms_since(saved_at)}});
    const Clock::time_point clear_start = Clock::now();
    // Clears the memtables even when its drain fails: the drop stands.
    const std::uint64_t cleared = engine.batch_writer()->drain_tail_before_clear(db, table);
    log::info(kTableDdlTarget, "drop table: cleared memtables",
              {{"db", db}, {"table", table}, {"cleared_rows", cleared}, {"elapsed_ms", drop_ms_since(clear_start)}});
    engine.segment_manager()->remove_table_state(db, table);
    files.crash_point(kDropTableCleared);
    return staged;
}

}  // namespace

// Returns 0 affected rows on success, however many rows the table held. The nested optional from
// the lock loop separates two cases: an empty outer value means the table is not catalogued, an
// empty inner one that it was dropped but had no directory to stage.
engine::QueryResult drop_table(engine::EngineServices& engine, const std::string& database,
                               const std::string& table, bool if_exists) {
    const Clock::time_point start = Clock::now();
    log::info(kTableDdlTarget, "drop table: start", {{"db", database}, {"table", table}});
    const ddl::TablePlace place = ddl::TablePlace::of(engine.data_dir(), database, table);
    const fs::path dir = place.table_dir();
    const std::string dir_text = dir.string();
    engine.direct_writes().forget_table(dir);

    // This early eviction runs before the catalog lock is taken, so readers can be opened again in
    // the meantime. That is why drop_table_locked invalidates the table's caches once more under
    // the locks.
    evict_table_readers_early(engine, dir);
    CatalogWriteLock write(engine.catalogs()->lock);
    log::info(kTableDdlTarget, "drop table: waiting for table mutation lock",
              {{"db", database}, {"table", table}, {"path", dir_text}});
    DropContext context{engine, database, table, place, dir};
    const std::optional<std::optional<fs::path>> outcome = run_table_lock_loop(
        engine, write, storage::segment_manager::ddl_retry::kDropTableOperation, database, table,
        [&] {
            // Looked up inside the attempt and not once beforehand, so the catalog pointer and the
            // metadata belong to the state this attempt works on. A false result tells the loop
            // that there is no such table.
            context.catalog = &ddl::require_database(engine.catalogs()->map, database);
            context.meta = context.catalog->get_table_entry(table);
            context.attempt_start = Clock::now();
            return context.meta != nullptr;
        },
        [&] { return drop_table_locked(context); });

    if (!outcome) {
        // Not catalogued: what an earlier drop of the name left behind goes now.
        const bool cleaned = ddl::cleanup_dropped_table(engine.files(), engine.data_dir(), database, table);
        write.unlock();
        // Deleting a leftover counts as the drop, so this succeeds even without IF EXISTS.
        if (cleaned) {
            log::info(kTableDdlTarget, "drop table: completed pending physical cleanup", {{"db", database}, {"table", table}});
            return engine::QueryResult::affected(0);
        }
        if (!if_exists) throw DbError::sql(fmt::format("table '{}.{}' does not exist", database, table));
        log::info(kTableDdlTarget, "drop table: table missing, if exists ignored",
                  {{"db", database}, {"table", table}, {"total_elapsed_ms", drop_ms_since(start)}});
        return engine::QueryResult::affected(0);
    }

    // Still under the catalog lock, so that a CREATE TABLE of the name cannot come between: its counter and
    // index files must not be the ones removed here.
    engine.auto_increment()->remove(database, table);
    storage::index::IndexManager& indexes = *engine.index_manager();
    indexes.evict_table_states(database, table);
    indexes.remove_index_files(database, table, storage::index::index_manager::kPrimaryLocationIndex);
    // The index names come from the metadata held in the context, as the catalog entry is already
    // gone.
    for (const schema::UniqueIndexMeta& index : context.meta->unique_indexes) {
        indexes.remove_index_files(database, table, index.name);
    }
    // A new table of the same name gets the same directory path, so sums cached under that path
    // would otherwise be found for it.
    korvel::sql::execution::scan::aggregate_meta::sum_cache::invalidate_prefix(dir);
    std::optional<ddl::EntryCleanup> cleaning;
    // Created while the lock is still held and kept until return, so it spans the deletion of the
    // staged entry below. Without a staged directory it stays empty.
    if (*outcome) cleaning.emplace(**outcome);
    // Deleting the files can take long for a large table; with the lock released, other statements
    // need not wait for it.
    write.unlock();

    // The error is kept and not thrown at once, so the log still records that the catalog change
    // was completed.
    std::optional<DbError> failure;
    if (const std::optional<fs::path>& staged = *outcome) {
        const std::string staged_text = staged->string();
        log::info(kTableDdlTarget, "drop table: removing staged table directory",
                  {{"db", database}, {"table", table}, {"path", staged_text}});
        const Clock::time_point remove_start = Clock::now();
        try {
            ddl::remove_tombstone_entry(engine.files(), place, ddl::TombstoneKind::Drop);
            log::info(kTableDdlTarget, "drop table: removed staged table directory",
                      {{"db", database}, {"table", table}, {"path", staged_text}, {"elapsed_ms", drop_ms_since(remove_start)}});
        } catch (const DbError& e) {
            log::warn(kTableDdlTarget, "drop table: logical drop committed; staged directory cleanup deferred",
                      {{"db", database},
                       {"table", table},
                       {"path", staged_text},
                       {"error", e.display()},
                       {"elapsed_ms", drop_ms_since(remove_start)}});
            failure = DbError::storage(fmt::format(
                "table '{}.{}' was removed from the catalog, but physical data cleanup failed for '{}': {}; cleanup "
                "will be retried when the engine restarts",
                database, table, staged_text, e.message()));
        }
    }
    log::info(kTableDdlTarget, "drop table: saved catalog and removed metadata managers",
              {{"db", database}, {"table", table}, {"total_elapsed_ms", drop_ms_since(start)}});
    // The caller gets an error although the table is gone. Repeating the DROP then takes the
    // branch for uncatalogued tables, which tries the cleanup again.
    if (failure) throw *failure;
    log::info(kTableDdlTarget, "drop table: finished",
              {{"db", database}, {"table", table}, {"total_elapsed_ms", drop_ms_since(start)}});
    return engine::QueryResult::affected(0);
}

}  // namespace korvel::sql::execution::ddl::table
