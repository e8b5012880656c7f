// Table row counts and auto-increment copies in the catalogs, and the one throttle that keeps small
// frequent writes from saving a catalog file more than about once a second (or once per 500,000 rows).

#include <algorithm>
#include <limits>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/saturating.h"
#include "sql/execution/services/services.h"
#include "storage/catalog/auto_increment.h"
#include "storage/catalog/schema/catalog_files.h"
#include "storage/memtable/store.h"
#include "storage/replication/replication.h"
#include "storage/segment/footer.h"
#include "storage/segment/meta.h"
#include "storage/segment/snapshot.h"
#include "storage/segment_manager/manager_core.h"

namespace korvel::sql::execution::engine {

namespace schema = storage::catalog::schema;

namespace {

constexpr std::uint64_t kMaxRows = std::numeric_limits<std::uint64_t>::max();

// The table's record for change under the caller's write lock; none for a missing database or table.
schema::TableMeta* table_for_change(CatalogMap& map, std::string_view database, std::string_view table) {
    // The lookup needs an owned string, so the view is copied into a temporary key.
    auto db = map.find(std::string(database));
    if (db == map.end()) return nullptr;
    return db->second.table_mut(table);
}

bool has_table(const CatalogMap& map, std::string_view database, std::string_view table) {
    auto db = map.find(std::string(database));
    return db != map.end() && db->second.get_table(table) != nullptr;
}

bool has_auto_increment_column(const schema::TableMeta& meta) {
    return std::any_of(meta.columns.begin(), meta.columns.end(), [](const types::ColumnDef& c) { return c.auto_increment; });
}

fs::path meta_dir_of(const fs::path& data_dir) { return data_dir / "meta"; }

}  // namespace

// Inserted and deleted rows count together: 300,000 inserted and 200,000 deleted since the last
// save reach the 500,000 limit even within one second. Below the limit, a save is due once a full
// second has passed.
bool RowCountThrottle::save_due(Clock::time_point now, std::uint64_t inserted, std::uint64_t deleted) {
    std::lock_guard lock(mu_);
    pending_inserted_ = base::saturating_add(pending_inserted_, inserted);
    pending_deleted_ = base::saturating_add(pending_deleted_, deleted);
    if (base::saturating_add(pending_inserted_, pending_deleted_) < kRowCountSaveRows &&
        now - last_save_ < std::chrono::seconds(1)) {
        return false;
    }
    // The counts restart when the save is granted, not when it has been written, so of several
    // threads asking at once only one is told to save.
    pending_inserted_ = 0;
    pending_deleted_ = 0;
    last_save_ = now;
    return true;
}

void RowCountThrottle::reset(Clock::time_point now) {
    std::lock_guard lock(mu_);
    pending_inserted_ = 0;
    pending_deleted_ = 0;
    last_save_ = now;
}

// Changes the count in memory through the ledger, and saves the catalog file when forced or when
// the throttle grants it. With neither `force_save` nor `use_throttle` the change stays in memory
// until a later save of this catalog.
void EngineServices::record_inserted_rows(std::string_view database, std::string_view table, std::int64_t delta,
                                  bool force_save, bool use_throttle) {
    bool save = force_save;
    // A forced save does not consult the throttle, so its rows are not added to the pending
    // counts. A negative `delta` counts as zero there but is still applied to the table.
    if (!force_save && use_throttle) save = throttle_.save_due(now(), delta > 0 ? static_cast<std::uint64_t>(delta) : 0, 0);
    // A saving caller folds itself, so that the save follows its change and its error reaches it.
    row_count_ledger_.record(database, table, delta, save, [&](std::vector<RowCountLedger::Change>& changes) {
        // One lock covers the whole list, which may hold changes of other writers and other
        // databases.
        std::unique_lock write(catalogs_->lock);
        for (const RowCountLedger::Change& c : changes) {
            schema::TableMeta* meta = table_for_change(catalogs_->map, c.database, c.table);
            // The table may be gone by the time its change is folded; that change is dropped and
            // the others still go in.
            if (!meta) continue;
            meta->row_count += c.delta;
            // Only a table with an auto-increment column has a counter; the registry's lock is never
            // contended here, since this runs under the catalogs' write lock.
            if (has_auto_increment_column(*meta)) {
                if (storage::catalog::AutoIncrementCounterPtr counter = auto_increment_->get(c.database, c.table)) {
                    meta->auto_increment_next_value = counter->current();
                }
            }
        }
        // `save`, `database` and `table` are those of the thread that folds, so only its own
        // database is saved; changes folded for other databases remain in memory for now.
        if (save && has_table(catalogs_->map, database, table)) save_catalog_locked(database);
    });
}

// Works directly under the catalogs' write lock rather than through the ledger. Without the
// throttle every call that finds its table saves the catalog.
void EngineServices::record_deleted_rows(std::string_view database, std::string_view table, std::int64_t rows,
                                 bool use_throttle) {
    bool save = true;
    if (use_throttle) save = throttle_.save_due(now(), 0, rows > 0 ? static_cast<std::uint64_t>(rows) : 0);
    std::unique_lock write(catalogs_->lock);
    schema::TableMeta* meta = table_for_change(catalogs_->map, database, table);
    if (!meta) return;
    // The count stops at zero: removing 8 rows from a recorded 5 leaves 0, not -3.
    meta->row_count = std::max<std::int64_t>(meta->row_count - rows, 0);
    if (save) save_catalog_locked(database);
}

// Takes the catalogs, file layer and data directory as arguments instead of using the members. It
// takes the catalogs' write lock itself, so the caller must not hold it, and it saves without
// asking the throttle.
void EngineServices::retract_table_rows(Catalogs& catalogs, const platform::FileLayer& files, const fs::path& data_dir,
                                std::string_view database, std::string_view table, std::uint64_t rows) {
    if (rows == 0) return;
    std::unique_lock write(catalogs.lock);
    auto db = catalogs.map.find(std::string(database));
    if (db == catalogs.map.end()) return;
    schema::TableMeta* meta = db->second.table_mut(table);
    if (!meta) return;
    // The count is signed, so a larger unsigned value is capped at the signed maximum before the
    // subtraction; a plain cast could turn it negative and raise the count.
    const auto taken = rows > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())
                           ? std::numeric_limits<std::int64_t>::max()
                           : static_cast<std::int64_t>(rows);
    meta->row_count = std::max<std::int64_t>(meta->row_count - taken, 0);
    try {
        schema::save_catalog(files, db->second, meta_dir_of(data_dir));
    } catch (const DbError&) {
        // The count stays ahead of the file until the next save of this catalog writes it.
    }
}

