/*
 * Builds memtables and hands their rows out, takes them back or replaces them whole. The rows sit
 * in sealed chunks, an open chunk and a queue of appends, all under `pending_mu_`, with a cached
 * gathered batch over them. A read first tries that cache or a lone chunk under the shared lock;
 * failing that, it takes the lock exclusively, folds the queue and builds views. Paths that need
 * spilled rows reload them before taking the lock. Replacing or dropping the rows goes through one
 * helper that also clears the queue and the cache.
 */
#include "storage/memtable/memtable.h"

#include <numeric>
#include <shared_mutex>
#include <utility>

#include "storage/segment/context.h"
#include "types/column_views.h"

namespace korvel::storage::memtable {

// Leaves `open_` null, which reads as "no batch": `create` fills it in, while a recovered memtable
// keeps it null until its reload.
Memtable::Memtable(Token, const MemtableId& id, std::string database, std::string table, std::string partition,
                   std::vector<types::ColumnDef> schema)
    : id_(id),
      database_(std::move(database)),
      table_(std::move(table)),
      partition_(std::move(partition)),
      schema_(std::make_shared<const types::Schema>(types::Schema{std::move(schema)})),
      created_at_(Clock::now()) {}

std::shared_ptr<Memtable> Memtable::create(std::string database, std::string table, std::string partition,
                                           std::vector<types::ColumnDef> schema) {
    auto m = std::make_shared<Memtable>(Token{}, segment::new_random_uuid(), std::move(database), std::move(table),
                                        std::move(partition), std::move(schema));
    // A zero-row batch rather than null, so a snapshot of a new memtable yields the columns with
    // no rows instead of nothing.
    m->open_ = std::make_shared<types::RecordBatch>(
        types::RecordBatch::try_new(m->schema_, types::Schema::empty_arrays(m->schema())));
    return m;
}

std::shared_ptr<Memtable> Memtable::new_for_transaction(std::string database, std::string table,
                                                        std::string partition, std::vector<types::ColumnDef> schema,
                                                        std::uint64_t txn) {
    auto m = create(std::move(database), std::move(table), std::move(partition), std::move(schema));
    m->owner_txn_.store(txn, std::memory_order_release);
    // Written without `visibility_mu_`: no other thread has a handle to `m` yet.
    m->visibility_ = MemtableVisibility::pending(txn);
    return m;
}

std::shared_ptr<Memtable> Memtable::from_recovered_tail(const MemtableId& id, std::string database, std::string table,
                                                        std::string partition, std::vector<types::ColumnDef> schema,
                                                        std::uint64_t rows, fs::path path) {
    auto m = std::make_shared<Memtable>(Token{}, id, std::move(database), std::move(table), std::move(partition),
                                        std::move(schema));
    // `path` is copied here and moved on the next line, so the two statements cannot change
    // places. From here `row_count` reports `rows` although no batch is in memory.
    m->spilled_ = SpilledTail{path, rows};
    m->tail_path_ = std::move(path);
    m->row_count_.store(rows, std::memory_order_release);
    return m;
}

// Carries over identity, owner and visibility only. Rows, row count, spill record, tail path and
// state start at their defaults, and `open_` is null.
std::shared_ptr<Memtable> Memtable::renamed(const Memtable& from, std::string table) {
    auto m = std::make_shared<Memtable>(Token{}, from.id_, from.database_, std::move(table), from.partition_,
                                        from.schema_->columns);
    m->owner_txn_.store(from.owner_txn(), std::memory_order_release);
    m->visibility_ = from.visibility();
    return m;
}

bool Memtable::is_live() const {
    const std::uint8_t s = state_.load(std::memory_order_relaxed);
    return s != 1 && s != 2 && s != 3;
}

MemtableVisibility Memtable::visibility() const {
    std::shared_lock lock(visibility_mu_);
    return visibility_;
}

void Memtable::mark_committed() {
    std::unique_lock lock(visibility_mu_);
    visibility_ = MemtableVisibility::committed();
    // `owner_txn` is read without the lock, so a thread may briefly see `Committed` together with
    // the old owner.
    owner_txn_.store(0, std::memory_order_release);
}

void Memtable::mark_aborted() {
    std::unique_lock lock(visibility_mu_);
    visibility_ = MemtableVisibility::aborted();
}

bool Memtable::is_spilled() const {
    std::shared_lock lock(spilled_mu_);
    return spilled_.has_value();
}

std::optional<SpilledTail> Memtable::spilled() const {
    std::shared_lock lock(spilled_mu_);
    return spilled_;
}

std::optional<fs::path> Memtable::tail_path() const {
    std::lock_guard lock(tail_path_mu_);
    return tail_path_;
}

void Memtable::set_tail_path(std::optional<fs::path> path) {
    std::lock_guard lock(tail_path_mu_);
    tail_path_ = std::move(path);
}

void Memtable::set_spilled_locked(std::optional<SpilledTail> record) {
    spilled_ = std::move(record);
    ++spill_epoch_;
}

// Queued appends are discarded, not folded: a caller that wants them must fold first, as
// `take_batch` does.
void Memtable::set_rows_locked(std::shared_ptr<types::RecordBatch> open) const {
    sealed_.clear();
    open_ = std::move(open);
    appended_.clear();
    // The cached views are the first thing `ready_snapshot_locked` offers, so leaving them would
    // serve the replaced rows.
    gathered_.reset();
}

// Does not look at `appended_`, so the caller checks or folds the queue first. Null means either
// no batch or one still to be built; `open_` tells which.
std::shared_ptr<types::RecordBatch> Memtable::ready_snapshot_locked() const {
    if (!open_) return nullptr;
    if (gathered_) return gathered_;
    if (sealed_.empty()) return open_;
    // One sealed chunk of 100 rows and an empty open chunk: the sealed one is the whole answer.
    // With 5 rows in the open chunk, views over both are needed.
    if (sealed_.size() == 1 && open_->num_rows() == 0) return sealed_.front().batch;
    return nullptr;
}

// Builds each column as a gather over the chunks, without copying values. Sealed chunks of 3 and 2
// rows and an open one of 4 give three pieces, 9 rows, and row lists 0..2, 0..1 and 0..3.
std::shared_ptr<types::RecordBatch> Memtable::snapshot_locked() const {
    if (!open_) return nullptr;
    if (std::shared_ptr<types::RecordBatch> ready = ready_snapshot_locked()) return ready;
    std::vector<const Chunk*> pieces;
    pieces.reserve(sealed_.size() + 1);
    Chunk open{open_, nullptr, 0};
    for (const Chunk& c : sealed_) pieces.push_back(&c);
    if (open_->num_rows() != 0) pieces.push_back(&open);
    std::uint64_t rows = 0;
    for (const Chunk* c : pieces) rows += c->batch->num_rows();
    auto identity = [](std::size_t n) {
        auto v = std::make_shared<std::vector<std::uint32_t>>(n);
        std::iota(v->begin(), v->end(), 0u);
        return std::shared_ptr<const std::vector<std::uint32_t>>(std::move(v));
    };
    // Kept on the sealed chunks, so the next snapshot makes only the open chunk's.
    for (Chunk& c : sealed_) {
        if (!c.identity) c.identity = identity(c.batch->num_rows());
    }
    // Made anew each time, since the open chunk may have grown since the last snapshot.
    open.identity = identity(open_->num_rows());
    // `pieces` is not empty here: without sealed chunks the ready path has already returned
    // `open_`.
    const types::RecordBatch& first = *pieces.front()->batch;
    std::vector<types::ColumnArray> views;
    views.reserve(first.columns().size());
    for (std::size_t k = 0; k < first.columns().size(); ++k) {
        auto chunks = std::make_shared<std::vector<types::GatherChunk>>();
        chunks->reserve(pieces.size());
        for (const Chunk* c : pieces) {
            // Shares the chunk's batch: the column lives as long as the batch does.
            chunks->push_back(types::GatherChunk{
                std::shared_ptr<const types::ColumnArray>(c->batch, &c->batch->columns()[k]), c->identity});
        }
        types::Gathered g;
        g.data_type = first.columns()[k].data_type();
        g.row_count = rows;
        g.chunks = std::move(chunks);
        views.emplace_back(std::move(g));
    }
    gathered_ = std::make_shared<types::RecordBatch>(
        types::RecordBatch::try_new_with_rows(first.schema_ptr(), std::move(views), rows));
    return gathered_;
}

Memtable::BatchPtr Memtable::pending_snapshot() const {
    {
        std::shared_lock lock(pending_mu_);
        if (appended_.empty()) {
            if (std::shared_ptr<types::RecordBatch> ready = ready_snapshot_locked()) return ready;
            if (!open_) return nullptr;
        }
    }
    // Another reader may have folded between the two locks; the queue is then empty and
    // `snapshot_locked` finds the ready batch.
    std::unique_lock lock(pending_mu_);
    fold_appended_locked();
    return snapshot_locked();
}

// Only a failed reload turns into null; an error thrown while folding the queue reaches the
// caller.
Memtable::BatchPtr Memtable::shared_data(const StorageContext& ctx) {
    try {
        materialize_spilled(ctx);
    } catch (const DbError&) {
        return nullptr;  // logged by the reload
    }
    return pending_snapshot();
}

std::shared_ptr<types::RecordBatch> Memtable::folded_batch_handle() {
    std::unique_lock lock(pending_mu_);
    fold_appended_locked();
    return snapshot_locked();
}

void Memtable::drop_data() {
    std::unique_lock lock(pending_mu_);
    set_rows_locked(nullptr);
}

std::optional<types::RecordBatch> Memtable::take_batch(const StorageContext& ctx) {
    try {
        materialize_spilled(ctx);
    } catch (const DbError&) {
        return std::nullopt;  // logged by the reload
    }
    std::shared_ptr<types::RecordBatch> taken;
    {
        std::unique_lock lock(pending_mu_);
        fold_appended_locked();
        taken = snapshot_locked();
        // Drops the memtable's own handles, the cached views included, under the same lock as the
        // snapshot. Otherwise `taken` would never be the sole handle and every call would copy.
        set_rows_locked(nullptr);
    }
    if (!taken) return std::nullopt;
    // Under the lock nobody could copy the handle, so a count of one stays one.
    if (sole_owner(taken)) return std::move(*taken);
    return types::RecordBatch(*taken);
}

void Memtable::install_batch(types::RecordBatch batch) {
    // Read before the move below empties `batch`.
    const std::uint64_t rows = batch.num_rows();
    auto handle = std::make_shared<types::RecordBatch>(std::move(batch));
    std::unique_lock pending(pending_mu_);
    // Held together with `pending_mu_`, so nobody can see the spill record cleared before the rows
    // are in place.
    std::unique_lock spilled(spilled_mu_);
    set_rows_locked(std::move(handle));
    if (spilled_) set_spilled_locked(std::nullopt);
    row_count_.store(rows, std::memory_order_release);
    // Raised last, so a thread that reads the new version without a lock also reads the new
    // `row_count`, or a later one.
    batch_version_.fetch_add(1, std::memory_order_acq_rel);
}

void Memtable::drop_refused_rows(types::RecordBatch durable) {
    install_batch(std::move(durable));
    // Counted after the install: whoever sees the count moved can rely on the rows having been
    // replaced already.
    refusals_.fetch_add(1, std::memory_order_acq_rel);
}

}  // namespace korvel::storage::memtable
