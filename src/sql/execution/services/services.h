#pragma once
// The services the engine owns, each shared by reference counting: the user store, the change-event hubs
// and the baseline store that other subsystems build, and `EngineServices`, the record of every store
// handle that the executors are given. Any thread.

#include <algorithm>
#include <atomic>
#include <deque>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "common/config/once_cell.h"
#include "common/config/server_config.h"
#include "common/performance_baseline/baseline_store.h"
#include "sql/execution/change_events/change_hub.h"
#include "sql/execution/query_registry/query_registry.h"
#include "sql/execution/services/catalogs.h"
#include "sql/execution/services/row_count_ledger.h"
#include "sql/execution/services/row_count_throttle.h"
#include "sql/execution/services/session.h"
#include "sql/execution/services/storage_fwd.h"
#include "storage/catalog/auth/auth_manager.h"
#include "storage/pubsub/reliable_pubsub.h"
#include "storage/replication/replication.h"
#include "storage/segment/context.h"
#include "storage/segment_manager/services.h"

namespace korvel::sql::parser {
struct Statement;
}  // namespace korvel::sql::parser
namespace korvel::sql::execution::engine::bulk {
class DirectWrites;
}  // namespace korvel::sql::execution::engine::bulk

namespace korvel::sql::execution::engine {

namespace fs = std::filesystem;
using storage::catalog::auth::ObjectType;
using storage::catalog::auth::Permission;
using storage::catalog::auth::PermissionType;

// ---- users and privileges: the user store of storage/catalog/auth
using storage::catalog::auth::AuthManager;

// ---- change events: the topic hub of sql/execution/change_events and the reliable hub of storage/pubsub
using change_events::ChangeHub;
using change_events::PushEncoder;
using storage::pubsub::ReliablePubSub;

// ---- baselines: the store of common/performance_baseline
using common::performance_baseline::PerformanceBaselineStore;


// The record the executors are given in place of the engine: the data directory, the storage context and
// its file layer, the catalogs and every store handle, the standby switch, and the catalog bookkeeping and
// privilege checks over them. `Engine` is its one owner: it fills the record while it opens and replaces
// no handle afterwards. Every operation may be called from any thread.
class EngineServices {
  public:
    EngineServices(const EngineServices&) = delete;
    EngineServices& operator=(const EngineServices&) = delete;

    // ---- the stores
    const std::filesystem::path& data_dir() const { return data_dir_; }
    const std::string& default_database() const { return default_database_; }
    const storage::segment::StorageContextPtr& context() const { return ctx_; }
    const platform::FileLayer& files() const { return ctx_->files(); }
    const std::shared_ptr<Catalogs>& catalogs() const { return catalogs_; }
    const std::shared_ptr<storage::segment_manager::SegmentManager>& segment_manager() const { return segments_; }
    const std::shared_ptr<storage::batch_writer::BatchWriter>& batch_writer() const { return batch_writer_; }
    const std::shared_ptr<storage::memtable::MemtableStore>& memtables() const;
    const std::shared_ptr<ChangeHub>& pubsub() const { return pubsub_; }
    const std::shared_ptr<ReliablePubSub>& reliable_pubsub() const { return reliable_pubsub_; }
    const std::shared_ptr<AuthManager>& auth() const { return auth_; }
    const std::shared_ptr<storage::catalog::AutoIncrementRegistry>& auto_increment() const { return auto_increment_; }
    const std::shared_ptr<storage::index::IndexManager>& index_manager() const { return index_manager_; }
    const std::shared_ptr<storage::hot_store::HotStoreManager>& hot_store() const { return hot_store_; }
    const std::shared_ptr<PerformanceBaselineStore>& baselines() const { return baselines_; }
    const std::shared_ptr<query_registry::QueryRegistry>& query_registry() const { return query_registry_; }
    const std::shared_ptr<storage::memtable::TxnMutations>& txn_mutations() const { return txn_mutations_; }
    // Present only on a replication primary.
    const std::shared_ptr<storage::replication::ReplicationLog>& replication_log() const { return replication_log_; }
    // The bulk loader's direct writes, from the end of `Engine::open` on.
    bulk::DirectWrites& direct_writes() const { return *direct_writes_; }

    // ---- the flushes, which the engine runs (flush.cpp)
    // One table's memtables into segments and its active segments sealed, its catalog saved (a failed save
    // is dropped), the throttle reset; the segment manager's row count. A flush of `kSlowTableFlush` or
    // more is logged at WARN.
    virtual std::uint64_t flush_table_buffers(std::string_view database, std::string_view table) = 0;
    // FLUSH: every memtable into segments, every active segment written out (sealed from the minimum seal
    // size on), every catalog saved (a failed save is dropped) and the row-count throttle reset.
    virtual void flush_all_tables() = 0;
    // OPTIMIZE's first step for one partition; unlike the other flushes a failed catalog save is returned.
    virtual void optimize_flush_table(std::string_view database, std::string_view table,
                                      std::string_view partition) = 0;

    // ---- catalog look-ups (catalog_access.cpp)
    // Names compared byte for byte; each takes the catalogs lock once, for the look-up or the change only.
    // The table's record itself (shared, replaced rather than changed by DDL), or none.
    std::shared_ptr<const storage::catalog::schema::TableMeta> table_meta(std::string_view database,
                                                                          std::string_view table) const;
    // The table's metadata as `table_meta` gives it, or `Sql` "database '{}' does not exist" / "table '{}.{}'
    // does not exist".
    std::shared_ptr<const storage::catalog::schema::TableMeta> existing_table_meta(std::string_view database,
                                                                                   std::string_view table) const;
    bool database_exists(std::string_view database) const;

