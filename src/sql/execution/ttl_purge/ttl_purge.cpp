#include "sql/execution/ttl_purge/ttl_purge.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <limits>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <span>
#include <utility>

#include <fmt/format.h>

#include "base/error.h"
#include "base/log.h"
#include "base/saturating.h"
#include "base/scope_exit.h"
#include "sql/execution/scan/aggregate_meta/sum_cache.h"
#include "sql/execution/services/direct_writes.h"
#include "sql/execution/services/maintenance_callbacks.h"
#include "sql/execution/services/services.h"
#include "storage/batch_writer/batch_writer.h"
#include "storage/catalog/schema/table_meta.h"
#include "storage/hot_store/manager.h"
#include "storage/index/index_manager.h"
#include "storage/memtable/memtable.h"
#include "storage/memtable/store.h"
#include "storage/memtable/txn_mutations.h"
#include "storage/segment/file_names.h"
#include "storage/segment/meta.h"
#include "storage/segment/path_text.h"
#include "storage/segment/reader.h"
#include "storage/segment_manager/manager_core.h"

namespace korvel::sql::execution::ttl_purge {

namespace fs = std::filesystem;
namespace log = common::log;
namespace schema = storage::catalog::schema;
using storage::segment_manager::SegmentManager;

namespace {

constexpr std::string_view kTtlPurgeTarget = "korvel::sql::execution::ttl_purge";
constexpr int kTtlPurgeAttempts = 5;
constexpr std::chrono::milliseconds kTtlPurgeFirstWait{50};

struct TtlPurgeCandidate {
    std::string database;
    std::string table;
    fs::path table_dir;  // <data_dir>/<database>/<table>
};

std::vector<TtlPurgeCandidate> ttl_purge_candidates(const engine::Catalogs& catalogs, const fs::path& data_dir) {
    std::vector<std::pair<std::string, std::string>> names;
    {
        std::shared_lock read(catalogs.lock);
        for (const auto& [db, catalog] : catalogs.map) {
            for (const auto& [name, meta] : catalog.tables) {
                if (purge_eligible(*meta)) names.emplace_back(db, name);
            }
        }
    }
    // One path parse per table (a path join parses again): the pass's own work beside the listing is small.
    std::vector<TtlPurgeCandidate> out;
    out.reserve(names.size());
    std::string dir = data_dir.native();
    if (!dir.empty() && dir.back() != '/') dir.push_back('/');
    const std::size_t base = dir.size();
    for (auto& [db, table] : names) {
        dir.resize(base);
        dir.append(db).append("/").append(table);
        out.push_back({std::move(db), std::move(table), fs::path(dir)});
    }
    return out;
}

// The partition key of a segment file name the purge works on, none for any other name. Read in place:
// a pass looks at every file of every eligible table.
std::optional<std::string> ttl_purge_file_key(const fs::path& entry) {
    std::string_view name = entry.native();
    if (!name.ends_with(".dat")) return std::nullopt;
    if (const std::size_t slash = name.rfind('/'); slash != std::string_view::npos) name.remove_prefix(slash + 1);
    if (name.size() <= 3 || !name.starts_with('p')) return std::nullopt;
    if (!storage::segment::path_text::is_valid_utf8(name)) return std::nullopt;
    return storage::segment::file_names::partition_key_from_file_name(name);
}

// The directory's entries; none when the directory does not exist.
std::optional<std::vector<fs::path>> ttl_purge_list(const platform::FileLayer& files, const fs::path& dir) {
    try {
        return files.list(dir);
    } catch (const DbError& e) {
        if (e.kind() == ErrorKind::Io && e.os_code() == ENOENT) return std::nullopt;
        throw;
    }
}

// CLOCK_REALTIME in microseconds, 0 before 1970.
std::int64_t ttl_purge_now_us(const engine::BackgroundTiming& timing) {
    const auto since = timing.wall_now().time_since_epoch();
    if (since.count() < 0) return 0;
    return std::chrono::duration_cast<std::chrono::microseconds>(since).count();
}

std::int64_t ttl_purge_rows_of(std::uint64_t rows) {
    constexpr auto kMax = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
    return static_cast<std::int64_t>(std::min(rows, kMax));
}

// Rows of the file that are not deleted; 0 when it cannot be opened.
std::int64_t ttl_purge_live_rows(SegmentManager& segments, const fs::path& path) {
    try {
        const storage::segment::SegmentReader reader = segments.open_segment_reader(path);
        if (reader.deleted_count() >= reader.total_rows()) return 0;
        return ttl_purge_rows_of(reader.total_rows() - reader.deleted_count());
    } catch (const DbError&) {
        return 0;
    }
}

// None once the file is gone; else the error of the last attempt. Only errors that a later attempt may not
// meet again are retried.
std::optional<DbError> ttl_purge_unlink(const platform::FileLayer& files, const fs::path& path,
                                        const RetrySleep& sleep) {
    std::chrono::milliseconds wait = kTtlPurgeFirstWait;
    for (int attempt = 1;; ++attempt) {
        try {
            files.unlink_if_exists(path);
            return std::nullopt;
        } catch (const DbError& e) {
            const bool transient = e.kind() == ErrorKind::Io && platform::is_retryable_errno(e.os_code());
            if (attempt >= kTtlPurgeAttempts || !transient) return e;
        }
        sleep(wait);
        wait *= 2;
    }
}

bool ttl_purge_contains(const std::vector<std::string>& keys, std::string_view key) {
    return std::find(keys.begin(), keys.end(), key) != keys.end();
}

// The catalog side of one table after its files went: its entries without files and its row count, the
// save, the index snapshots and the event. The rows to add to the pass total; 0 when the table went
// meanwhile.
std::int64_t ttl_purge_update_catalog(engine::EngineServices& engine, const std::string& db,
                                      const std::string& table, const fs::path& table_dir,
                                      const std::vector<std::string>& expired, std::int64_t rows) {
    const platform::FileLayer& files = engine.files();
    std::vector<std::string> unique_names;
    std::size_t dropped = 0;
    {
        std::unique_lock write(engine.catalogs()->lock);
        schema::DatabaseCatalog* catalog = engine::catalog::find_database(engine.catalogs()->map, db);
        if (!catalog) return 0;
        auto entry = catalog->tables.find(table);
        if (entry == catalog->tables.end()) return 0;
        const std::shared_ptr<const schema::TableMeta> kept = entry->second;
        bool saved = false;
        // Holding `kept` makes `table_mut` change a copy, so the old record goes back by a pointer swap.
        ScopeExit restore([&] {
            if (!saved) entry->second = kept;
        });
        schema::TableMeta& meta = *catalog->table_mut(table);
        dropped = std::erase_if(meta.partitions, [&](const schema::PartitionInfo& p) {
            return ttl_purge_contains(expired, p.key) && !engine::purged_partition_has_files(files, table_dir, p.key);
        });
        meta.row_count = base::saturating_add_signed(meta.row_count, -rows);  // `rows` is never negative
        for (const schema::UniqueIndexMeta& index : meta.unique_indexes) unique_names.push_back(index.name);
        files.crash_point(kTtlBeforeCatalogSave);
        try {
            engine.save_catalog_locked(db);
        } catch (const DbError& e) {
            throw DbError::storage(fmt::format("ttl purge: failed to save catalog for '{}.{}': {}", db, table, e.display()));
        }
        saved = true;
    }
    engine.index_manager()->invalidate_primary_location(db, table);
    engine.index_manager()->invalidate_all_indexes(db, table, unique_names);
    log::info(kTtlPurgeTarget, "ttl purge: dropped expired partitions",
              {{"db", db}, {"table", table}, {"partitions", static_cast<std::uint64_t>(dropped)}, {"rows", rows}});
    return rows;
}

// One listed table; the rows it adds to the pass total.
std::int64_t ttl_purge_one_table(engine::EngineServices& engine, const engine::BackgroundTiming& timing,
                                 const RetrySleep& sleep, const TtlPurgeCandidate& candidate) {
    const std::string& db = candidate.database;
    const std::string& table = candidate.table;
    if (engine.txn_mutations()->is_table_pinned(db, table)) return 0;
    // Rows an open transaction inserted wait in memtables it owns, which no flush takes: they would outlive
    // the purge of their partition. The table waits for the transaction like a pinned one.
    const std::vector<storage::memtable::MemtablePtr> memtables = engine.memtables()->table_memtables(db, table);
    for (const storage::memtable::MemtablePtr& m : memtables) {
        if (m->owner_txn() != 0) return 0;
    }
    const std::shared_ptr<const schema::TableMeta> meta = engine.table_meta(db, table);
    if (!meta || !purge_eligible(*meta)) return 0;
    const fs::path& table_dir = candidate.table_dir;
    const std::optional<std::vector<fs::path>> entries = ttl_purge_list(engine.files(), table_dir);
    if (!entries) return 0;

    // Only expired keys are kept: a key with files that has not expired is not expired as a catalog entry
    // either, and most passes find nothing, so they allocate nothing per file.
    const std::int64_t now_us = ttl_purge_now_us(timing);
    const auto expired_now = [&](std::string_view key) {
        return engine::partition_expired(*meta->ttl, *meta, now_us, key);
    };
    engine::PartitionFileMap groups;
    for (const fs::path& entry : *entries) {
        std::optional<std::string> key = ttl_purge_file_key(entry);
        if (key && !groups.contains(*key) && expired_now(*key)) groups.try_emplace(std::move(*key));
    }
    // A partition whose rows are all still in memory has no file yet; its memtables are flushed and purged
    // the same way.
    for (const storage::memtable::MemtablePtr& m : memtables) {
        if (!groups.contains(m->partition()) && expired_now(m->partition())) groups.try_emplace(m->partition());
    }
    std::vector<std::string> on_disk;
    for (const auto& [key, paths] : groups) on_disk.push_back(key);
    std::vector<std::string> expired = on_disk;
    std::span<const schema::PartitionInfo> rest = meta->partitions;
    while (std::optional<std::string> key =
               engine::next_expired_catalog_partition(rest, {groups, *meta->ttl, *meta, now_us})) {
        expired.push_back(std::move(*key));
    }
    if (expired.empty()) return 0;

    PurgedFiles removed;
    std::optional<DbError> locked_error;
    try {
        if (!on_disk.empty()) {
            engine.batch_writer()->with_partition_locks(
                db, table, on_disk, [&](const storage::batch_writer::HeldTableLocks& locks) {
                    drop_partitions_locked(engine, locks, db, table, on_disk, table_dir, removed, sleep);
                });
        }
    } catch (const DbError& e) {
        // Files deleted before the failure still come off the table's count; the error ends the pass after.
        if (removed.files == 0) throw;
        locked_error = e;
    }
    engine.hot_store()->invalidate(db, table);
    engine.direct_writes().forget_table(table_dir);
    const std::int64_t rows = ttl_purge_update_catalog(engine, db, table, table_dir, expired, removed.rows);
    if (locked_error) throw *locked_error;
    return rows;
}

}  // namespace

bool purge_eligible(const schema::TableMeta& meta) {
    using schema::PartitionType;
    const PartitionType type = meta.partition_type;
    if (type != PartitionType::Day && type != PartitionType::Month && type != PartitionType::Year) return false;
    if (!meta.ttl || meta.partition_key.empty() || meta.columns.empty()) return false;
    const std::int32_t column = schema::column_position(meta.columns, meta.partition_key);
    return column >= 0 && column == meta.ttl->column_idx;
}

std::uint64_t purge_table(engine::EngineServices& engine, const engine::BackgroundTiming& timing) {
    const std::atomic<bool> never_stopped{false};
    const RetrySleep sleep = [&](std::chrono::milliseconds wait) { timing.sleep_for(never_stopped, wait); };
    std::uint64_t total = 0;
    // A table that keeps failing must not keep the tables after it from ever being purged: the others go
    // on and the pass ends with the first error.
    std::optional<DbError> first_error;
    for (const TtlPurgeCandidate& candidate : ttl_purge_candidates(*engine.catalogs(), engine.data_dir())) {
        try {
            const std::int64_t rows = ttl_purge_one_table(engine, timing, sleep, candidate);
            if (rows > 0) total = base::saturating_add(total, static_cast<std::uint64_t>(rows));
        } catch (const DbError& e) {
            if (!first_error) first_error = e;
        }
    }
    if (first_error) throw *first_error;
    return total;
}

void drop_partitions_locked(engine::EngineServices& engine,
                            const storage::batch_writer::HeldTableLocks& locks, std::string_view database,
                            std::string_view table, const std::vector<std::string>& keys,
                            const fs::path& table_dir, PurgedFiles& removed, const RetrySleep& sleep) {
    SegmentManager& segments = *engine.segment_manager();
    for (const std::string& key : keys) {
        engine.batch_writer()->flush_table_partition(locks, database, table, key);
        segments.seal_partition_active_segment(database, table, key);
        // Below the minimum seal size the seal above only flushes; a writer left open would go on appending
        // to the file deleted next, and its rows would be lost.
        segments.seal_active_segments_matching(database, table, key);
        const PurgedFiles files = remove_segment_files(segments, table_dir, key, sleep);
        removed.rows = base::saturating_add_signed(removed.rows, files.rows);
        removed.files = base::saturating_add(removed.files, files.files);
    }
}

PurgedFiles remove_segment_files(SegmentManager& segments, const fs::path& table_dir, std::string_view key,
                                 const RetrySleep& sleep) {
    const storage::segment::StorageContext& ctx = segments.ctx();
    const platform::FileLayer& files = ctx.files();
    PurgedFiles removed;
    std::vector<std::string> names;
    for (const fs::path& path : files.list(table_dir)) {
        const std::optional<std::string> name = storage::segment::path_text::utf8_file_name(path);
        if (!name) continue;
        const std::optional<std::string> file_key =
            storage::segment::file_names::partition_key_from_file_name(*name);
        if (!file_key || *file_key != key) continue;
        segments.invalidate_table_caches(path);
        scan::aggregate_meta::sum_cache::invalidate_prefix(path);
        const std::int64_t live = ttl_purge_live_rows(segments, path);
        if (std::optional<DbError> failed = ttl_purge_unlink(files, path, sleep)) {
            log::warn(kTtlPurgeTarget, "ttl purge: failed to remove segment file",
                      {{"path", storage::segment::path_text::of(path)}, {"error", failed->display()}});
            continue;
        }
        names.push_back(*name);
        try {
            storage::segment::meta::remove_sidecar(ctx, path);
        } catch (const DbError&) {
        }
        files.crash_point(kTtlFileRemoved);
        removed.rows = base::saturating_add_signed(removed.rows, live);
        ++removed.files;
    }
    publish_removed_segments(segments, table_dir, std::move(names));
    return removed;
}

void publish_removed_segments(const SegmentManager& segments, const fs::path& table_dir,
                              std::vector<std::string> names) {
    if (names.empty()) return;
    const std::shared_ptr<storage::segment::ReplicationLog> log = segments.replication_log();
    if (!log) return;
    const std::optional<std::string> table = storage::segment::path_text::utf8_file_name(table_dir);
    const std::optional<std::string> database = storage::segment::path_text::utf8_file_name(table_dir.parent_path());
    if (!table || !database) return;
    log->submit_removal_event(storage::segment::SegmentsRemovedEvent{*database, *table, std::move(names)});
}

}  // namespace korvel::sql::execution::ttl_purge
