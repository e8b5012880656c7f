#pragma once
// `StorageContext`: everything the segment layer reaches outside itself, passed explicitly to every
// operation that does I/O instead of process-wide hooks: the file layer (with a test's fault injector), the
// data-parallel pool, a snapshot of the settings with the limits built from it (the query memory pool), the durable tail's answer to "how much of a memtable is durable", the open
// transactions' answer to "is this table pinned" and the replication sink. There is no default for the
// durable-rows source nor for the transactions: a start-up that forgot one cannot build a context, instead
// of silently rolling committed statements back or compacting under an open transaction.
//
// For later subsystems (durable tail, index files, segment manager):
//   StorageContextPtr ctx = StorageContext::create({
//       .files = platform::FileLayer(),                  // FileLayer(faults) in tests
//       .durable_rows = tail_recovery,                   // required
//       .txn_mutations = txn_buffers,                    // required
//       .replication = std::make_shared<ReplicationSink>(),  // attach() the log once it exists
//       .settings = StorageSettings::installed(),
//   });
//   ctx->files().replace_atomic(path, bytes);  ctx->files().crash_point("tail.after_sync");
//   ctx->pool().map(n, job);  ctx->durable_rows().unflushed_tails_with_prefix(dir, id);
// The context is immutable once built and shared by reference counting: readers, writers and queued
// retirements keep it alive (`shared_from_this`). Any thread may use it.

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/config/engine_settings.h"
#include "common/exec_pool.h"
#include "platform/fs.h"
#include "platform/uuid.h"
#include "storage/segment_manager/services.h"

namespace korvel::common {
class QueryMemoryPool;
}  // namespace korvel::common

namespace korvel::storage::segment {

namespace fs = std::filesystem;

// A memtable's 16-byte UUID.
using MemtableId = platform::Uuid;
// A new random version-4 UUID: the one generator of memtable ids and other random names of the storage.
inline MemtableId new_random_uuid() { return platform::random_uuid(); }

// ---- durable tail
// The durable tail's side of statement journals; the durable tail implements it. Called from any thread.
class DurableRows {
  public:
    virtual ~DurableRows() = default;
    // (table directory, memtable id) -> the durable request count of that memtable's tails and flush
    // intents; 0 when nothing qualifies.
    virtual std::uint64_t unflushed_tails_with_prefix(const fs::path& table_dir, const MemtableId& id) const = 0;
};

// For tools and tests that open segments without a durable tail: no memtable is durable, so statement
// journals roll back. Never a default: it has to be named where a context is built.
class NoDurableTail final : public DurableRows {
  public:
    std::uint64_t unflushed_tails_with_prefix(const fs::path&, const MemtableId&) const override { return 0; }
};

// ---- open transactions
// For tools and tests without transactions: no table is ever pinned. Never a default either.
class NoOpenTransactions final : public segment_manager::TxnMutations {
  public:
    bool is_table_pinned(std::string_view, std::string_view) const override { return false; }
};

// ---- replication
// The segment-level events, in the field order the replication log encodes them.
// A new or grown segment (kind tag 2). `kind` is 1 when the producer named the file, 0 when the name came
// from the partition's active writer.
struct SegmentEvent {
    std::string database;
    std::string table;
    std::string segment;  // the segment's file name
    std::uint8_t kind = 0;
    std::vector<MemtableId> memtable_ids;
    friend bool operator==(const SegmentEvent&, const SegmentEvent&) = default;
};

// A rewritten delete bitmap (kind tag 3).
struct DeleteBitmapEvent {
    std::string database;
    std::string table;
    std::string segment;  // the segment's file name
    std::vector<std::uint8_t> bitmap;
    std::uint64_t deleted_count = 0;  // the footer's u64 before the bitmap
    friend bool operator==(const DeleteBitmapEvent&, const DeleteBitmapEvent&) = default;
};

// Segments replaced by others (kind tag 4), file names only.
struct SegmentReplacementEvent {
    std::string database;
    std::string table;
    std::vector<std::string> added;
    std::vector<std::string> removed;
    friend bool operator==(const SegmentReplacementEvent&, const SegmentReplacementEvent&) = default;
};

// Files deleted outright (kind tag 5): segment file names of the table directory and, from TRUNCATE TABLE,
// the names of the memtable tails it dropped ("<id>.<unique>.tail" of `memtable_tail`, which
// `durable_tail::parse_file_entry` reads): the tail, its sidecars and its memtable go with such a name.
struct SegmentsRemovedEvent {
    std::string database;
    std::string table;
    std::vector<std::string> segments;
    friend bool operator==(const SegmentsRemovedEvent&, const SegmentsRemovedEvent&) = default;
};

// A written update or delete sidecar of a memtable's tail, the whole file with its checksum, as a standby
// stores it.
struct SidecarEvent {
    std::string database;
    std::string table;
    MemtableId memtable_id{};
    std::uint8_t kind = 0;  // 0 delete sidecar, 1 update sidecar
    std::uint64_t unique = 0;
    std::vector<std::uint8_t> bytes;
    friend bool operator==(const SidecarEvent&, const SidecarEvent&) = default;
};

// The replication log as the storage layer sends to it; implemented by the replication subsystem, which
// hands each event to its tail-commit thread. Shared; any thread. None reports anything to the caller: a
// dropped event is the log's own business.
class ReplicationLog {
  public:
    virtual ~ReplicationLog() = default;
    virtual void submit_event(DeleteBitmapEvent event) = 0;
    virtual void submit_segment_event(SegmentEvent event) = 0;
    virtual void submit_replacement_event(SegmentReplacementEvent event) = 0;
    virtual void submit_removal_event(SegmentsRemovedEvent event) = 0;
    virtual void submit_sidecar(SidecarEvent event) = 0;
    // A memtable's durable tail changed in a way no event carries (rewritten whole or cleared in place),
    // after that change is durable: every standby must come back for a snapshot.
    virtual void require_snapshot(std::string_view reason) = 0;
};

// Where the storage layer's replication events go (delete bitmaps, segments, tail sidecars): empty until the
// engine attaches the replication log (on a primary, once the segment manager is open). The one way in for
// every writer holding the context. Thread-safe; not copyable.
class ReplicationSink {
  public:
    ReplicationSink() = default;
    ReplicationSink(const ReplicationSink&) = delete;
    ReplicationSink& operator=(const ReplicationSink&) = delete;

