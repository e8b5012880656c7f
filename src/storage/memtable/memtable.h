#pragma once
// A memtable: the newest rows of one partition of one table, until a flush writes them into segments. Its
// rows are also in the table's durable tail, so they may be dropped (spilled) and read back from the tail
// on first use. The rows are a list of sealed chunks, never changed again, and one open chunk that grows in
// place while nobody shares it; a reader's snapshot shares the chunks, so a read beside steady appends
// costs the open chunk at most, not the memtable. Appends only queue their batches (the partition lock is
// held for them), and the first reader after them folds the queue in: a shared open chunk is sealed as it
// stands and the queue starts the next one, and runs of small sealed chunks are merged now and then so a
// snapshot spans few chunks.
//
//   auto m = Memtable::create("db", "t", "", columns);   // `Memtable::new`
//   m->append(ctx, std::move(batch));                     // under the partition's mutation lock
//   auto rows = m->shared_data(ctx);                      // reloads a spilled memtable first
//
// Always held through `std::shared_ptr`; the store owns the registered ones. Not copyable; any thread.
// Lock order within a memtable: `pending_batch`, then `spilled`, then `tail_path`; `visibility` alone.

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
#include <vector>

#include "base/error.h"
#include "platform/rw_lock.h"
#include "storage/segment/context.h"
#include "types/column_def.h"
#include "types/record_batch.h"

namespace korvel::storage::memtable {

// True when `p` is the only handle to its batch, so the caller (holding the lock under which handles are
// copied) may change the batch in place. `use_count` is a relaxed load; the fence orders the last other
// holder's reads, which its release of the handle published, before the caller's writes. The thread
// sanitizer cannot see fences, so its builds always take the copying path (same results).
inline bool sole_owner(const std::shared_ptr<types::RecordBatch>& p) {
#if defined(__SANITIZE_THREAD__)
    (void)p;
    return false;
#else
    if (p.use_count() != 1) return false;
    std::atomic_thread_fence(std::memory_order_acquire);
    return true;
#endif
}

struct MemtableScanSpec;
struct MemtableScanOutcome;
using RowFilter = std::function<types::RecordBatch(const types::RecordBatch&)>;
using RowPositions = std::set<std::uint32_t>;

namespace fs = std::filesystem;
using segment::MemtableId;
using segment::StorageContext;
using Clock = std::chrono::steady_clock;

// The lifecycle byte. Live means `Active`: every test is written as "not 1, 2 or 3".
enum class MemtableState : std::uint8_t { Active = 0, Flushing = 1, Flushed = 2, Retired = 3 };

// Who may see a memtable's rows: a reader in transaction T (0 outside one) sees `Committed`, and
// `Pending` with T.
struct MemtableVisibility {
    enum class Kind : std::uint8_t { Pending, Committed, Aborted };
    Kind kind = Kind::Committed;
    std::uint64_t txn = 0;  // for `Pending` only

    static MemtableVisibility pending(std::uint64_t t) { return {Kind::Pending, t}; }
    static MemtableVisibility committed() { return {Kind::Committed, 0}; }
    static MemtableVisibility aborted() { return {Kind::Aborted, 0}; }
    bool visible_to(std::uint64_t reader_txn) const {
        return kind == Kind::Committed || (kind == Kind::Pending && txn == reader_txn);
    }
    friend bool operator==(const MemtableVisibility&, const MemtableVisibility&) = default;
};

// Where a spilled memtable's rows are, and how many the tail should give back.
struct SpilledTail {
    fs::path path;
    std::uint64_t rows = 0;
    friend bool operator==(const SpilledTail&, const SpilledTail&) = default;
};

class Memtable {
    struct Token {};

  public:
    using BatchPtr = std::shared_ptr<const types::RecordBatch>;

    // `Memtable::new`: a random v4 id, an empty batch of `schema`, committed, `Active`.
    static std::shared_ptr<Memtable> create(std::string database, std::string table, std::string partition,
                                            std::vector<types::ColumnDef> schema);
    // As `create`, owned by and pending for `txn` (non-zero).
    static std::shared_ptr<Memtable> new_for_transaction(std::string database, std::string table,
                                                         std::string partition,
                                                         std::vector<types::ColumnDef> schema, std::uint64_t txn);
    // A memtable whose `rows` rows live only in the tail `path`: spilled, committed, `Active`.
    static std::shared_ptr<Memtable> from_recovered_tail(const MemtableId& id, std::string database,
                                                         std::string table, std::string partition,
                                                         std::vector<types::ColumnDef> schema, std::uint64_t rows,
                                                         fs::path path);

    Memtable(Token, const MemtableId& id, std::string database, std::string table, std::string partition,
             std::vector<types::ColumnDef> schema);
    Memtable(const Memtable&) = delete;
    Memtable& operator=(const Memtable&) = delete;

