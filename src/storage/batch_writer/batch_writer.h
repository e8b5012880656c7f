#pragma once
// `BatchWriter`: the write-side coordinator of the storage engine. It owns the memtable store, holds the
// segment manager and the durable-tail committer, runs the worker and flush threads and keeps one flush
// lock per table. Inserts, transactional commits and rollbacks, and every flush of memtable rows into
// segments go through it.
//
//   auto bw = BatchWriter::create(config_from_settings(settings), manager, hub);
//   auto [rows, ack] = bw->insert_locked("db", "t", "", batch, columns, 0, true);
//   bw->wait_pending_acks("db", "t", {*ack});
//   bw->shutdown();                                   // joins its threads, no time limit
//
// One per engine, built once at start-up and shared; not copyable. Any thread may call its operations.
// Lock order: table mutation lock, partition locks ascending, a table flush lock, the table's content
// write lock, the active-writer lock; the flush-lock map's mutex is innermost.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <span>
#include <string>
#include <string_view>
#include <thread>
#include <tuple>
#include <utility>
#include <vector>

#include "common/bounded_channel.h"
#include "common/config/engine_settings.h"
#include "common/thread_memo.h"
#include "storage/batch_writer/flush_targets.h"
#include "storage/durable_tail/committer.h"
#include "storage/durable_tail/flush_intent.h"
#include "storage/durable_tail/sidecar.h"
#include "storage/memtable/memtable.h"
#include "storage/memtable/store.h"
#include "storage/pubsub/change_sink.h"
#include "types/column_def.h"
#include "types/record_batch.h"

namespace korvel::storage::segment_manager {
class SegmentManager;
}  // namespace korvel::storage::segment_manager

namespace korvel::storage::batch_writer {

namespace fs = std::filesystem;
using memtable::Memtable;
using memtable::MemtablePtr;

inline constexpr std::size_t kWorkerChannelCapacity = 8192;

struct BatchWriterConfig {
    std::uint64_t flush_rows = 8192;
    std::uint64_t max_memtable_age_secs = 30;
    std::uint64_t memory_limit_bytes = 8589934592;
    std::uint64_t worker_threads = 1;
    std::uint64_t low_rate_max_rows = 8191;
    std::uint64_t low_rate_max_age_secs = 3600;
    std::uint64_t spill_min_age_secs = 60;
    bool spill_on_pressure = true;
    bool tail_async_fsync = false;
    // False only in tests that drive every flush themselves: the worker then only waits for `Stop`.
    bool worker_flushes = true;
    // A replication standby's: its memtables are the primary's tails, whose rows reach segments only by
    // the primary's flushes (fetched as its segments). No worker, timer, pressure or checkpoint flush runs,
    // and nothing spills.
    bool read_only = false;
};

// The settings record from the engine's storage values.
BatchWriterConfig config_from_settings(const common::config::EngineStorageSettings& settings);
// What the flush thread is given as its memory limit: at least 1.
inline std::uint64_t flush_thread_memory_limit(const BatchWriterConfig& c) {
    return c.memory_limit_bytes == 0 ? 1 : c.memory_limit_bytes;
}

// The message of the worker channel.
struct FlushRequest {
    enum class Kind : std::uint8_t { Flush, Stop };
    Kind kind = Kind::Stop;
    std::string database;
    std::string table;

    static FlushRequest flush(std::string database, std::string table) {
        return {Kind::Flush, std::move(database), std::move(table)};
    }
    static FlushRequest stop() { return {}; }
};

// One lock per exact (database, table); entries are made on first use and never removed. Any thread.
class TableFlushLocks {
  public:
    std::shared_ptr<std::mutex> lock_for(std::string_view database, std::string_view table);