void EngineServices::sync_auto_increment(std::string_view database, std::string_view table, bool save) {
    storage::catalog::AutoIncrementCounterPtr counter = auto_increment_->get(database, table);
    // A table without a registered counter keeps the next value its record already has.
    if (!counter) return;
    std::unique_lock write(catalogs_->lock);
    schema::TableMeta* meta = table_for_change(catalogs_->map, database, table);
    if (!meta) return;
    // The counter is read under the write lock, so the value stored is the one current when the
    // record changes, not when the counter was looked up.
    meta->auto_increment_next_value = counter->current();
    if (save) save_catalog_locked(database);
}

// Rebuilds the count from the data itself: live rows in the segment files plus rows still in the
// memtables. The counting runs without the catalogs' lock, which is taken only to store the
// result, so long file reads do not hold up other statements. The new count replaces the old one.
void EngineServices::recount_table_rows(std::string_view database, std::string_view table) {
    const std::string db(database);
    const std::string name(table);
    std::uint64_t rows = 0;
    const fs::path dir = data_dir_ / db / name;
    if (files().exists(dir)) {
        for (const fs::path& path : storage::segment::snapshot::list_segments(*ctx_, dir)) {
            std::uint64_t total = 0;
            std::uint64_t deleted = 0;
            try {
                // A footer the segment manager can supply spares a file read; otherwise it is read
                // from the segment itself.
                if (const std::shared_ptr<const storage::segment::SegmentFooter> footer = segments_->segment_meta(path)) {
                    total = footer->total_rows;
                    deleted = footer->deleted_count;
                } else {
                    const auto [read, offset] = storage::segment::reader::read_footer(*ctx_, path);
                    total = read.total_rows;
                    deleted = read.deleted_count;
                }
            } catch (const DbError&) {
                // A segment whose footer cannot be read adds nothing, and the recount goes on with
                // the next one.
                continue;
            }
            // A segment of 100 rows with 30 deleted adds 70. The comparison keeps the unsigned
            // subtraction from wrapping when the deleted count is the larger.
            if (total > deleted) rows = base::saturating_add(rows, total - deleted);
        }
    }
    // Rows not yet written to segments are added per partition, so a table with no directory can
    // still have a count.
    for (const auto& [key, n] : memtables()->partition_row_counts(db, name)) rows = base::saturating_add(rows, n);
    const auto count = rows > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())
                           ? std::numeric_limits<std::int64_t>::max()
                           : static_cast<std::int64_t>(rows);
    std::unique_lock write(catalogs_->lock);
    // The table is looked up only now, so one dropped during the counting is passed over.
    if (schema::TableMeta* meta = table_for_change(catalogs_->map, database, table)) meta->row_count = count;
}

