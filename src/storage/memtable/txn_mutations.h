#pragma once
// The engine-wide buffer of per-transaction mutations, as far as memtables need it: for each open
// transaction and memtable, the row positions the transaction deleted but has not committed. The batch
// writer's transaction code owns the buffer; the memtable store holds one shared handle and asks only
// `memtable_has_staged_rows`. Any thread; one mutex.

#include <cstdint>
#include <map>
#include <mutex>
#include <set>
#include <span>
#include <unordered_map>

#include "storage/segment/context.h"
#include "types/record_batch.h"

namespace korvel::storage::memtable {

using segment::MemtableId;
// Ascending row positions of one memtable's batch.
using RowPositions = std::set<std::uint32_t>;

class TxnMutations {
  public:
    TxnMutations() = default;
    TxnMutations(const TxnMutations&) = delete;
    TxnMutations& operator=(const TxnMutations&) = delete;

    // Records deferred deletions of an UPDATE or DELETE inside transaction `txn` (non-zero).
    void stage_deleted_rows(std::uint64_t txn, const MemtableId& id, std::span<const std::uint32_t> rows);
    // The transaction ended (committed or rolled back): its staged rows are forgotten.
    void end_transaction(std::uint64_t txn);
    // The rows `txn` deleted in the memtable so far; empty for none.
    RowPositions staged_rows(std::uint64_t txn, const MemtableId& id) const;
    // True when some open transaction staged deletions against the memtable. Changes nothing.
    bool memtable_has_staged_rows(const MemtableId& id) const;

  private:
    mutable std::mutex mu_;
    std::unordered_map<std::uint64_t, std::map<MemtableId, RowPositions>> by_txn_;
};

namespace txn_mutations {

// The batch without the excluded rows, in order. Nothing excluded: the columns copied whole (views stay
// shared). `Internal` from `RecordBatch::try_new` when the kept columns do not form a batch.
types::RecordBatch select_pending_rows(const types::RecordBatch& batch, const RowPositions& excluded);

}  // namespace txn_mutations
}  // namespace korvel::storage::memtable