    // ---- identity and counters (no lock)
    const std::string& database() const { return database_; }
    const std::string& table() const { return table_; }
    const std::string& partition() const { return partition_; }
    const std::vector<types::ColumnDef>& schema() const { return schema_->columns; }
    const MemtableId& id() const { return id_; }
    Clock::time_point created_at() const { return created_at_; }
    std::uint64_t row_count() const { return row_count_.load(std::memory_order_acquire); }
    std::uint64_t owner_txn() const { return owner_txn_.load(std::memory_order_acquire); }
    std::uint64_t batch_version() const { return batch_version_.load(std::memory_order_acquire); }
    MemtableState state() const { return static_cast<MemtableState>(state_.load(std::memory_order_relaxed)); }
    void set_state(MemtableState s) { state_.store(static_cast<std::uint8_t>(s), std::memory_order_relaxed); }
    // Not `Flushing`, `Flushed` or `Retired`.
    bool is_live() const;
    bool tail_write_failed() const { return tail_write_failed_.load(std::memory_order_acquire); }
    // Never cleared.
    void set_tail_write_failed() { tail_write_failed_.store(true, std::memory_order_release); }
    // Holds only the new versions of rows a transaction updated: their "updated" events carry them, so the
    // commit does not announce them again as inserted rows, and no later INSERT appends here. Never cleared.
    bool holds_update_images() const { return update_images_.load(std::memory_order_acquire); }
    void set_holds_update_images() { update_images_.store(true, std::memory_order_release); }

    // ---- visibility
    MemtableVisibility visibility() const;
    // `Committed`, owner 0.
    void mark_committed();
    // `Aborted`; owner, state and rows stay.
    void mark_aborted();

    // ---- the batch and the spill record
    bool is_spilled() const;
    std::optional<SpilledTail> spilled() const;
    std::optional<fs::path> tail_path() const;
    // The in-memory rows as they stand (none while spilled); no reload. One chunk is handed out as it is;
    // several come as one batch of gathered views over them, made once per fold and shared by readers.
    BatchPtr pending_snapshot() const;
    // The rows after a reload; none when the reload fails (it has logged why) or no batch is held.
    BatchPtr shared_data(const StorageContext& ctx);
    // Releases the batch; `row_count`, `spilled` and `state` stay.
    void drop_data();
    // Takes the rows out (reloading first): the batch itself when nobody shares it, else a copy. None
    // without a batch or when the reload fails.
    std::optional<types::RecordBatch> take_batch(const StorageContext& ctx);
    // The batch becomes the rows; not spilled, `row_count` its rows, `batch_version` + 1.
    void install_batch(types::RecordBatch batch);
    // As `install_batch` with `durable`, what the tail holds, and `refusals` + 1: the rows of statements
    // refused after their tail write failed leave. Under the partition's mutation lock and the table's flush
    // lock, so no flush holds a claim on the rows.
    void drop_refused_rows(types::RecordBatch durable);
    // How often `drop_refused_rows` ran; never goes back. An insert notes it at its append: moved when its
    // failed wait looks, its rows are gone.
    std::uint64_t refusals() const { return refusals_.load(std::memory_order_acquire); }

    // ---- reads and replacements (storage/memtable/reads.cpp, scan.cpp)
    // The snapshot DML stages on: every column turned into a gather view once per batch, so taking rows
    // from it copies row lists, not values. None without a batch; a failed reload throws.
    BatchPtr share_batch(const StorageContext& ctx);
    // Installs `batch` while the memtable is `Active` (checked again under the batch lock, a flush may have
    // started): `row_count` its rows, `batch_version` + 1. False, batch dropped, otherwise or when the
    // reload fails.
    bool replace_pending_batch(const StorageContext& ctx, std::shared_ptr<types::RecordBatch> batch);
    // The same with a batch this memtable held before and others may still hold (an undo puts it back): the
    // memtable changes a batch in place only while it holds the sole handle, so sharing it is safe.
    bool reinstall_pending_batch(const StorageContext& ctx, BatchPtr batch);
    // One memtable's part of a query: the rows left after the transaction's own pending deletions
    // (`exclusions`, may be null) and the pushed filter (may be empty), ordered and projected.
    // `Skipped` without a batch or when the reload fails; throws what alignment, exclusion or filter throw.
    MemtableScanOutcome scan_with_predicate(const StorageContext& ctx, const MemtableScanSpec& spec,
                                            const RowPositions* exclusions, const RowFilter& filter);

    // ---- spill and reload
    // Drops an `Active`, unspilled, non-empty batch whose rows are all in the tail `path`; false otherwise.
    bool spill_to_tail(fs::path path);
    // The standby's count of a replicated tail: a spilled memtable takes the counts; one with a tail path
    // becomes spilled there; otherwise nothing changes.
    void mark_spilled(std::uint64_t rows);
    // Reads a spilled memtable's tail back and installs it; nothing when not spilled. On failure the
    // memtable stays spilled and the error (logged) is thrown.
    void materialize_spilled(const StorageContext& ctx);
    // Estimated heap bytes of the in-memory batch; 0 while spilled.
    std::uint64_t memory_bytes() const;