  private:
    std::mutex mu_;
    std::map<std::pair<std::string, std::string>, std::shared_ptr<std::mutex>, std::less<>> locks_;
};

// Inserts into one partition line up here, blocking, before they take its mutation lock. That lock polls
// with a growing back-off, which turns writers arriving together into a convoy of sleeps; one writer at a
// time almost always finds it free at the first try. One gate per exact (database, table, partition), made
// on first use and never removed. Any thread; taken before the partition lock, never while holding it.
class PartitionInsertGates {
  public:
    struct Held {
        std::shared_ptr<std::timed_mutex> gate;
        std::unique_lock<std::timed_mutex> lock;
    };
    // Waits at most `timeout` (`ResourceBusy` as the partition lock's own timeout) and notices the
    // cancellation of the thread's query within 16 ms (its error, unchanged).
    Held enter(std::string_view database, std::string_view table, std::string_view partition,
               std::chrono::seconds timeout);

  private:
    // Keys are made once per partition, on its first insert; a thread's repeat finds its gate in its memo,
    // other look-ups go by views under the shared lock.
    using GateKey = std::tuple<std::string, std::string, std::string>;
    std::shared_ptr<std::timed_mutex> gate_for(std::string_view database, std::string_view table,
                                               std::string_view partition);

    const std::uint64_t memo_id_ = common::next_memo_owner_id();
    std::shared_mutex mu_;
    std::map<GateKey, std::shared_ptr<std::timed_mutex>, std::less<>> gates_;
};

// Whether an insert outside a transaction sets the partition's hot-store gap mark
// (`MemtableStore::set_partition_mark`); callers that keep the mark themselves skip it.
enum class PartitionMark { Set, Skip };

// What the insert path hands the commit thread for one batch.
struct PreparedTailAppend {
    std::vector<std::uint8_t> frame;  // the row frame, compressed and wrapped
    std::optional<std::vector<std::uint8_t>> extra;  // always none on the insert path
    std::uint64_t reserved = 0;
    std::uint64_t rows = 0;
};

// An acknowledgement slot with the memtable whose rows it covers.
struct PendingAck {
    durable_tail::AckSlotPtr slot;
    MemtablePtr memtable;
    // The memtable's `refusals` at the append.
    std::uint64_t refusals = 0;
};

struct AppendOutcome {
    std::uint64_t rows = 0;
    std::optional<PendingAck> ack;
};

// Everything a flush uses, shared by the batch writer, its threads and the callers of its flushes.
struct FlushParts {
    std::shared_ptr<segment_manager::SegmentManager> segments;
    std::shared_ptr<memtable::MemtableStore> memtables;
    std::shared_ptr<durable_tail::TailCommitter> committer;
    std::shared_ptr<TableFlushLocks> flush_locks;
    std::shared_ptr<FlushGroupTargets> targets;
};

// A claimed memtable and its rows as the claim took them.
struct FlushMember {
    MemtablePtr memtable;
    std::shared_ptr<const types::RecordBatch> batch;
};

// What an unfinished flush left behind: the memtables whose rows went into a segment.
struct FlushProgress {
    std::vector<const Memtable*> reached;
    // Set by a caller that owes the table a flush-epoch advance once the rows are in: a group written in
    // one piece advances it beside its cleanup and marks `epoch_advanced`.
    bool advance_epoch = false;
    bool epoch_advanced = false;
    bool any_reached() const { return !reached.empty(); }
    bool has(const Memtable* m) const;
};

// Tag of the one-insert wait, which marks the memtable's tail as failed before its fallback flush.
struct SegmentProtocol {};

// Proof that the calling thread holds mutation locks of one table: the whole table's (its lock, the
// table-wide writer flag and every partition lock) or those of listed partitions. Made only by
// `BatchWriter::with_table_locks` and `BatchWriter::with_partition_locks`, for the run of their body; the
// flushes that run inside a caller's locks take it instead of trusting a flag. Not copyable.
class HeldTableLocks {
  public:
    HeldTableLocks(const HeldTableLocks&) = delete;
    HeldTableLocks& operator=(const HeldTableLocks&) = delete;

