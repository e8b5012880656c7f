#include "storage/memtable/txn_mutations.h"

#include <vector>

namespace korvel::storage::memtable {

void TxnMutations::stage_deleted_rows(std::uint64_t txn, const MemtableId& id, std::span<const std::uint32_t> rows) {
    if (rows.empty()) return;
    std::lock_guard lock(mu_);
    by_txn_[txn][id].insert(rows.begin(), rows.end());
}

void TxnMutations::end_transaction(std::uint64_t txn) {
    std::lock_guard lock(mu_);
    by_txn_.erase(txn);
}

RowPositions TxnMutations::staged_rows(std::uint64_t txn, const MemtableId& id) const {
    std::lock_guard lock(mu_);
    auto t = by_txn_.find(txn);
    if (t == by_txn_.end()) return {};
    auto m = t->second.find(id);
    return m == t->second.end() ? RowPositions{} : m->second;
}

bool TxnMutations::memtable_has_staged_rows(const MemtableId& id) const {
    std::lock_guard lock(mu_);
    for (const auto& [txn, memtables] : by_txn_) {
        auto m = memtables.find(id);
        if (m != memtables.end() && !m->second.empty()) return true;
    }
    return false;
}

namespace txn_mutations {

types::RecordBatch select_pending_rows(const types::RecordBatch& batch, const RowPositions& excluded) {
    const std::size_t n = batch.num_rows();
    auto first_hit = excluded.begin();
    if (first_hit == excluded.end() || *first_hit >= n) return batch;
    std::vector<std::uint32_t> kept;
    kept.reserve(n);
    auto next = excluded.begin();
    for (std::uint32_t row = 0; row < n; ++row) {
        while (next != excluded.end() && *next < row) ++next;
        if (next != excluded.end() && *next == row) continue;
        kept.push_back(row);
    }
    std::vector<types::ColumnArray> columns;
    columns.reserve(batch.columns().size());
    for (const types::ColumnArray& c : batch.columns()) columns.push_back(c.take(kept));
    return types::RecordBatch::try_new_with_rows(batch.schema_ptr(), std::move(columns), kept.size());
}

}  // namespace txn_mutations
}  // namespace korvel::storage::memtable
