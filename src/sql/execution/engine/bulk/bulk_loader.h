#pragma once
// `BulkLoader`: the engine's direct writes into segments (the columnar bulk insert, INSERT batches that
// bypass the memtables, the bulk-import sessions) and the loading of HOT tables' resident stores that
// rides on them. One per engine, made by `Engine::open` once the stores exist and living as long as the
// engine; every operation may be called from any thread.

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "sql/execution/services/catalogs.h"
#include "sql/execution/services/direct_writes.h"
#include "sql/execution/services/hot_residency.h"
#include "sql/execution/services/services.h"
#include "sql/execution/services/storage_fwd.h"
#include "storage/catalog/auth/auth_store.h"
#include "storage/segment/context.h"

namespace korvel::types {
class RecordBatch;
}  // namespace korvel::types
namespace korvel::sql::execution::engine {
class Engine;
struct Session;
}  // namespace korvel::sql::execution::engine

namespace korvel::sql::execution::engine::bulk {

class HotFeedGuard;
struct CheckedBulkInsert;

class BulkLoader final : public DirectWrites {
  public:
    // Takes the engine's store handles as they are now; `engine` outlives the loader. `replication_role`
    // is the role configured when the engine opened: the bulk paths refuse a primary.
    BulkLoader(Engine& engine, std::string replication_role);
    BulkLoader(const BulkLoader&) = delete;
    BulkLoader& operator=(const BulkLoader&) = delete;

    std::uint64_t active_bulk_imports() const { return active_bulk_imports_.load(); }

    // ---- direct writes into segments (bulk_insert.cpp, direct_write.cpp, hot_feed.cpp, bulk_loader.cpp)
    // One columnar bulk payload (zstd-compressed or plain) into the segments of a table of `database`, for
    // the logged-in `user`, who needs Insert on it, in two steps around the parse of the payload, which the
    // wire layer owns. The check refuses on a replication primary and on a standby, inflates the payload,
    // reads the table name, checks the privilege and that the database exists, in that order; `bulk_insert`
    // takes the batch parsed from `checked.plain` and writes it; the rows written. `bulk_import_mode` is
    // the session's: it skips the resident-store feed and the catalog save, and remembers the table for
    // the end of bulk import.
    CheckedBulkInsert check_bulk_insert(std::string_view database,
                                              std::span<const std::uint8_t> payload, bool bulk_import_mode,
                                              std::string_view user);
    std::uint64_t bulk_insert(const CheckedBulkInsert& checked,
                              const storage::bulk_payload::BulkPayload& parsed);
    // An INSERT batch straight into the table's active segments, `meta` as the executor holds it; keys are
    // checked against the catalog's copy. The rows written; the row count is the executor's to record.
    // `stored`, when given, receives the rows written also when the call fails part-way.
    std::uint64_t insert_bulk_batch(std::string_view database, std::string_view table,
                                    const storage::catalog::schema::TableMeta& meta, types::RecordBatch batch,
                                    bool bulk, std::uint64_t* stored = nullptr) override;
    // The guard of a write that feeds the table's resident store (a HOT table with a usable hot key), else
    // one that does nothing.
    HotFeedGuard begin_hot_feed(std::string_view database, std::string_view table,
                                const storage::catalog::schema::TableMeta& meta) override;
    // After a successful feed: the coverage comes back, unless the table held rows before, some are marked
    // missing from the store and the store holds data; then the store stays trusted for no partition.
    void finish_hot_feed(HotFeedGuard& guard, bool table_was_empty);
    // The feed; past the hard memory limit once more after relieving the store. Whether the first
    // feed was enough.
    bool feed_hot_store_with_relief(const storage::catalog::schema::TableMeta& meta,
                                    const types::RecordBatch& batch, HotFeedGuard& ticket) override;
    void note_bulk_loaded_table(std::string_view database, std::string_view table);
    // A session enters bulk-import mode: unique-index compaction waits while any session is in it.
    void start_bulk_import();
    // A session leaves it; the last one open runs `finish_bulk_import` and gets its row total.
    std::optional<std::uint64_t> end_bulk_import();
    // The bulk-loaded tables flushed one by one and forgotten, the rows summed (saturating); the first
    // error ends it, that table and the later ones stay remembered. On every exit compaction gets back the
    // pause of every session that ended since the last call.
    std::uint64_t finish_bulk_import();
    std::set<std::pair<std::string, std::string>> bulk_loaded_tables() const;
    // Backpressure: drops the oldest resident rows that are in sealed segments (all but those of live
    // memtables, open feeds and active segments), then flushes the table's buffers (a failure is logged).
    // Whether rows were dropped.
    bool relieve_hot_store_pressure(std::string_view database, std::string_view table);
    // A HOT table's batch is missing from its resident store: each partition the batch reaches (the empty
    // key unpartitioned) is marked with the batch's row count.
    void mark_bulk_partitions(std::string_view database, std::string_view table,
                              const storage::catalog::schema::TableMeta& meta, const types::RecordBatch& batch);
    // The distinct partition keys of the batch's non-NULL partition values, in no order; empty for an
    // unpartitioned table or a partition column the batch lacks.
    static std::vector<std::string> batch_partition_keys(const storage::catalog::schema::TableMeta& meta,
                                                         const types::RecordBatch& batch);