    const std::string& database() const { return database_; }
    const std::string& table() const { return table_; }
    bool whole_table() const { return !partitions_; }
    // True when the partition's mutation lock is held (byte-exact key).
    bool covers(std::string_view partition) const;
    // `InternalFault` unless these are the whole table's locks.
    void require_table(std::string_view database, std::string_view table) const;
    // `InternalFault` unless these locks include the partition's.
    void require_partition(std::string_view database, std::string_view table, std::string_view partition) const;

  private:
    friend class BatchWriter;
    HeldTableLocks(std::string_view database, std::string_view table,
                   std::optional<std::vector<std::string>> partitions);

    std::string database_;
    std::string table_;
    std::optional<std::vector<std::string>> partitions_;  // none: the whole table
};

class BatchWriter {
    struct Token {};

  public:
    // Builds the writer and starts its threads; a thread that cannot be started ends the process. Without
    // `targets` the group flush writes through the segment manager directly.
    static std::shared_ptr<BatchWriter> create(BatchWriterConfig config,
                                               std::shared_ptr<segment_manager::SegmentManager> segments,
                                               std::shared_ptr<pubsub::ChangeSink> hub = nullptr,
                                               std::shared_ptr<FlushGroupTargets> targets = nullptr);
    BatchWriter(Token, BatchWriterConfig config, std::shared_ptr<segment_manager::SegmentManager> segments,
                std::shared_ptr<pubsub::ChangeSink> hub, std::shared_ptr<FlushGroupTargets> targets);
    BatchWriter(const BatchWriter&) = delete;
    BatchWriter& operator=(const BatchWriter&) = delete;
    ~BatchWriter();

    // Stop flag, `Stop` to the worker, joins, then the commit thread's shutdown and join. Later calls do
    // nothing.
    void shutdown();

    const BatchWriterConfig& config() const { return config_; }
    const std::shared_ptr<memtable::MemtableStore>& memtables() const { return parts_.memtables; }
    const std::shared_ptr<segment_manager::SegmentManager>& segments() const { return parts_.segments; }
    const std::shared_ptr<durable_tail::TailCommitter>& committer() const { return parts_.committer; }
    const FlushParts& parts() const { return parts_; }
    std::uint64_t insert_count() const { return insert_count_->load(); }
    std::size_t worker_count() const { return workers_.size(); }
    // Flush requests the insert path queued so far.
    std::uint64_t flush_requests_queued() const { return flush_requests_->load(); }

    // ---- held mutation locks: `body` runs once on the calling thread with the table's mutation locks (or the
    // listed partitions') held and the proof of it, as the segment manager's write sections run theirs (a
    // `DbError` releases the locks clean, any other exception poisons them). Empty `partitions` hold nothing.
    void with_table_locks(std::string_view database, std::string_view table,
                          const std::function<void(const HeldTableLocks&)>& body);
    void with_partition_locks(std::string_view database, std::string_view table, std::vector<std::string> partitions,
                              const std::function<void(const HeldTableLocks&)>& body);
    // The proof alone, for a caller that already holds every lock of the table (a DDL step run by
    // `state::with_table_and_partition_locks`); nothing is taken.
    void with_held_table_locks(std::string_view database, std::string_view table,
                               const std::function<void(const HeldTableLocks&)>& body);

    // ---- table flush locks
    std::shared_ptr<std::mutex> table_flush_lock(std::string_view database, std::string_view table);
    // Returns once no flush or drain of the table runs.
    void wait_table_flush(std::string_view database, std::string_view table);
    // Inside the caller's mutation locks: returns once no flush of the table holds claimed memtables whose
    // rows are not in a segment yet. The locks keep new claims of their partitions out, so the memtables
    // and segments read after it hold each of those rows in exactly one place.
    void wait_claimed_flushes(const HeldTableLocks& locks);

