#pragma once
// `Engine`: the one object of a running server that owns every store: the catalogs, the segment manager,
// the batch writer with its memtable store, the user store, the index, hot-store, baseline, auto-increment
// and transaction-mutation registries, the change-event hubs, a primary's replication log and the registry
// of running statements, all over one storage context. `Engine::open` is also the recovery entry of the
// storage layer: it replays, in a fixed order, what an earlier run left unfinished, and starts the storage
// threads. Shared by reference counting among request workers and background threads until `shutdown`;
// every operation may be called from any thread, each session by one thread at a time.
//
//   auto engine = Engine::open(config::engine_storage_settings(config), config::engine_pubsub_settings(config));
//   Session s{.user = "root", .database = "main"};
//   QueryResult r = engine->execute(s, "INSERT INTO t VALUES (1)");
//   engine->shutdown();
//
// Lock order: the row-count throttle is settled before the catalogs lock is taken; the catalogs' write lock
// is held while catalog files are written; storage locks are taken outside the catalogs lock.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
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

#include "common/config/server_config.h"
#include "common/config/settings.h"
#include "common/thread_supervisor.h"
#include "platform/fs.h"
#include "sql/execution/engine/auto_compact.h"
#include "sql/execution/engine/bulk/bulk_loader.h"
#include "sql/execution/query_registry/query_registry.h"
#include "sql/execution/services/background_timing.h"
#include "sql/execution/services/catalogs.h"
#include "sql/execution/services/query_result.h"
#include "sql/execution/services/services.h"
#include "sql/execution/services/session.h"
#include "sql/execution/services/storage_fwd.h"
#include "sql/planner/context.h"
#include "storage/pubsub/change_sink.h"
#include "storage/segment/context.h"
#include "types/scalar_value.h"

namespace korvel::sql::parser {
struct Expr;
struct ObjectName;
struct Statement;
}  // namespace korvel::sql::parser
namespace korvel::sql::execution::prepared {
struct PreparedStatement;
}  // namespace korvel::sql::execution::prepared
namespace korvel::types {
class RecordBatch;
}  // namespace korvel::types
namespace korvel::sql::execution::engine::bulk {
class BulkLoader;
}  // namespace korvel::sql::execution::engine::bulk
namespace korvel::sql::execution::engine {
class ResultSink;
class StatementText;
}  // namespace korvel::sql::execution::engine

namespace korvel::sql::execution::engine {

// What the start-up passes beside the settings; the defaults are the running server's.
struct EngineOptions {
    platform::FileLayer files;  // FileLayer(faults) in tests
    // The installed replication section when absent.
    std::optional<common::config::ReplicationSettings> replication;
    // The row-count throttle's clock; the steady clock when empty.
    std::function<Clock::time_point()> clock;
    // The clocks, sleep and back-off of the background threads; the real ones when empty.
    BackgroundTiming threads;
    // The installed lock and tail waits when absent.
    std::optional<common::config::LockTimeouts> lock_timeouts;
    // The bytes of the change pushes, from the wire layer; without it nothing can subscribe to the hub.
    std::shared_ptr<const PushEncoder> push_encoder;
};

// A table flush this long is reported: a bulk client or an insert over the soft limit waited for it.
inline constexpr std::chrono::seconds kSlowTableFlush{30};
// The crash points of `Engine::checkpoint_all`, after its memtable step and after its segment step.
inline constexpr std::string_view kCheckpointAfterMemtables = "engine.checkpoint.after_memtables";
inline constexpr std::string_view kCheckpointAfterSegments = "engine.checkpoint.after_segments";
// The crash points of COMMIT: its rows made visible; their durability confirmed, before the keys go.
inline constexpr std::string_view kCommitAfterCommitTxn = "commit.after_commit_txn";
inline constexpr std::string_view kCommitAfterDurableWait = "commit.after_durable_wait";
// ROLLBACK with the counts retracted and the deferred work dropped, before the staged rows go.
inline constexpr std::string_view kRollbackBeforeStagedRows = "rollback.before_staged_rows";

class Engine : public EngineServices, public std::enable_shared_from_this<Engine> {
    struct Token {};

  public:
    // Opens the data directory `settings.data_dir`: DDL recovery, catalogs (creating the default database's
    // and one per database directory without one), the segment manager and its flush thread, the hubs, the
    // batch writer and its threads, every table's durable tails, the transaction registry, a primary's
    // replication log, footer rollbacks, the user store, the auto-increment counters (raised above every
    // stored value), the index, hot-store and baseline stores. A failed step's error is returned unchanged
    // and the threads started so far are stopped.
    static std::shared_ptr<Engine> open(const common::config::EngineStorageSettings& settings,
                                        const common::config::PubSubSettings& pubsub, EngineOptions options = {});