    // ---- the resident-store rebuild (hot_rebuild.cpp)
    // One batch of a write into the table's resident store, under the feed `ticket` opened before the write:
    // a stale table's store is first rebuilt from its live memtables (its `hot_mirror_covers_from` then
    // cleared in the catalog file), the batch appended, and, when the batch is the first data of the table
    // or of some partitions and nothing moved the generation since the ticket's last step, those marked
    // resident. The store's append error (`ResourceBusy` past the hard limit) is thrown; nothing is marked.
    void rebuild_hot_store(HotFeedGuard& ticket, const storage::catalog::schema::TableMeta& meta,
                           const types::RecordBatch& batch);
    // Applies a selector to the table's store: `fully_resident` set, or partitions added.
    HotResidencyMark mark_hot_residency(std::string_view database, std::string_view table,
                                              const HotResidency& residency);
    // Whether the table directory holds a segment file of the partition; an unreadable directory counts
    // as yes, a missing one as no.
    bool partition_has_segment_files(const std::filesystem::path& table_dir, std::string_view key) const;
    // The data of the memtables whose rows are not pending in an open transaction, in order; `Storage`
    // when a memtable that holds rows cannot give them (a failed reload).
    std::vector<types::RecordBatch> live_memtable_batches(
        const std::vector<std::shared_ptr<storage::memtable::Memtable>>& memtables) const;
    // The keys, in order, that neither `known` nor the directory holds segment files for; a key found on
    // disk is added to `known`.
    std::vector<std::string> select_new_partitions(const std::filesystem::path& table_dir, std::set<std::string>& known,
                                                   const std::vector<std::string>& keys) const;
    // RENAME and TRUNCATE: the table is no longer known to have segment files (nor any of its partitions).
    void forget_table_paths(std::string_view database, std::string_view table) override;
    // DROP TABLE and the TTL purge: the same by table directory.
    void forget_table(const std::filesystem::path& table_dir) override;
    // After a rebuild: the table's `hot_mirror_covers_from` cleared and its catalog saved (a failed save is
    // logged; the coverage stays cleared in memory).
    void clear_hot_mirror_coverage(const std::string& database, const std::string& table);

  private:
    // The engine's services the moved code reaches.
    const platform::FileLayer& files() const;
    const std::shared_ptr<storage::memtable::MemtableStore>& memtables() const;
    bool read_only() const;
    std::shared_ptr<const storage::catalog::schema::TableMeta> table_meta(std::string_view database,
                                                                          std::string_view table) const;
    void check_table_privilege(const Session& session, storage::catalog::auth::PermissionType permission,
                               std::string_view database, std::string_view table) const;
    void record_inserted_rows(std::string_view database, std::string_view table, std::int64_t delta,
                              bool force_save, bool use_throttle);
    void sync_auto_increment(std::string_view database, std::string_view table, bool save);
    std::uint64_t flush_table_buffers(std::string_view database, std::string_view table);
    void save_catalog_locked(std::string_view database);
    void invalidate_hot_store(std::string_view database, std::string_view table);

    Engine& engine_;
    std::filesystem::path data_dir_;
    storage::segment::StorageContextPtr ctx_;
    std::shared_ptr<Catalogs> catalogs_;
    std::shared_ptr<storage::segment_manager::SegmentManager> segments_;
    std::shared_ptr<ChangeHub> pubsub_;
    std::shared_ptr<storage::catalog::AutoIncrementRegistry> auto_increment_;
    std::shared_ptr<storage::index::IndexManager> index_manager_;
    std::shared_ptr<storage::hot_store::HotStoreManager> hot_store_;
    std::string replication_role_;  // as configured when opened; the bulk paths refuse a primary

    std::atomic<std::uint64_t> active_bulk_imports_{0};
    std::atomic<std::uint64_t> owed_compaction_resumes_{0};  // pauses of ended bulk-import sessions
    // Also makes a bulk session's end and its owed compaction resume one step.
    mutable std::mutex bulk_loaded_mu_;
    std::set<std::pair<std::string, std::string>> bulk_loaded_tables_;  // guarded by `bulk_loaded_mu_`

    // Table directory -> partition keys known to have segment files (partitioned tables only).
    std::mutex segment_partitions_mu_;
    std::unordered_map<std::string, std::set<std::string>> segment_partitions_;  // guarded by `segment_partitions_mu_`
};

}  // namespace korvel::sql::execution::engine::bulk