    // ---- insert path (insert.cpp)
    // The batch's tail payload, made before the partition lock is taken.
    static PreparedTailAppend prepare_tail_append(const types::RecordBatch& batch);
    // The partition's insert gate, held until the result is destroyed; `insert_locked` takes it.
    PartitionInsertGates::Held enter_insert_gate(std::string_view database, std::string_view table,
                                                 std::string_view partition);
    std::pair<std::uint64_t, std::optional<PendingAck>> insert_locked(std::string_view database,
                                                                      std::string_view table,
                                                                      std::string_view partition,
                                                                      types::RecordBatch batch,
                                                                      std::vector<types::ColumnDef> schema,
                                                                      std::uint64_t txn, PartitionMark mark);
    std::uint64_t insert_batch(std::string_view database, std::string_view table, std::string_view partition,
                               types::RecordBatch batch, std::vector<types::ColumnDef> schema, std::uint64_t txn,
                               PartitionMark mark);
    // Runs under the partition's (or the table's) mutation lock; `dir` is the table's directory.
    AppendOutcome append_to_memtable(std::string_view database, std::string_view table, std::string_view partition,
                                     types::RecordBatch batch, const std::vector<types::ColumnDef>& schema,
                                     std::uint64_t txn, std::optional<PreparedTailAppend> prepared,
                                     PartitionMark mark, const fs::path& dir);
    void wait_pending_acks(std::string_view database, std::string_view table, std::vector<PendingAck> acks);

    // ---- commit and rollback (commit.cpp)
    // The transaction's memtables made visible and submitted to their tails. With `changes`, what its
    // subscribers are owed is gathered there as the rows stand now, to be published once the acknowledgements
    // came back: the new versions of updated rows first, then the inserted rows. Nothing is published here.
    std::vector<PendingAck> commit_txn(std::uint64_t txn, bool locks_held,
                                       std::vector<pubsub::HeldChange>* changes = nullptr);
    std::optional<PendingAck> submit_committed_memtable(const MemtablePtr& m);
    // `locks_held`: the caller holds the memtables' partition locks, so a fallback flush takes none.
    // `before_fallback` runs once, before the first fallback flush.
    void flush_after_tail_failure(std::vector<PendingAck> acks, bool locks_held = false,
                                  const std::function<void()>& before_fallback = {});
    // The one-insert wait. Refused (the wait's error) when the fallback flush fails too, or an earlier
    // refusal dropped the rows; the refused rows leave the memtable, so that no later flush writes them.
    void flush_after_tail_failure(SegmentProtocol, std::string_view database, std::string_view table,
                                  const PendingAck& ack, bool locks_held = false);
    // Back to the rows of its tail, dropping those of refused statements, unless a flush took it first
    // (true) or its rows must stay where they are: a statement guard or another transaction's deferred
    // deletes hold it, or the tail does not read. `locks_held`: the caller holds its partition's lock.
    bool drop_refused_rows(const MemtablePtr& m, bool locks_held);
    // False when the memtable's rows stay only in memory: a pending statement guard deferred the flush, or
    // another transaction's deferred deletes kept the memtable out of it.
    bool defer_for_statement_guard(const MemtablePtr& m, bool locks_held = false);
    std::uint64_t rollback_txn(std::uint64_t txn);
    void redrive_durability();
    void commit_and_await(std::uint64_t txn);
    void persist_memtable_update(const MemtablePtr& m, std::span<const std::uint32_t> rows,
                                 std::vector<durable_tail::UpdateCell> cells, const types::RecordBatch& new_batch);