    // ---- appends (under the partition's mutation lock)
    // Adds the batch's rows; returns their count. The first rows of an empty memtable are adopted as they
    // are; later ones must match its columns in count and type, and each text column must still fit one
    // `VarData` ("VarData would exceed 4294967295 bytes"). A refused or failed append changes nothing; out of
    // memory, `ResourceBusy` "out of memory adding {} rows to a memtable".
    std::uint64_t append(const StorageContext& ctx, types::RecordBatch batch);

  private:
    friend class MemtableStore;
    // A renamed copy of `from`: the same id and partition, in `table`.
    static std::shared_ptr<Memtable> renamed(const Memtable& from, std::string table);
    void set_tail_path(std::optional<fs::path> path);
    // Sets `spilled` (its lock held for writing) and counts the change, so a reload that read an older
    // record does not install its rows.
    void set_spilled_locked(std::optional<SpilledTail> record);
    // With `pending_mu_` held for writing: the batch adopted or queued, all or nothing.
    void append_locked(types::RecordBatch batch);
    // With `pending_mu_` held for writing: the queued appends folded into the chunks. All or nothing;
    // out of memory, `ResourceBusy` "out of memory adding {} rows to a memtable".
    void fold_appended_locked() const;
    // With `pending_mu_` held for writing, after a seal: trailing runs of small sealed chunks merged into
    // one. Best effort: out of memory, the chunks stay as they are.
    void merge_sealed_locked() const;
    // With `pending_mu_` held: the rows of the chunks and the queued appends.
    std::uint64_t held_rows_locked() const;
    // With `pending_mu_` held: the snapshot that needs no building (the one chunk, or the views made since
    // the last fold); none when it must be built or no batch is held.
    std::shared_ptr<types::RecordBatch> ready_snapshot_locked() const;
    // With `pending_mu_` held for writing and the queue folded: every row as one batch. None without a batch.
    std::shared_ptr<types::RecordBatch> snapshot_locked() const;
    // With `pending_mu_` held for writing: `open` becomes all the rows (none: no batch). Throws nothing.
    void set_rows_locked(std::shared_ptr<types::RecordBatch> open) const;
    // The rows with the queued appends folded in (all or nothing), as one handle a successor may share: a
    // shared chunk is never grown. None without a batch.
    std::shared_ptr<types::RecordBatch> folded_batch_handle();

    // A sealed chunk: its rows never change while it is in the list.
    struct Chunk {
        std::shared_ptr<types::RecordBatch> batch;
        // Rows 0..n-1, made for the first snapshot that gathers over the chunk and kept.
        std::shared_ptr<const std::vector<std::uint32_t>> identity;
        // 0 when sealed, one more per merge; `kFullChunk` once big enough to stay as it is.
        std::uint8_t level = 0;
    };
    static constexpr std::uint8_t kFullChunk = 0xff;

    const MemtableId id_;
    const std::string database_;
    const std::string table_;
    const std::string partition_;
    const std::shared_ptr<const types::Schema> schema_;
    const Clock::time_point created_at_;

    mutable platform::RwLock pending_mu_;
    // Folded by readers, hence mutable. The rows are `sealed_`, then `open_`, then `appended_`, in order;
    // no batch (dropped, spilled) is a null `open_` with both lists empty. Every chunk has the columns of the
    // first one; the first chunk's schema is the rows' schema.
    mutable std::vector<Chunk> sealed_;
    mutable std::shared_ptr<types::RecordBatch> open_;
    mutable std::vector<types::RecordBatch> appended_;
    // The views over several chunks, made by the first reader after a fold; dropped by the next change.
    mutable std::shared_ptr<types::RecordBatch> gathered_;
    mutable platform::RwLock spilled_mu_;
    std::optional<SpilledTail> spilled_;
    std::uint64_t spill_epoch_ = 0;  // under `spilled_mu_`
    mutable std::mutex tail_path_mu_;
    std::optional<fs::path> tail_path_;
    mutable platform::RwLock visibility_mu_;
    MemtableVisibility visibility_;

    std::atomic<std::uint64_t> row_count_{0};
    std::atomic<std::uint64_t> owner_txn_{0};
    std::atomic<std::uint64_t> batch_version_{0};
    std::atomic<std::uint64_t> refusals_{0};
    std::atomic<std::uint8_t> state_{0};
    std::atomic<bool> tail_write_failed_{false};
    std::atomic<bool> update_images_{false};
};

using MemtablePtr = std::shared_ptr<Memtable>;

// Rebuilds `source` in the column order and names of `target`: each target column takes the source column
// of its name (or former names), else its default in every row. Types are not converted: a differing type
// fails as `RecordBatch::try_new` does. Takes no lock.
types::RecordBatch align_batch_to_schema(const types::RecordBatch& source, std::span<const types::ColumnDef> target);
// True when a batch must be aligned before it meets `target`: the target has columns and the batch differs
// in column count or, position by position, in name (ASCII case ignored) or in column id where both carry one.
bool needs_alignment(const types::Schema& batch_schema, std::span<const types::ColumnDef> target);

}  // namespace korvel::storage::memtable