void EngineServices::recount_database_rows(std::string_view database) {
    std::vector<std::string> tables;
    {
        // The names are copied under a shared lock that ends with this block. `recount_table_rows`
        // takes the same lock for writing, and asking for it while still holding it shared would
        // deadlock.
        std::shared_lock read(catalogs_->lock);
        auto db = catalogs_->map.find(std::string(database));
        if (db == catalogs_->map.end()) return;
        for (const auto& [name, meta] : db->second.tables) tables.push_back(name);
    }
    for (const std::string& table : tables) recount_table_rows(database, table);
}

// The caller must already hold the catalogs' write lock, since the save may change table records;
// taking it again here would deadlock. An unknown database is ignored.
void EngineServices::save_catalog_locked(std::string_view database) {
    auto db = catalogs_->map.find(std::string(database));
    if (db == catalogs_->map.end()) return;
    save_catalog_entry_locked(db->first, db->second);
}

// Needs the write lock as well. An error thrown by one save ends the loop, leaving the remaining
// databases unsaved.
void EngineServices::save_all_catalogs_locked() {
    for (auto& [db, catalog] : catalogs_->map) save_catalog_entry_locked(db, catalog);
}

// Brings the stored auto-increment values up to date, writes the catalog file, then hands its
// content to replication. An error from the save leaves before the event is submitted.
void EngineServices::save_catalog_entry_locked(const std::string& database, schema::DatabaseCatalog& catalog) {
    // `table_mut` replaces an entry's record at most, never the map's entries.
    for (const auto& [name, meta] : catalog.tables) {
        storage::catalog::AutoIncrementCounterPtr counter = auto_increment_->get(database, name);
        // Unchanged tables are skipped, so `table_mut` does not have to replace a record that
        // running statements may share.
        if (!counter || meta->auto_increment_next_value == counter->current()) continue;
        catalog.table_mut(name)->auto_increment_next_value = counter->current();
    }
    schema::save_catalog(files(), catalog, meta_dir_of(data_dir_));
    // Shipped while the catalogs are still locked: a write to a table this save created waits for the
    // lock, so its rows are numbered after the catalog that names the table, and a standby never meets
    // rows of a table it does not know.
    if (replication_log_) {
        std::vector<std::uint8_t> bytes;
        try {
            // The event carries the file's own bytes, read back from the path of the catalog just
            // saved, so the catalog is not encoded a second time.
            bytes = files().read_file(schema::catalog_path(meta_dir_of(data_dir_), database));
        } catch (const DbError&) {
        }
        storage::replication::submit_event(replication_log_,
                                           storage::replication::ReplicationEvent{
                                               storage::replication::CatalogEvent{database, std::move(bytes)}});
    }
}

}  // namespace korvel::sql::execution::engine