    // ---- group flush (group_flush.cpp)
    static void flush_memtables(const FlushParts& parts, std::vector<MemtablePtr> memtables, bool locks_held);
    static void flush_group(const FlushParts& parts, const std::vector<FlushMember>& members, FlushProgress& progress);
    // The members' rows go to the target as their batches, in member order, merged only for a new segment.
    static void write_durable_group(const FlushParts& parts, const std::vector<FlushMember>& members,
                                    const std::string& database, const std::string& table,
                                    const std::string& partition, std::uint64_t txn, const fs::path& table_dir,
                                    FlushProgress& progress);
    static void rewrite_memtable_tail(const FlushParts& parts, const MemtablePtr& m, const types::RecordBatch& batch);
    // Keeps the memtable unless a multi-leg statement guard is pending for it.
    static bool defer_group_member_for_statement_guard(const FlushParts& parts, const Memtable& m);

    // ---- drains, flushes and checkpoints (drain.cpp). Each drain holds the table's flush lock throughout.
    // `drain_table_tail` throws the drain's error. The three that clear or move memtables run after their
    // caller committed (the table already drained under the same locks): a failed drain is logged and the
    // memtables are cleared or moved all the same, so that no row of a dropped table stays behind.
    void drain_table_tail(std::string_view database, std::string_view table);
    std::uint64_t drain_tail_before_clear(std::string_view database, std::string_view table);
    std::uint64_t drain_tail_before_partition_clear(std::string_view database, std::string_view table,
                                                    std::string_view partition);
    std::uint64_t drain_tail_before_rename(std::string_view database, std::string_view table,
                                           std::string_view new_table);
    // The two flushes that run inside the caller's mutation locks: the whole table's for `flush_table`, the
    // partition's for `flush_table_partition`; other locks are an `InternalFault`.
    void flush_table(const HeldTableLocks& locks, std::string_view database, std::string_view table);
    void flush_table_partition(const HeldTableLocks& locks, std::string_view database, std::string_view table,
                               std::string_view partition);
    void flush_table_with_locks(std::string_view database, std::string_view table);
    void flush_partition_with_locks(std::string_view database, std::string_view table, std::string_view partition);
    void flush_selected_memtables(std::string_view database, std::string_view table,
                                  const std::vector<segment::MemtableId>& ids);
    void flush_all();
    void checkpoint_all();
    // Inside the caller's locks of the memtable's partition. A flush held back leaves the tail and throws.
    void flush_memtable_and_clear_tail(const HeldTableLocks& locks, const MemtablePtr& m);
    // True when a checkpoint ran.
    bool checkpoint_pending_tail(std::string_view database, std::string_view table, bool skip,
                                 std::uint64_t rows_to_rewrite);

    // ---- flush scheduling (flush_loop.cpp)
    static void worker_loop(const std::shared_ptr<common::bounded_channel::Receiver<FlushRequest>>& rx,
                            const std::shared_ptr<std::atomic<bool>>& stop, const FlushParts& parts,
                            const std::shared_ptr<std::atomic<std::uint64_t>>& insert_count,
                            std::uint64_t flush_rows);
    static void idle_worker_loop(const std::shared_ptr<common::bounded_channel::Receiver<FlushRequest>>& rx,
                                 const std::shared_ptr<std::atomic<bool>>& stop);
    // True when some group failed.
    static bool flush_queued_table(const FlushParts& parts, std::uint64_t flush_rows, const std::string& database,
                                   const std::string& table);
    // `tick` is one second outside tests.
    static void flush_thread_loop(const std::shared_ptr<std::atomic<bool>>& stop, const FlushParts& parts,
                                  std::uint64_t max_memtable_age_secs, std::uint64_t limit,
                                  std::uint64_t spill_min_age_secs, bool spill_on_pressure,
                                  std::chrono::milliseconds tick = std::chrono::seconds(1));
    static std::uint64_t spill_memtables_for_pressure(const FlushParts& parts, std::uint64_t limit,
                                                      std::uint64_t spill_min_age_secs);
    static void pressure_flush(const FlushParts& parts);
    static std::uint64_t force_flush_for_tail_files(const FlushParts& parts, std::uint64_t max_files_per_table);
    static void periodic_flush(const FlushParts& parts);

