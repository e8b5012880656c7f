/*
 * Removes the rows of one partition for DROP PARTITION and TRUNCATE PARTITION by moving its
 * segment files aside and saving a changed table record. `alter_partition` takes the locks and
 * runs `change_partition_locked`, which flushes the partition to segments, journals the old
 * record, stages the files and saves the catalog. That save is the commit point: if a move or the
 * save fails the files are put back, while after it the change stands and only caches, index files
 * and the staged data remain to be cleared. The staged data is deleted last, outside the catalog
 * lock.
 */
#include "sql/execution/ddl/table/partition_drop.h"

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <memory>
#include <set>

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
#include "storage/catalog/drop_files.h"
#include "storage/hot_store/manager.h"
#include "storage/index/index_manager.h"
#include "storage/memtable/store.h"
#include "storage/segment/file_names.h"
#include "storage/segment/meta.h"
#include "storage/segment/path_text.h"
#include "storage/segment/snapshot.h"
#include "storage/segment_manager/manager_core.h"

namespace korvel::sql::execution::ddl {

namespace fs = std::filesystem;
namespace log = common::log;
namespace schema = storage::catalog::schema;

namespace {

std::string partition_file_name(const fs::path& path) {
    return storage::segment::path_text::of(path.filename());
}

}  // namespace

// A partition counts as known if the record, a memtable or a file name mentions it, because rows
// can exist for a key that has no entry in the record. The result is the key as stored, which may
// differ from what the user wrote, so callers go on with it and not with `given`.
std::optional<std::string> resolve_partition_key(const platform::FileLayer& files, const schema::TableMeta& meta,
                                                 const fs::path& table_dir, const std::string& given,
                                                 const std::vector<std::string>& memtable_keys) {
    std::set<std::string> known;
    for (const schema::PartitionInfo& p : meta.partitions) known.insert(p.key);
    known.insert(memtable_keys.begin(), memtable_keys.end());
    if (path_exists(files, table_dir)) {
        for (const fs::path& entry : files.list(table_dir)) {
            if (std::optional<std::string> key =
                    storage::segment::file_names::partition_key_from_file_name(partition_file_name(entry))) {
                known.insert(std::move(*key));
            }
        }
    }
    // The exact key wins, so with both `p7` and `7` known, `p7` means `p7`.
    if (known.contains(given)) return given;
    // A leading p is tried as a prefix only now: `p202401` finds `202401` when that is a known
    // key. At least two characters are needed so that a lone `p` does not turn into an empty key.
    if (given.size() >= 2 && (given.front() == 'p' || given.front() == 'P') && !known.empty()) {
        std::string bare = given.substr(1);
        if (known.contains(bare)) return bare;
    }
    return std::nullopt;
}

// Returns the paths the files had in the table directory, not their staged ones. A partition
// without files gives an empty list, and the entry with its `data` directory is made all the same.
std::vector<fs::path> stage_partition_files(const platform::FileLayer& files, const TablePlace& place,
                                            const std::string& key) {
    const fs::path table_dir = place.table_dir();
    const fs::path entry = place.entry(TombstoneKind::Partition);
    const fs::path data = entry / kDataDir;
    files.create_directories(data);
    // `data` must keep its name before files move into it: losing it would lose them with it.
    files.sync_directory(entry);
    // The full list is gathered before the first rename, so the directory is not changed while it
    // is being read.
    std::vector<fs::path> collected;
    if (path_exists(files, table_dir)) {
        std::set<fs::path> seen;
        for (const fs::path& path : files.list(table_dir)) {
            const std::string name = partition_file_name(path);
            if (!name.ends_with(".dat")) continue;
            // A name that yields no key compares unequal as well, so files that do not follow the
            // naming are left in place.
            if (storage::segment::file_names::partition_key_from_file_name(name) != key) continue;
            // The `.meta` file is found through its `.dat` and may be absent; the existence test
            // below lets a segment move without one.
            const fs::path meta = storage::segment::path_text::with_extension(path, "meta");
            for (const fs::path& candidate : {path, meta}) {
                if (path_exists(files, candidate) && seen.insert(candidate).second) collected.push_back(candidate);
            }
        }
    }
    std::optional<DbError> failed;
    for (const fs::path& path : collected) {
        try {
            files.rename(path, data / path.filename());
        } catch (const DbError& e) {
            // Copied out so that the files are put back after the handler has ended; the caller
            // then gets the rename's own error.
            failed = e;
            break;
        }
    }
    if (failed) {
        restore_staged_partitions(files, place);
        throw *failed;
    }
    // Durable before the catalog save that commits them: a lost rename would keep a dropped file.
    files.sync_directory(data);
    // A rename changes two directories: the one above gained the name, this one lost it, and both
    // must reach the disk.
    if (path_exists(files, table_dir)) files.sync_directory(table_dir);
    return collected;
}

namespace table {

namespace {

// What one statement carries from `alter_partition` into the locked step. The references point at
// that function's parameters and locals, so the context must not outlive it. `catalog` and `meta`
// start empty and are filled under the lock before `change_partition_locked` reads them.
struct PartitionContext {
    engine::EngineServices& engine;
    const std::string& database;
    const std::string& table;
    const std::string& given;
    const ddl::TablePlace& place;
    const fs::path& dir;
    const fs::path& entry;
    bool drop;
    schema::DatabaseCatalog* catalog = nullptr;
    std::shared_ptr<const schema::TableMeta> meta;
};

// The live rows of the partition's segment files, all of its rows once its memtables are flushed and its
// active segment sealed. A footer that does not read counts nothing.
std::uint64_t partition_live_rows(engine::EngineServices& engine, const fs::path& table_dir,
                                  const std::string& key) {
    const storage::segment::StorageContext& ctx = *engine.context();
    if (!path_exists(engine.files(), table_dir)) return 0;
    std::uint64_t rows = 0;
    // The listing covers the whole table, so the key in each file name decides whether its footer
    // is read at all.
    for (const fs::path& path : storage::segment::snapshot::list_segments(ctx, table_dir)) {
        if (storage::segment::file_names::partition_key_from_file_name(partition_file_name(path)) != key)
            continue;
        try {
            const auto [footer, offset] = storage::segment::reader::read_footer(ctx, path);
            // The counts are compared before subtracting, since an unsigned difference below zero
            // would wrap to a huge number. A footer with 1000 rows and 40 deleted adds 960.
            if (footer.total_rows > footer.deleted_count) rows += footer.total_rows - footer.deleted_count;
        } catch (const DbError& e) {
            // An unreadable footer is logged and skipped instead of stopping the statement; the
            // table's row count then falls by less than was removed.
            log::warn(kTableDdlTarget, "partition change cannot read segment footer",
                      {{"file", storage::segment::path_text::of(path)}, {"error", e.display()}});
        }
    }
    return rows;
}

// The table's count holds the partition's rows whether or not an entry counted them (writes count the
// table alone): it loses the rows that went. TRUNCATE keeps the entry, made if there was none.
void apply_partition_change(schema::TableMeta& meta, const std::string& key, bool drop, std::uint64_t removed_rows) {
    // Capped before the cast, because a larger unsigned value would turn negative and raise the
    // count instead of lowering it.
    const std::int64_t removed = removed_rows > static_cast<std::uint64_t>(INT64_MAX)
                                     ? INT64_MAX
                                     : static_cast<std::int64_t>(removed_rows);
    // Held at zero: a table counted at 100 rows that loses 130 ends at 0, not at -30.
    meta.row_count = std::max<std::int64_t>(0, meta.row_count - removed);
    auto it = std::find_if(meta.partitions.begin(), meta.partitions.end(),
                           [&](const schema::PartitionInfo& p) { return p.key == key; });
    if (it != meta.partitions.end()) {
        // The entry's own segment count is what the table loses, so it is read before TRUNCATE
        // sets it to zero. Without an entry the table's count stays as it is.
        meta.segment_count = std::max<std::int32_t>(0, meta.segment_count - it->segment_count);
        if (!drop) {
            it->row_count = 0;
            it->segment_count = 0;
        }
    } else if (!drop) {
        const std::int64_t now = std::chrono::duration_cast<std::chrono::seconds>(
                                     std::chrono::system_clock::now().time_since_epoch())
                                     .count();
        meta.partitions.push_back(schema::PartitionInfo{.key = key, .created_at = now, .modified_at = now});
    }
    // Comes last because erasing invalidates `it`.
    if (drop) std::erase_if(meta.partitions, [&](const schema::PartitionInfo& p) { return p.key == key; });
}

// Runs with the table's locks and the catalog lock held. The order is the safety of the statement:
// refuse, flush and count while the files are still in place, journal before the first move, save,
// and only then publish and clear caches. Moving a step across the save would either lose rows of
// a change that failed or announce one that never happened.
fs::path change_partition_locked(PartitionContext& c) {
    engine::EngineServices& engine = c.engine;
    const platform::FileLayer& files = engine.files();
    const std::string& db = c.database;
    const std::string& table = c.table;
    refuse_pinned_table(engine, db, table);
    // Again under the locks: an earlier change that passed the first check beside this one may have left
    // its entry since, or still be deleting it, which would take this statement's journal and files too.
    ddl::refuse_pending_entry(files, c.place, ddl::TombstoneKind::Partition, "partition");

    const std::vector<std::string> memtable_keys = engine.memtables()->memtable_partitions(db, table);
    const std::optional<std::string> resolved = resolve_partition_key(files, *c.meta, c.dir, c.given, memtable_keys);
    if (!resolved) {
        // Nothing has been flushed or moved up to here, so an unknown partition leaves no trace.
        throw DbError::sql(fmt::format("partition '{}' does not exist in table '{}.{}'", c.given, db, table));
    }
    const std::string& key = *resolved;
    // Read while each row is in one place, memtable or segment: the flush below puts them in both for a while.
    std::optional<change_events::ChangeEventCollector> images = dml_delete::removed_row_images(
        engine, db, table, c.meta->columns, key, c.drop ? "DROP PARTITION" : "TRUNCATE PARTITION");
    // Rows only in memtables would come back from their tails after a crash past the commit: into segment
    // files first, which move aside with the rest.
    engine.batch_writer()->with_held_table_locks(db, table, [&](const storage::batch_writer::HeldTableLocks& held) {
        engine.batch_writer()->flush_table_partition(held, db, table, key);
    });
    (void)engine.segment_manager()->seal_active_segments_matching(db, table, key);
    const std::uint64_t removed_rows = partition_live_rows(engine, c.dir, key);

    // Written before any file moves, so the old record is on disk for as long as files are out of
    // place. The returned copy also serves the save below and the removal of index files.
    const std::shared_ptr<const schema::TableMeta> before =
        journal_table_before(engine, *c.catalog, c.place, ddl::TombstoneKind::Partition, c.entry, db, table);
    files.crash_point(kPartitionJournaled);
    const std::vector<fs::path> moved = stage_partition_files(files, c.place, key);
    files.crash_point(kPartitionStaged);

    // Changes the record in memory only. If the save that follows fails, its callback moves the
    // staged files back to the table directory.
    apply_partition_change(*c.catalog->table_mut(table), key, c.drop, removed_rows);
    save_table_change(engine, *c.catalog, table, before,
                      [&](const DbError&) { ddl::restore_staged_partitions(files, c.place); });
    // Waits for the save, so that listeners do not hear of removed rows that are in fact still
    // there.
    dml_delete::publish_removed_rows(engine, images);
    files.crash_point(kPartitionCommitted);
    // Written only once the save has succeeded, so an entry that bears the marker belongs to a
    // change that was committed.
    ddl::write_commit_marker(files, c.entry);
    // A standby would keep showing the partition's rows: its segment files go there too.
    if (const auto log = engine.context()->replication().log()) {
        storage::segment::SegmentsRemovedEvent removed{db, table, {}};
        for (const fs::path& path : moved) {
            std::optional<std::string> name = storage::segment::path_text::utf8_file_name(path);
            // `moved` lists `.meta` files too, and the event names segments: a pair of `.dat` and
            // `.meta` gives one name. A file name that has no UTF-8 form is left out.
            if (name && name->ends_with(".dat")) removed.segments.push_back(std::move(*name));
        }
        if (!removed.segments.empty()) log->submit_removal_event(std::move(removed));
    }

    // Clears them even when its drain fails: the change stands.
    const std::uint64_t cleared = engine.batch_writer()->drain_tail_before_partition_clear(db, table, key);
    log::info(kTableDdlTarget, "partition change cleared resident memtables and flushed active segments",
              {{"db", db}, {"table", table}, {"partition_key", key}, {"cleared_rows", cleared}});
    // These are the old paths in the table directory, under which readers opened the files and
    // cached their sums; the staged paths would match nothing.
    for (const fs::path& path : moved) {
        engine.segment_manager()->invalidate_segment_caches(path);
        korvel::sql::execution::scan::aggregate_meta::sum_cache::invalidate_prefix(path);
    }
    // This and the next two calls act on the whole table, not the partition alone: rows of the
    // other partitions lose their cached state too.
    engine.direct_writes().forget_table_paths(db, table);
    engine.hot_store()->remove_table(db, table);
    // Unique index files cover the keys of all partitions, so they still hold those of the removed
    // rows. The record from before the change tells which indexes there are.
    remove_unique_index_files(engine, db, table, *before);
    files.crash_point(kPartitionCleared);
    return c.entry;
}

}  // namespace

// Zero rows are reported whatever was removed. An error does not always mean that nothing
// happened: one raised during the final cleanup comes after the commit, and its text says so.
engine::QueryResult alter_partition(engine::EngineServices& engine, const std::string& database,
                                    const std::string& table, const std::string& partition_key, bool drop) {
    const platform::FileLayer& files = engine.files();
    const std::string_view words = drop ? "DROP PARTITION" : "TRUNCATE PARTITION";
    const ddl::TablePlace place = ddl::TablePlace::of(engine.data_dir(), database, table);
    const fs::path dir = place.table_dir();
    const fs::path entry = place.entry(ddl::TombstoneKind::Partition);
    // A first look without locks, so that a leftover entry is refused before anything waits; it is
    // repeated under the locks, where its answer is binding.
    ddl::refuse_pending_entry(files, place, ddl::TombstoneKind::Partition, "partition");

    CatalogWriteLock write(engine.catalogs()->lock);
    PartitionContext context{engine, database, table, partition_key, place, dir, entry, drop};
    (void)run_table_lock_loop(
        engine, write, storage::segment_manager::ddl_retry::kPartitionChangeOperation, database, table,
        [&] {
            // Looked up inside the loop and not once before it, so each attempt works on the
            // database and record as they are at that moment.
            context.catalog = &ddl::require_database(engine.catalogs()->map, database);
            context.meta = context.catalog->get_table_entry(table);
            if (!context.meta) throw DbError::sql(fmt::format("table '{}.{}' does not exist", database, table));
            return true;
        },
        [&] { return change_partition_locked(context); });
    // Made while the catalog lock is still held and kept until the return, so it spans the
    // deletion below without a gap.
    const ddl::EntryCleanup cleaning(entry);
    // Deleting files can take long, and the catalog no longer refers to them, so other statements
    // need not wait for it.
    write.unlock();

    try {
        ddl::remove_tombstone_entry(files, place, ddl::TombstoneKind::Partition);
    } catch (const DbError& e) {
        // The change itself stands, so the error is worded as a failed cleanup and names the
        // directory that remains.
        throw DbError::storage(fmt::format(
            "{} for '{}.{}' committed, but cleanup of staged partition data at '{}' failed: {}; cleanup will be "
            "retried when the engine restarts",
            words, database, table, entry.string(), e.message()));
    }
    return engine::QueryResult::affected(0);
}

}  // namespace table

}  // namespace korvel::sql::execution::ddl