    // ---- the standby switch: set once, before requests, never cleared
    void set_read_only() { read_only_.store(true); }
    bool read_only() const { return read_only_.load(); }

    // ---- privileges (core/authorize.cpp)
    // `Sql` "access denied for user '{}' to {} on {} '{}'" at the first permission the user lacks.
    void authorize(const Session& session, const parser::Statement& statement) const;
    void check_table_privilege(const Session& session, storage::catalog::auth::PermissionType permission,
                               std::string_view database, std::string_view table) const;
    // The same for a user known only by name, as the single-row INSERT path holds it.
    void check_table_privilege(std::string_view user, storage::catalog::auth::PermissionType permission,
                               std::string_view database, std::string_view table) const;
    void check_database_privilege(const Session& session, storage::catalog::auth::PermissionType permission,
                                  std::string_view database) const;
    // Select on every table the statement reads, in walk order.
    void check_read_privileges(const Session& session, const parser::Statement& statement) const;

    // ---- row-count bookkeeping (row_counts.cpp)
    // The catalog-save throttle the bookkeeping below consults.
    RowCountThrottle& row_count_throttle() { return throttle_; }
    // Saves the table's catalog when `force_save`, or when `use_throttle` and the throttle says so. A missing
    // database or table changes nothing. A save error is returned after the change in memory.
    void record_inserted_rows(std::string_view database, std::string_view table, std::int64_t delta,
                              bool force_save, bool use_throttle);
    void record_deleted_rows(std::string_view database, std::string_view table, std::int64_t rows,
                             bool use_throttle);
    // For the compaction and archival threads, which hold the catalogs but not the engine: rows they removed
    // come off the table's count, which is then saved; a save error is dropped (the next save writes it).
    static void retract_table_rows(Catalogs& catalogs, const platform::FileLayer& files,
                                   const std::filesystem::path& data_dir, std::string_view database,
                                   std::string_view table, std::uint64_t rows);
    void sync_auto_increment(std::string_view database, std::string_view table, bool save);
    // A standby's count: the catalog it holds is the primary's last saved copy, so its counts are set in
    // memory to the live rows it holds (segment footers less deleted rows, and memtable rows). A missing
    // database or table changes nothing; a segment whose footer does not read counts nothing.
    void recount_table_rows(std::string_view database, std::string_view table);
    void recount_database_rows(std::string_view database);
    // Every catalog saved, each table's auto-increment copy refreshed first; the caller holds the catalogs'
    // write lock.
    void save_all_catalogs_locked();
    // The database's catalog saved the same way; nothing for an unknown database.
    void save_catalog_locked(std::string_view database);

    // The largest partition-column maximum over `segments` (the history a hot store does not mirror), for
    // a table partitioned by an INT32 or INT64 column; the smallest int64 when no segment contributes (an
    // empty list, or only empty segments). None when no coverage can be stated: no or another kind of
    // partition column, an unsealed or unreadable segment, a segment without the column or with a NULL or
    // non-integer maximum. Reads footers only; writes nothing.
    // (warm_up.cpp)
    std::optional<std::int64_t> compute_mirror_coverage(const storage::catalog::schema::TableMeta& meta,
                                                        std::span<const std::filesystem::path> segments) const;
    // Drops the table's resident store (marked stale until rebuilt) and its coverage marks.
    void invalidate_hot_store(std::string_view database, std::string_view table);

  protected:
    EngineServices() = default;
    ~EngineServices() = default;

    Clock::time_point now() const { return clock_ ? clock_() : Clock::now(); }
    void save_catalog_entry_locked(const std::string& database, storage::catalog::schema::DatabaseCatalog& catalog);

    std::filesystem::path data_dir_;
    std::string default_database_;
    storage::segment::StorageContextPtr ctx_;
    std::shared_ptr<Catalogs> catalogs_;
    std::shared_ptr<storage::segment_manager::SegmentManager> segments_;
    std::shared_ptr<storage::batch_writer::BatchWriter> batch_writer_;
    std::shared_ptr<ChangeHub> pubsub_;
    std::shared_ptr<ReliablePubSub> reliable_pubsub_;
    std::shared_ptr<AuthManager> auth_;
    std::shared_ptr<storage::catalog::AutoIncrementRegistry> auto_increment_;
    std::shared_ptr<storage::index::IndexManager> index_manager_;
    std::shared_ptr<storage::hot_store::HotStoreManager> hot_store_;
    std::shared_ptr<PerformanceBaselineStore> baselines_;
    std::shared_ptr<query_registry::QueryRegistry> query_registry_;
    std::shared_ptr<storage::memtable::TxnMutations> txn_mutations_;
    std::shared_ptr<storage::replication::ReplicationLog> replication_log_;
    std::function<Clock::time_point()> clock_;
    bulk::DirectWrites* direct_writes_ = nullptr;

    RowCountThrottle throttle_;
    RowCountLedger row_count_ledger_;
    std::atomic<bool> read_only_{false};
};

}  // namespace korvel::sql::execution::engine