  private:
    fs::path table_dir(std::string_view database, std::string_view table) const;
    // The insert path's check that the table is there: its directory is looked at once per thread, then
    // the manager's registered state answers until a drop marks it removed (`remove_table_state`).
    bool table_present(std::string_view database, std::string_view table, const fs::path& dir) const;
    void wait_slot(durable_tail::AckSlot& slot) const;

    common::bounded_channel::Sender<FlushRequest> worker_tx_;
    std::vector<std::thread> workers_;
    BatchWriterConfig config_;
    FlushParts parts_;
    std::shared_ptr<std::atomic<bool>> stop_ = std::make_shared<std::atomic<bool>>(false);
    std::shared_ptr<PartitionInsertGates> insert_gates_ = std::make_shared<PartitionInsertGates>();
    const std::uint64_t present_memo_id_ = common::next_memo_owner_id();
    std::shared_ptr<std::atomic<std::uint64_t>> insert_count_ = std::make_shared<std::atomic<std::uint64_t>>(0);
    std::shared_ptr<std::atomic<std::uint64_t>> flush_requests_ = std::make_shared<std::atomic<std::uint64_t>>(0);
    std::thread flush_thread_;
    std::shared_ptr<pubsub::ChangeSink> pubsub_;
    std::mutex shutdown_mu_;
    bool shut_down_ = false;
};

using BatchWriterPtr = std::shared_ptr<BatchWriter>;

// The table's directory below the manager's data directory.
fs::path table_dir_of(const segment_manager::SegmentManager& segments, std::string_view database,
                      std::string_view table);
// True when the table's directory is there, false when it is not (ENOENT) or is no directory; a look-up
// that failed otherwise says nothing of the table and is its `Io` error.
bool table_dir_present(const segment::StorageContext& ctx, const fs::path& dir);

// ---- group flush helpers (group_flush.cpp)
std::vector<std::vector<MemtablePtr>> group_by_partition(std::vector<MemtablePtr> memtables);
// State 1 and the rows; none (state 2) for an empty memtable, none for one not live. A spilled memtable
// whose rows cannot be read back stays live and the read error is thrown.
std::shared_ptr<const types::RecordBatch> claim_for_flush(const segment::StorageContext& ctx, Memtable& m);
// The members' rows in member order, columns matched by position.
types::RecordBatch merge_members(const std::vector<FlushMember>& members);
// One flush intent per member, expecting `rows_before` plus the running sum of the members' rows.
void write_member_intents(const segment::StorageContext& ctx, const std::vector<FlushMember>& members,
                          const fs::path& table_dir, std::vector<durable_tail::FlushIntent>& written,
                          const std::string& segment_file, std::uint64_t rows_before);

// ---- the checkpoint's selection (drain.cpp)
// The candidates (consumed) a checkpoint must flush into segments, in their order and in the list's own
// storage: those with the tail-failure mark (no barrier for them), all of a table whose barrier failed (its
// tails may lack queued rows) and those no live tail holds. One barrier per table.
std::vector<MemtablePtr> select_checkpoint_memtables(const FlushParts& parts, std::vector<MemtablePtr> candidates);

// ---- spills under memory pressure (drain.cpp): run under the mutation locks of the candidates' partitions.
// Memtables spilled, stopping once the store's resident bytes are at or below `target`.
std::uint64_t spill_table_memtables(const segment::StorageContext& ctx, durable_tail::TailCommitter& committer,
                                    const fs::path& table_dir, const std::vector<MemtablePtr>& candidates,
                                    const memtable::MemtableStore& store, std::uint64_t target);
// True when the memtable gave up its rows to `tail`, which must hold exactly them.
bool spill_memtable(const segment::StorageContext& ctx, Memtable& m, const std::optional<fs::path>& tail);
// Bytes of the live, unspilled memtables' in-memory batches.
std::uint64_t resident_bytes(const memtable::MemtableStore& store);

}  // namespace korvel::storage::batch_writer
