// The resident store of a HOT table as each write reaches it: the catch-up of a stale store from the live
// memtables, the append, and the residency marks a batch earns when it is the first data of the table or
// of a partition. What already has segment files is remembered, so only tables and partitions without
// any pay for a directory listing per batch.

#include <mutex>
#include <optional>
#include <set>
#include <shared_mutex>
#include <unordered_set>

#include "base/log.h"
#include "sql/execution/engine/bulk/bulk_keys.h"
#include "sql/execution/services/hot_feed_guard.h"
#include "sql/execution/services/hot_residency.h"
#include "sql/execution/engine/engine.h"
#include "sql/execution/services/maintenance_callbacks.h"
#include "storage/catalog/schema/table_meta.h"
#include "storage/hot_store/keys.h"
#include "storage/hot_store/manager.h"
#include "storage/memtable/memtable.h"
#include "storage/memtable/store.h"
#include "storage/segment/path_text.h"
#include "storage/segment_writer/write_helpers.h"
#include "types/record_batch.h"

namespace korvel::sql::execution::engine {

namespace hs = storage::hot_store;
namespace log = common::log;
namespace fs = std::filesystem;

namespace {

constexpr std::string_view kHotRebuildTarget = "korvel::sql::execution::engine::bulk";

// Spellings of one directory are one key.
std::string hr_path_key(const fs::path& table_dir) { return storage::segment::path_text::path_key(table_dir); }

// Unpartitioned table directories known to hold a segment file. Shared by every engine of the process:
// the paths name the same files whichever engine looks.
struct HotRebuildDirectoryRegistry {
    std::mutex mu;
    std::unordered_set<std::string> paths;  // guarded by `mu`
};

HotRebuildDirectoryRegistry& hr_segment_directories() {
    static HotRebuildDirectoryRegistry* registry = new HotRebuildDirectoryRegistry();
    return *registry;
}

bool hr_directory_known(const std::string& key) {
    HotRebuildDirectoryRegistry& r = hr_segment_directories();
    std::lock_guard lock(r.mu);
    return r.paths.contains(key);
}

void hr_remember_directory(std::string key) {
    HotRebuildDirectoryRegistry& r = hr_segment_directories();
    std::lock_guard lock(r.mu);
    r.paths.insert(std::move(key));
}

void hr_forget_directory(const std::string& key) {
    HotRebuildDirectoryRegistry& r = hr_segment_directories();
    std::lock_guard lock(r.mu);
    r.paths.erase(key);
}

}  // namespace

void bulk::BulkLoader::clear_hot_mirror_coverage(const std::string& database, const std::string& table) {
    std::unique_lock write(catalogs_->lock);
    storage::catalog::schema::DatabaseCatalog* catalog = catalog::find_database(catalogs_->map, database);
    if (!catalog) return;
    const std::shared_ptr<const storage::catalog::schema::TableMeta> entry = catalog->get_table_entry(table);
    // Nothing to write when the coverage is already clear.
    if (!entry || !entry->hot_mirror_covers_from) return;
    catalog->table_mut(table)->hot_mirror_covers_from.reset();
    try {
        save_catalog_locked(database);
    } catch (const DbError& e) {
        log::warn(kHotRebuildTarget, "hot store rebuild: persisting cleared mirror coverage failed",
                  {{"db", database}, {"table", table}, {"error", e.display()}});
    }
}

void bulk::BulkLoader::rebuild_hot_store(bulk::HotFeedGuard& ticket, const storage::catalog::schema::TableMeta& meta,
                               const types::RecordBatch& batch) {
    const std::string& db = ticket.database();
    const std::string& name = ticket.table();

    if (hot_store_->is_stale(db, name)) {
        // Rows of another open feed may be in neither the memtables read here nor the store installed, and
        // a store that lacks rows must never be marked resident later. So the store is rebuilt only by a
        // feed alone with the table, and thrown away again when anything moved the generation meanwhile;
        // otherwise the table stays stale for a later feed.
        const std::uint64_t before = hot_store_->generation(db, name);
        if (ticket.has_snapshot() && hot_store_->active_writers(db, name) > 1) {
            log::debug(kHotRebuildTarget, "hot store rebuild deferred: other writes are feeding the table",
                       {{"db", db}, {"table", name}});
        } else {
            std::optional<std::string> failure;
            try {
                const std::shared_ptr<hs::HotStore> rebuilt = hot_store_->rebuild(
                    db, name, meta, live_memtable_batches(memtables()->unflushed_memtables(db, name)));
                if (rebuilt && hot_store_->generation(db, name) != before + 1) {
                    hot_store_->invalidate(db, name);
                    failure = "the table's hot store changed while it was rebuilt";
                }
            } catch (const DbError& e) {
                failure = e.display();
            }
            if (failure) {
                log::warn(
                    kHotRebuildTarget,
                    "hot store rebuild from live state failed; table stays stale (generic-scan reads remain "
                    "correct)",
                    {{"db", db}, {"table", name}, {"error", *failure}});
            } else {
                clear_hot_mirror_coverage(db, name);
            }
        }
    }

    bulk::HotResidency residency;
    if (batch.num_rows() > 0 && hs::hot_key_column(meta)) {
        const fs::path table_dir = storage::segment_manager::join_table_dir(data_dir_, db, name);
        if (meta.partition_type != storage::catalog::schema::PartitionType::None) {
            const std::vector<std::string> keys = batch_partition_keys(meta, batch);
            if (!keys.empty()) {
                std::lock_guard lock(segment_partitions_mu_);
                residency = bulk::HotResidency::of_partitions(
                    select_new_partitions(table_dir, segment_partitions_[hr_path_key(table_dir)], keys));
            }
        } else {
            std::string key = hr_path_key(table_dir);
            if (!hr_directory_known(key)) {
                // A listing that fails counts as segments found: no claim is safer than a wrong one.
                if (bulk::table_has_segments(*ctx_, table_dir)) {
                    hr_remember_directory(std::move(key));
                } else {
                    residency = bulk::HotResidency::whole_table();
                }
            }
        }
    }

    if (batch.num_rows() > 0) {
        if (const std::shared_ptr<hs::HotStore> store = hot_store_->get_or_create(db, name, meta)) {
            store->append_batch(batch);
        }
    }

    // A rebuild above moved the generation too, so a call that rebuilt never claims residency.
    if (residency.empty() || !ticket.generation_unchanged()) return;
    if (mark_hot_residency(db, name, residency) != bulk::HotResidencyMark::NoHotStore)
        ticket.keep_resident(residency);
}

bulk::HotResidencyMark bulk::BulkLoader::mark_hot_residency(std::string_view database, std::string_view table,
                                                  const bulk::HotResidency& residency) {
    const std::shared_ptr<hs::HotStore> store = hot_store_->get(std::string(database), std::string(table));
    if (!store) return bulk::HotResidencyMark::NoHotStore;
    switch (residency.kind) {
        case bulk::HotResidency::Kind::None:
            return bulk::HotResidencyMark::NothingMarked;
        case bulk::HotResidency::Kind::WholeTable:
            store->mark_all_covered();
            return bulk::HotResidencyMark::NothingMarked;
        case bulk::HotResidency::Kind::Partitions:
            for (const std::string& key : residency.partitions) store->mark_partition_covered(key);
            return bulk::HotResidencyMark::PartitionsMarked;
    }
    return bulk::HotResidencyMark::NothingMarked;
}

bool bulk::BulkLoader::partition_has_segment_files(const fs::path& table_dir, std::string_view key) const {
    // A directory it cannot look at might hold the files: the partition is not marked resident.
    return partition_has_files(files(), table_dir, key, UnlistedDirectory::HoldsFiles);
}

std::vector<types::RecordBatch> bulk::BulkLoader::live_memtable_batches(
    const std::vector<std::shared_ptr<storage::memtable::Memtable>>& memtables) const {
    using Visibility = storage::memtable::MemtableVisibility;
    std::vector<types::RecordBatch> out;
    for (const std::shared_ptr<storage::memtable::Memtable>& m : memtables) {
        const Visibility v = m->visibility();
        if (v.kind != Visibility::Kind::Committed) continue;
        const storage::memtable::Memtable::BatchPtr data = m->shared_data(*ctx_);
        if (!data) {
            // A store built without these rows would be taken for complete.
            if (m->row_count() > 0)
                throw DbError::storage(
                    "a memtable of the table could not be read back from its durable tail");
            continue;
        }
        out.push_back(*data);
    }
    return out;
}

std::vector<std::string> bulk::BulkLoader::select_new_partitions(const fs::path& table_dir,
                                                       std::set<std::string>& known,
                                                       const std::vector<std::string>& keys) const {
    std::vector<std::string> fresh;
    for (const std::string& key : keys) {
        if (known.contains(key)) continue;
        if (partition_has_segment_files(table_dir, key)) {
            known.insert(key);
            continue;
        }
        // Not remembered: the partition is looked for again until its first segment file is written.
        fresh.push_back(key);
    }
    return fresh;
}

void bulk::BulkLoader::forget_table_paths(std::string_view database, std::string_view table) {
    // A truncated table forgets its partitions too, or they would never be marked resident again.
    forget_table(storage::segment_manager::join_table_dir(data_dir_, database, table));
}

void bulk::BulkLoader::forget_table(const fs::path& table_dir) {
    const std::string key = hr_path_key(table_dir);
    {
        std::lock_guard lock(segment_partitions_mu_);
        segment_partitions_.erase(key);
    }
    hr_forget_directory(key);
}

}  // namespace korvel::sql::execution::engine
