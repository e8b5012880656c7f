// Snapshots and replacements of a memtable's batch, and the store's read-side queries.
#include <algorithm>
#include <map>
#include <memory>
#include <numeric>
#include <shared_mutex>
#include <utility>

#include "storage/memtable/memtable.h"
#include "storage/memtable/store.h"
#include "types/column_views.h"

namespace korvel::storage::memtable {

Memtable::BatchPtr Memtable::share_batch(const StorageContext& ctx) {
    materialize_spilled(ctx);
    std::unique_lock lock(pending_mu_);
    if (!open_) return nullptr;
    fold_appended_locked();
    std::shared_ptr<types::RecordBatch> current = snapshot_locked();
    const auto& columns = current->columns();
    if (std::all_of(columns.begin(), columns.end(),
                    [](const types::ColumnArray& c) { return c.form() == types::ColumnForm::Gathered; })) {
        // Views over several chunks, or a batch already shared: it becomes the one chunk.
        if (current != open_) set_rows_locked(current);
        return current;
    }
    // One chunk: the only handle to it besides `current` is its place in the list.
    std::shared_ptr<types::RecordBatch>& slot = sealed_.empty() ? open_ : sealed_.front().batch;
    const bool sole = [&] {
        current.reset();
        return sole_owner(slot);
    }();
    const std::size_t n = slot->num_rows();
    std::shared_ptr<const types::Schema> schema = slot->schema_ptr();
    // Other holders keep the batch they have; only a batch nobody else sees gives its columns up.
    std::vector<types::ColumnArray> owned =
        sole ? std::move(*slot).into_columns() : types::ColumnArray::clone_vec(slot->columns());
    auto identity = std::make_shared<std::vector<std::uint32_t>>(n);
    std::iota(identity->begin(), identity->end(), 0u);
    std::shared_ptr<const std::vector<std::uint32_t>> rows = std::move(identity);
    std::vector<types::ColumnArray> views;
    views.reserve(owned.size());
    for (types::ColumnArray& c : owned) {
        if (c.form() == types::ColumnForm::Gathered) {
            views.push_back(std::move(c));
            continue;
        }
        types::Gathered g;
        g.data_type = c.data_type();
        g.row_count = n;
        auto source = std::make_shared<const types::ColumnArray>(std::move(c));
        g.chunks = std::make_shared<const std::vector<types::GatherChunk>>(
            std::vector<types::GatherChunk>{types::GatherChunk{std::move(source), rows}});
        views.emplace_back(std::move(g));
    }
    auto shared = std::make_shared<types::RecordBatch>(
        types::RecordBatch::try_new_with_rows(std::move(schema), std::move(views), n));
    set_rows_locked(shared);
    return shared;
}

bool Memtable::replace_pending_batch(const StorageContext& ctx, std::shared_ptr<types::RecordBatch> batch) {
    // No batch is not "no rows": installing it would lose the memtable's rows without a trace.
    if (!batch || state() != MemtableState::Active) return false;
    try {
        materialize_spilled(ctx);
    } catch (const DbError&) {
        return false;  // logged by the reload
    }
    const std::uint64_t rows = batch->num_rows();
    std::unique_lock pending(pending_mu_);
    if (state() != MemtableState::Active) return false;
    std::unique_lock spilled(spilled_mu_);
    set_rows_locked(std::move(batch));
    // A spill between the reload and this lock must not bring the old rows back on the next reload.
    if (spilled_) set_spilled_locked(std::nullopt);
    row_count_.store(rows, std::memory_order_release);
    batch_version_.fetch_add(1, std::memory_order_acq_rel);
    return true;
}

bool Memtable::reinstall_pending_batch(const StorageContext& ctx, BatchPtr batch) {
    return replace_pending_batch(ctx, std::const_pointer_cast<types::RecordBatch>(std::move(batch)));
}

std::vector<MemtablePtr> MemtableStore::unflushed_memtables(const std::string& database,
                                                            const std::string& table) const {
    std::shared_lock lock(memtables_mu_);
    std::vector<MemtablePtr> out;
    for (const MemtablePtr& m : memtables_) {
        const MemtableState s = m->state();
        if (m->database() == database && m->table() == table && s != MemtableState::Flushed &&
            s != MemtableState::Retired)
            out.push_back(m);
    }
    return out;
}

std::vector<std::pair<std::string, std::uint64_t>> MemtableStore::partition_row_counts(
    const std::string& database, const std::string& table) const {
    std::map<std::string, std::uint64_t> sums;
    {
        std::shared_lock list(memtables_mu_);
        std::shared_lock mutations(txn_mutations_mu_);
        for (const MemtablePtr& m : memtables_) {
            if (m->database() != database || m->table() != table) continue;
            if (m->state() != MemtableState::Active || m->owner_txn() != 0) continue;
            if (txn_mutations_ && txn_mutations_->memtable_has_staged_rows(m->id())) continue;
            sums[m->partition()] += m->row_count();
        }
    }
    return {sums.begin(), sums.end()};
}

void MemtableStore::reassign_transaction(std::uint64_t from, std::uint64_t to) {
    // 0 owns nothing: handing it over would turn every committed memtable into a transaction's.
    if (from == 0 || from == to) return;
    std::unique_lock keys(by_key_mu_);
    std::shared_lock list(memtables_mu_);
    for (const MemtablePtr& m : memtables_) {
        if (m->owner_txn() != from) continue;
        by_key_.erase(MemtableKey{m->database(), m->table(), m->partition(), from});
        m->owner_txn_.store(to, std::memory_order_release);
        {
            std::unique_lock vis(m->visibility_mu_);
            m->visibility_ = MemtableVisibility::pending(to);
        }
        by_key_.insert_or_assign(MemtableKey{m->database(), m->table(), m->partition(), to}, m);
    }
}

}  // namespace korvel::storage::memtable
