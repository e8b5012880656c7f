/*
 * Empties a table by moving its directory aside whole instead of deleting rows one by one.
 * truncate_table looks for an unfinished earlier truncation, takes the catalog lock and runs
 * truncate_table_locked through the lock loop, passing its state in a TruncateContext. The locked
 * part journals the old record, stages the data, saves the zeroed record and activates an empty
 * directory, in that order. A failed save moves the data back; after a successful one the
 * truncation stands and later errors only report unfinished work. The staged data is deleted last,
 * once the locks are free.
 */
#include "sql/execution/ddl/table/truncate_table.h"

#include <algorithm>
#include <filesystem>
#include <memory>
#include <optional>
#include <vector>

#include <fmt/format.h>

#include "base/error.h"
#include "base/log.h"
#include "sql/execution/change_events/change_events.h"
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
#include "storage/durable_tail/names.h"
#include "storage/hot_store/manager.h"
#include "storage/index/index_manager.h"
#include "storage/segment/path_text.h"
#include "storage/segment_manager/manager_core.h"

namespace korvel::sql::execution::ddl::table {

namespace fs = std::filesystem;
namespace log = common::log;
namespace schema = storage::catalog::schema;

namespace {

// The references point at the arguments and locals of truncate_table, so a context must not
// outlive that call. The catalog pointer is set again at each attempt of the lock loop, because
// the catalog lock may have been let go since the last one.
struct TruncateContext {
    engine::EngineServices& engine;
    const std::string& database;
    const std::string& table;
    const ddl::TablePlace& place;
    const fs::path& dir;
    const fs::path& entry;
    schema::DatabaseCatalog* catalog = nullptr;
};

// The partitions themselves stay and only their counts go to zero: two partitions of 500 and 300
// rows become two of 0 rows. A table without an auto_increment column keeps its stored next value
// as it was.
void truncate_zero_counts(schema::TableMeta& meta) {
    if (std::any_of(meta.columns.begin(), meta.columns.end(), [](const types::ColumnDef& c) { return c.auto_increment; })) {
        meta.auto_increment_next_value = 1;
    }
    meta.row_count = 0;
    meta.segment_count = 0;
    for (schema::PartitionInfo& p : meta.partitions) {
        p.row_count = 0;
        p.segment_count = 0;
    }
}

// What a standby must drop with the table's rows: its segment files and its memtables' tails, by name.
// Read before anything moves, so a failure leaves the table as it was.
storage::segment::SegmentsRemovedEvent truncated_files(engine::EngineServices& engine, const std::string& db,
                                                       const std::string& table, const fs::path& dir) {
    storage::segment::SegmentsRemovedEvent removed{db, table, {}};
    // Without a replication log the names are not needed, and a table without a directory has no
    // files to name. Both cases give an empty list, which the caller does not submit.
    if (!engine.context()->replication().log() || !ddl::path_exists(engine.files(), dir)) return removed;
    for (const fs::path& path : engine.files().list(dir)) {
        std::optional<std::string> name = storage::segment::path_text::utf8_file_name(path);
        if (name && name->ends_with(".dat")) removed.segments.push_back(std::move(*name));
    }
    namespace tail = storage::durable_tail;
    for (const tail::TailFileEntry& entry : tail::generations::list_entries(*engine.context(), tail::tail_dir_of(dir))) {
        if (entry.kind != tail::TailFileKind::Tail) continue;
        if (std::optional<std::string> name = storage::segment::path_text::utf8_file_name(entry.path)) {
            removed.segments.push_back(std::move(*name));
        }
    }
    return removed;
}

fs::path truncate_table_locked(TruncateContext& c) {
    engine::EngineServices& engine = c.engine;
    const platform::FileLayer& files = engine.files();
    const std::string& db = c.database;
    const std::string& table = c.table;
    refuse_pinned_table(engine, db, table);
    // Again under the locks: an earlier TRUNCATE that passed the first check beside this one may have left
    // its entry since, or still be deleting it, which would take this statement's journal and data too.
    ddl::refuse_pending_entry(files, c.place, ddl::TombstoneKind::Truncate, "TRUNCATE");

    engine.batch_writer()->drain_table_tail(db, table);
    // The images describe rows about to disappear, so they are collected before the active
    // segments are discarded and the directory is moved. They are published only after the save.
    std::optional<change_events::ChangeEventCollector> images;
    if (const schema::TableMeta* meta = c.catalog->get_table(table)) {
        images = dml_delete::removed_row_images(engine, db, table, meta->columns, std::nullopt, "TRUNCATE TABLE");
    }
    engine.segment_manager()->discard_active_segments(db, table);
    engine.segment_manager()->invalidate_table_caches(c.dir);
    engine.index_manager()->evict_table(db, table);
    storage::segment::SegmentsRemovedEvent removed = truncated_files(engine, db, table, c.dir);

    const std::shared_ptr<const schema::TableMeta> before =
        journal_table_before(engine, *c.catalog, c.place, ddl::TombstoneKind::Truncate, c.entry, db, table);
    files.crash_point(kTruncateJournaled);
    // The empty directory is prepared and synced ahead of the commit, so that afterwards a single
    // rename is enough to give the table its new directory.
    files.create_directories(c.entry / ddl::kFreshDir);
    files.sync_directory(c.entry);
    // A table that has no directory stages nothing; the entry then lacks the data directory and a
    // rollback has nothing to move back.
    if (ddl::path_exists(files, c.dir)) {
        storage::catalog::rename_no_replace_durable(files, c.dir, c.entry / ddl::kDataDir);
    }
    files.crash_point(kTruncateStaged);

    // The counts change only once the old data is in the entry, which makes the save below the
    // commit point. If it fails, the directory is moved back first and the old record is
    // reinstated after that.
    truncate_zero_counts(*c.catalog->table_mut(table));
    save_table_change(engine, *c.catalog, table, before,
                      [&](const DbError&) { ddl::restore_staged_table_data(files, c.place); });
    // Committed: the rows are gone even if a later step fails, and under the locks no new row of the
    // table can reach a subscriber before their removal.
    dml_delete::publish_removed_rows(engine, images);
    files.crash_point(kTruncateCommitted);
    // Tells a later start that the change of this entry was committed; a journal without the
    // marker can be read as an uncommitted change.
    ddl::write_commit_marker(files, c.entry);
    // Under the table's locks: the table's next rows reach a standby after their removal.
    if (const auto log = engine.context()->replication().log(); log && !removed.segments.empty()) {
        log->submit_removal_event(std::move(removed));
    }
    // Staging left the table's path free, so the rename needs no replacing. Its failure is
    // reported and not rolled back, because the saved catalog already describes an empty table.
    try {
        storage::catalog::rename_no_replace_durable(files, c.entry / ddl::kFreshDir, c.dir);
    } catch (const DbError& e) {
        throw DbError::storage(fmt::format(
            "TRUNCATE TABLE '{}.{}' committed, but failed to activate the empty table directory '{}': {}; restart "
            "will retry recovery",
            db, table, c.dir.string(), e.message()));
    }
    files.crash_point(kTruncateActivated);

    // Clears the memtables even when its drain fails: the truncation stands.
    (void)engine.batch_writer()->drain_tail_before_clear(db, table);
    engine.segment_manager()->remove_table_state(db, table);
    // Has to follow remove_table_state, which drops these options with the rest of the table's
    // state. The old record still serves, since the truncation changed only counts and the next
    // auto_increment value.
    restore_table_storage_options(engine, db, table, *before);
    engine.hot_store()->remove_table(db, table);
    engine.direct_writes().forget_table_paths(db, table);
    korvel::sql::execution::scan::aggregate_meta::sum_cache::invalidate_prefix(c.dir);
    remove_unique_index_files(engine, db, table, *before);
    files.crash_point(kTruncateCleared);
    return c.entry;
}

}  // namespace

engine::QueryResult truncate_table(engine::EngineServices& engine, const std::string& database,
                                   const std::string& table) {
    const platform::FileLayer& files = engine.files();
    const ddl::TablePlace place = ddl::TablePlace::of(engine.data_dir(), database, table);
    const fs::path dir = place.table_dir();
    const fs::path entry = place.entry(ddl::TombstoneKind::Truncate);
    ddl::refuse_pending_entry(files, place, ddl::TombstoneKind::Truncate, "TRUNCATE");

    evict_table_readers_early(engine, dir);
    CatalogWriteLock write(engine.catalogs()->lock);
    TruncateContext context{engine, database, table, place, dir, entry};
    (void)run_table_lock_loop(
        engine, write, storage::segment_manager::ddl_retry::kTruncateTableOperation, database, table,
        [&] {
            context.catalog = &ddl::require_database(engine.catalogs()->map, database);
            if (!context.catalog->get_table(table)) {
                throw DbError::sql(fmt::format("table '{}.{}' does not exist", database, table));
            }
            return true;
        },
        [&] { return truncate_table_locked(context); });
    // Registered while the catalog lock is still held, so another statement that meets this entry
    // waits for the deletion below and does not take it for a pending recovery. It is withdrawn
    // however the function is left.
    const ddl::EntryCleanup cleaning(entry);

    if (engine.auto_increment()->get(database, table)) {
        storage::catalog::AutoIncrementCounterPtr counter = engine.auto_increment()->get(database, table);
        if (!counter) {
            write.unlock();
            throw DbError::internal(fmt::format("no auto_increment counter for table {}.{}", database, table));
        }
        // Brings the engine's counter to the 1 that the saved record holds for a table with an
        // auto_increment column.
        counter->reset(1);
    }
    // Deleting the old files can take long and concerns only the entry, so other statements need
    // not wait for it on the catalog lock.
    write.unlock();

    try {
        ddl::remove_tombstone_entry(files, place, ddl::TombstoneKind::Truncate);
    } catch (const DbError& e) {
        throw DbError::storage(fmt::format(
            "TRUNCATE TABLE '{}.{}' committed, but cleanup of previous data at '{}' failed: {}; cleanup will be "
            "retried when the engine restarts",
            database, table, entry.string(), e.message()));
    }
    return engine::QueryResult::affected(0);
}

}  // namespace korvel::sql::execution::ddl::table