    explicit Engine(Token);
    Engine(const Engine&) = delete;
    Engine& operator=(const Engine&) = delete;
    ~Engine();

    // ---- flush, checkpoint and shutdown (flush.cpp)
    // Logs "engine shutdown: checkpointing resident data", stops the auto-compaction and close-of-day
    // threads, checkpoints (a failure is logged, "engine shutdown checkpoint failed"), then stops the batch
    // writer's and the segment manager's threads. Later calls do nothing; never fails.
    void shutdown();
    // The flushes the services record declares.
    void flush_all_tables() override;
    std::uint64_t flush_table_buffers(std::string_view database, std::string_view table) override;
    void optimize_flush_table(std::string_view database, std::string_view table,
                              std::string_view partition) override;
    // The memtables whose rows no durable tail holds into segments, the active segments written out and
    // every catalog saved (failed saves dropped): nothing buffered is lost by a stop after it.
    void checkpoint_all();

    // ---- catalog changes (catalog_access.cpp)
    // A standby's catalog of `database` after the primary replaced its file: read and parsed before the
    // write lock is taken (an absent file gives an empty catalog, created and saved under the lock), then
    // put in place of the old one. A name `catalog::validate_identifier` refuses is its `Sql` error before any
    // path is formed; a load error ("failed to read catalog: {}", "failed to parse catalog: {}", the save
    // errors) is thrown with the map untouched.
    void reload_database_catalog(std::string_view database);
    // The database's catalog leaves the map; an unknown one changes nothing. A refused name as above.
    void forget_database(std::string_view database);

    // ---- statements (engine/core)
    // One SQL text: the standby's read-only gate, the fast INSERT road for a text starting with I or i,
    // else the parse, exactly one statement (`Sql` "empty query", "multi-statement strings are not
    // supported here ({} statements); send them one at a time") and dispatch. On a primary a catalog or
    // user-management statement that succeeded sends its rewritten metadata file to the standbys.
    QueryResult execute(Session& session, std::string_view sql);
    // A request's statement, the one entry of the wire (core/statement_road.cpp). A text that is not an
    // INSERT, sent where `sink` streams, is one SELECT with FROM and without subqueries outside a
    // transaction: the privileges checked, its batches go to `sink` as they come and no result is returned.
    // Any other text runs whole as `execute` runs it, with the parse `text` holds (then no fast road) and its
    // privileges checked once: not again when the streamed road checked them. `sink` hears the road before
    // the statement takes it.
    std::optional<QueryResult> run(Session& session, StatementText& text, ResultSink& sink);
    // Texts inside `execute` now.
    std::uint64_t statements_in_flight() const { return statements_in_flight_.load(); }
    // Authorisation, the refusals inside a transaction, then the statement's handler. The session's
    // transaction fields change only on success.
    QueryResult dispatch(Session& session, const parser::Statement& statement);


    // ---- prepared statements (engine/core/prepared_exec.cpp)
    // One execution of `entry` with its `params`: the standby gate on its text, the values bound into a
    // copy of the template, authorisation, then the SELECT road (a parameterless, subquery-free SELECT
    // keeps its optimised plan in the entry, reused while the database and the tables' schemas stay) or
    // dispatch.
    QueryResult execute_prepared(Session& session, prepared::PreparedStatement& entry);
    // Every parameter row bound into the INSERT or REPLACE template and the rows combined into one
    // statement, authorised and dispatched once; nothing is written unless every row binds.
    QueryResult execute_prepared_batch(Session& session, const prepared::PreparedStatement& entry,
                                       const std::vector<std::vector<types::ScalarValue>>& rows);
    // The columns of each table a SELECT's FROM clause names, keyed as the query writes it, unqualified
    // names in `database`; tables that do not exist are left out. Read under the catalogs' read lock.
    planner::TableSchemaMap check_prepared_schema(std::string_view database, const parser::Statement& statement) const;