    void attach(std::shared_ptr<ReplicationLog> log) { log_.store(std::move(log)); }
    // Attaches `log` only when none is attached yet; false (and `log` dropped) otherwise.
    bool attach_once(std::shared_ptr<ReplicationLog> log) {
        std::shared_ptr<ReplicationLog> none;
        return log_.compare_exchange_strong(none, std::move(log));
    }
    // Null while no log is attached.
    std::shared_ptr<ReplicationLog> log() const { return log_.load(); }

  private:
    std::atomic<std::shared_ptr<ReplicationLog>> log_;
};

// ---- settings and pool
// The process-wide settings the storage layer reads, taken once when the context is built.
struct StorageSettings {
    std::int32_t bulk_zstd_level = 0;
    std::uint64_t reader_cache_capacity = 0;
    common::config::LockTimeouts lock_timeouts;
    bool tail_archive = false;
    // The `buffer` limits: permit counts and the query memory budget.
    common::config::ExecutionLimits limits;

    // The installed values. Build it after the start-up settings are installed: before that the getters give
    // their fallbacks, and the lock timeouts' fallback then stays for the life of the process.
    static StorageSettings installed();
};

// The data-parallel pool the per-column jobs and parallel decodes run on: the process-wide one. Cheap to
// copy; any thread.
class ExecPool {
  public:
    std::size_t concurrency() const { return common::exec_pool::concurrency(); }
    void run(std::size_t n, const std::function<void(std::size_t)>& task) const { common::exec_pool::run(n, task); }
    // Results in index order; the first exception of a task is rethrown (common::exec_pool::map).
    template <class F>
    auto map(std::size_t n, F&& f) const {
        return common::exec_pool::map(n, std::forward<F>(f));
    }
};

// ---- the context
class StorageContext;
using StorageContextPtr = std::shared_ptr<const StorageContext>;

class StorageContext : public std::enable_shared_from_this<StorageContext> {
  public:
    struct Parts {
        platform::FileLayer files;
        std::shared_ptr<const DurableRows> durable_rows;  // required
        std::shared_ptr<const segment_manager::TxnMutations> txn_mutations;  // required
        std::shared_ptr<ReplicationSink> replication;    // required; may stay empty
        StorageSettings settings;
        ExecPool pool;
    };

    // An `InternalFault` when the durable-rows source, the transactions or the replication sink is missing.
    // The query memory pool is sized from `settings.limits`.
    static StorageContextPtr create(Parts parts);
    // Parts for tools and tests that run without a durable tail or transactions: `NoDurableTail`,
    // `NoOpenTransactions` and an empty replication sink, named by the one call that asks for them.
    static Parts standalone_parts();

    StorageContext(const StorageContext&) = delete;
    StorageContext& operator=(const StorageContext&) = delete;

    const platform::FileLayer& files() const { return parts_.files; }
    const ExecPool& pool() const { return parts_.pool; }
    const StorageSettings& settings() const { return parts_.settings; }
    const DurableRows& durable_rows() const { return *parts_.durable_rows; }
    const segment_manager::TxnMutations& txn_mutations() const { return *parts_.txn_mutations; }
    ReplicationSink& replication() const { return *parts_.replication; }
    common::QueryMemoryPool& query_memory() const { return *query_memory_; }

  private:
    explicit StorageContext(Parts parts);
    Parts parts_;
    std::shared_ptr<common::QueryMemoryPool> query_memory_;
};

// ---- segment manager
// The segment manager's side of publication: its caches. Must outlive the calls it is passed to; called
// from any thread.
class SegmentManagerHooks {
  public:
    virtual ~SegmentManagerHooks() = default;
    virtual void invalidate_segment_caches(const fs::path& segment) = 0;
};

// No caches: for tools, tests and the paths that run before a manager exists.
class NoSegmentManager : public SegmentManagerHooks {
  public:
    void invalidate_segment_caches(const fs::path&) override {}
};

// (database, table): the names of the segment's grandparent and parent directories, lossy UTF-8; none when
// either is missing.
std::optional<std::pair<std::string, std::string>> segment_path_components(const fs::path& segment);

// Sends a segment's delete bitmap to the standbys; nothing when no log is attached to the context's sink,
// the path lacks its database and table, or its file name is not UTF-8.
void emit_delete_bitmap_event(const StorageContext& ctx, const fs::path& segment,
                              std::span<const std::uint8_t> bitmap, std::uint64_t deleted_count);

}  // namespace korvel::storage::segment