    QueryResult use_database(Session& session, std::string_view name) const;
    QueryResult begin(Session& session);
    QueryResult commit_statement(Session& session);
    QueryResult rollback_statement(Session& session);
    // Ends the session's transaction. With writes: its deferred DELETE and UPDATE work applied under their
    // locks (a failure there changes nothing of the session and keeps the work for a later COMMIT), its rows
    // made visible and then durable (one retry after 50 ms), the commit work finished; then its staged keys
    // are released. A second failed wait is `Storage` and leaves the transaction open and commit-applied:
    // it takes no more writes, a COMMIT retries the durability and a ROLLBACK can only end it. A transaction
    // whose ROLLBACK failed can only be rolled back.
    void commit(Session& session);
    // The rows discarded, staged and deferred. The tables' row counts lose the transaction's inserted rows
    // (each database's catalog saved once), its buffers go and its staged keys are undone. A failure to
    // drop the staged rows keeps the transaction open and rollback-only; a retry retracts nothing twice.
    std::uint64_t rollback(Session& session);
    // The transaction's deferred DELETE and UPDATE records taken out of the mutation buffer and applied one
    // table at a time under the table's lock or its named partitions' locks, each with the transaction's
    // own memtables of the table as the rows its deletes wait on; the follow-up work they leave. At the
    // first failure the records not yet applied are put back and the error thrown; tables applied before
    // stay applied (only their inserted-row counts go back).
    storage::segment_manager::DeferredCommitOutputs prepare_deferred_commit(std::uint64_t txn);
    // After the durable wait: each rewritten segment's delete journal finalised under its table's lock and
    // each changed memtable's statement guards removed, then the work's change events published. Failures
    // are dropped: a journal or guard left behind is settled at the next start.
    void apply_deferred_commit(storage::segment_manager::DeferredCommitOutputs work);

    // ---- hot stores and background threads

    // ---- the auto-compaction and close-of-day threads (auto_compact.cpp, close_of_day.cpp)
    // Fills the close-of-day slot; false when it is taken or the engine was shut down (the thread given is
    // then stopped).
    bool install_close_of_day_thread(common::thread_supervisor::SupervisedThread thread);
    // The names of the engine's own background threads now held, auto-compaction first.
    std::vector<std::string> background_threads() const;
    // The daily archival of one table (close_of_day.cpp): its buffers flushed, its active segments sealed,
    // its resident state dropped, the partitions touched since the last close compacted and its indexes
    // rebuilt, then today's local date, the close instant (both by `timing`'s clocks) and the mirror
    // coverage saved in its catalog. `Sql` "database '{}' does not exist", "table '{}.{}' does not exist";
    // the flush, seal, compaction and catalog-save errors pass through unchanged and record no close.
    void close_of_day_archive(std::string_view database, std::string_view table, const BackgroundTiming& timing = {});
    // ---- end of the background threads

    // ---- direct writes into segments and the resident-store loading (engine/bulk)
    bulk::BulkLoader& bulk() const { return *bulk_; }

  private:
    // Exactly one statement, dispatched; its metadata event sent on a primary.
    // The whole road of `execute` and `run`; `authorized` when the statement's privileges were checked.
    QueryResult run_whole(Session& session, StatementText& text, bool authorized);
    QueryResult run_statements(Session& session, std::vector<parser::Statement> statements, bool authorized);
    // `dispatch` past its authorisation.
    QueryResult dispatch_authorized(Session& session, const parser::Statement& statement);
    // The transaction's staged rows made visible and waited for (the tail-failure flush included); the
    // resident stores of their tables invalidated on every exit. `before_fallback` runs before the first
    // fallback flush. The change events of the rows made visible join `changes`, also when the wait fails.
    void make_committed_rows_visible(std::uint64_t txn, bool with_crash_point,
                                     std::vector<storage::pubsub::HeldChange>& changes,
                                     const std::function<void()>& before_fallback = {});
    // COMMIT's one retry: what is still staged made visible and waited for, then, whatever that did, every
    // memtable whose rows wait for the tail flushed to segments. Change events as above.
    void retry_commit_durability(std::uint64_t txn, std::vector<storage::pubsub::HeldChange>& changes);
    // Commit work of deletes that took effect, and change events of rows made visible, while the
    // transaction's COMMIT did not finish: kept until a later COMMIT or ROLLBACK ends the transaction and
    // finishes it.
    void keep_commit_work(std::uint64_t txn, storage::segment_manager::DeferredCommitOutputs work);
    storage::segment_manager::DeferredCommitOutputs take_kept_commit_work(std::uint64_t txn);

    mutable std::mutex threads_mu_;
    std::optional<common::thread_supervisor::SupervisedThread> auto_compact_thread_;  // guarded by `threads_mu_`
    std::optional<common::thread_supervisor::SupervisedThread> close_of_day_thread_;  // guarded by `threads_mu_`
    bool shut_down_ = false;                                                           // guarded by `threads_mu_`

    std::mutex kept_commit_work_mu_;
    std::unordered_map<std::uint64_t, std::unique_ptr<storage::segment_manager::DeferredCommitOutputs>>
        kept_commit_work_;  // guarded by `kept_commit_work_mu_`

    std::atomic<std::uint64_t> statements_in_flight_{0};
    std::string replication_role_;  // as configured when opened; the bulk paths refuse a primary
    std::unique_ptr<bulk::BulkLoader> bulk_;  // from the end of `open` on
};

}  // namespace korvel::sql::execution::engine
