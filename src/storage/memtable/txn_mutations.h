#pragma once
// The engine-wide registry of what open transactions staged in memory: row deletions deferred until COMMIT
// (by position in a segment file or a memtable batch), the deleted and updated row images COMMIT publishes,
// per-table row counters, and the bytes all of it (plus buffered transactional inserts) charges against the
// per-transaction budget. A table is pinned while a transaction holds deferred deletions on it.
//
//   auto tm = std::make_shared<TxnMutations>();        // the budget of KORVEL_TXN_MUTATION_BUDGET_BYTES
//   tm->charge(txn, "db", "t", bytes);                 // ResourceBusy past the budget
//   tm->record_memtable_deletes(txn, "db", "t", std::nullopt, memtable, positions);
//   auto record = tm->take_for_commit(txn);            // or discard_txn at ROLLBACK
//
// One per engine, shared with the memtable store and the segment manager. Not copyable; any thread. One
// mutex, always the innermost lock: no other lock is taken while it is held.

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
#include <vector>

#include "storage/memtable/memtable.h"
#include "storage/segment/context.h"
#include "storage/segment/delete_journal.h"
#include "storage/segment_manager/services.h"
#include "types/record_batch.h"

namespace korvel::storage::memtable {

using segment::MemtableId;
// Ascending row positions of one memtable's batch.
using RowPositions = std::set<std::uint32_t>;

// Bytes one deferred row position costs.
inline constexpr std::uint64_t kDeferredPositionBytes = 48;

struct SegmentDeferredDelete {
    std::filesystem::path segment_path;
    // Bit p & 7 of byte p >> 3 marks row p; copied before a change while shared.
    std::shared_ptr<const std::vector<std::uint8_t>> bitmap;
    // Ascending, no repeats: a statement may defer a million rows, too many for a node per row.
    std::vector<std::uint64_t> positions;
};

struct MemtableDeferredDelete {
    MemtablePtr memtable;  // may be null for deletions staged by id alone
    MemtableId id{};
    // Copied before a change while shared.
    std::shared_ptr<const RowPositions> positions;
};

struct TxnTableEntry {
    std::string database;
    std::string table;
    std::vector<SegmentDeferredDelete> segment_deletes;
    std::vector<MemtableDeferredDelete> memtable_deletes;
    std::vector<types::RecordBatch> delete_events;
    std::vector<types::RecordBatch> update_events;
    // None: the whole table.
    std::optional<std::vector<std::string>> partitions;
    std::uint64_t deleted_rows = 0;
    // Of `deleted_rows`, the transaction's own staged rows: they left their memtables at once, so they are
    // no deferred work, and a ROLLBACK has nothing of them left to discard.
    std::uint64_t own_deleted_rows = 0;
    std::uint64_t inserted_rows = 0;

    bool pins() const { return !segment_deletes.empty() || !memtable_deletes.empty(); }
};

struct TxnRecord {
    std::vector<TxnTableEntry> tables;
    std::uint64_t charged_bytes = 0;
};

struct InsertedRowCount {
    std::string database;
    std::string table;
    std::uint64_t rows = 0;
    friend bool operator==(const InsertedRowCount&, const InsertedRowCount&) = default;
};

class TxnMutations final : public segment_manager::TxnMutations {
  public:
    // The process budget (`txn_mutations::mutation_budget_bytes`).
    TxnMutations();
    // A registry with its own budget, for tests.
    explicit TxnMutations(std::uint64_t budget_bytes);
    TxnMutations(const TxnMutations&) = delete;
    TxnMutations& operator=(const TxnMutations&) = delete;

    std::uint64_t budget_bytes() const { return budget_; }

    // ---- charges; each refusal is `ResourceBusy` and leaves `charged_bytes` as it was
    void charge(std::uint64_t txn, std::string_view database, std::string_view table, std::uint64_t bytes);
    void check_deferred_budget(std::uint64_t txn, std::uint64_t bytes) const;
    std::uint64_t charged_bytes(std::uint64_t txn) const;
    void release_charge(std::uint64_t txn, std::uint64_t bytes);
    // Moves the source's charge plus `extra` to the target and drops the source's record; returns the amount.
    std::uint64_t transfer_charge(std::uint64_t source, std::uint64_t target, std::string_view database,
                                  std::string_view table, std::uint64_t extra);
    void push_delete_events(std::uint64_t txn, std::string_view database, std::string_view table,
                            std::vector<types::RecordBatch> batches);
    void push_update_events(std::uint64_t txn, std::string_view database, std::string_view table,
                            std::vector<types::RecordBatch> batches);

    // ---- deferred deletions
    void record_segment_deletes(std::uint64_t txn, std::string_view database, std::string_view table,
                                const std::optional<std::vector<std::string>>& partitions,
                                const std::filesystem::path& segment_path, std::span<const std::uint8_t> bitmap,
                                std::span<const std::uint64_t> positions);
    void record_memtable_deletes(std::uint64_t txn, std::string_view database, std::string_view table,
                                 const std::optional<std::vector<std::string>>& partitions, const MemtablePtr& memtable,
                                 std::span<const std::uint32_t> positions);
    void forget_segment_deletes(std::uint64_t txn, std::string_view database, std::string_view table,
                                const std::filesystem::path& segment_path, std::span<const std::uint64_t> positions);
    void forget_memtable_deletes(std::uint64_t txn, std::string_view database, std::string_view table,
                                 const MemtableId& id, std::span<const std::uint32_t> positions);

    // ---- counters
    void add_deleted_rows(std::uint64_t txn, std::string_view database, std::string_view table, std::uint64_t n);
    void add_own_deleted_rows(std::uint64_t txn, std::string_view database, std::string_view table, std::uint64_t n);
    void add_inserted_rows(std::uint64_t txn, std::string_view database, std::string_view table, std::uint64_t n);
    std::vector<InsertedRowCount> take_inserted_row_counts(std::uint64_t txn);

    // ---- questions
    bool is_table_pinned(std::string_view database, std::string_view table) const override;
    bool pinned_by_other_txn(std::uint64_t txn, std::string_view database, std::string_view table) const;
    bool memtable_has_deferred_deletes(const MemtableId& id) const;
    std::shared_ptr<const RowPositions> memtable_deferred_positions(std::uint64_t txn, const MemtableId& id) const;
    std::shared_ptr<const std::vector<std::uint8_t>> segment_delete_bitmap(
        std::uint64_t txn, const std::filesystem::path& segment_path) const;
    std::vector<std::uint64_t> segment_deferred_positions(std::uint64_t txn,
                                                          const std::filesystem::path& segment_path) const;

    // ---- the record as a whole
    // The record leaves the registry, but its tables and memtables stay pinned until released or the
    // record discarded (a restored record keeps them, with the pins of earlier attempts): COMMIT locks them
    // one by one, and until its rows are durable no other DELETE, flush or compaction may move or drop the
    // rows it deletes.
    std::optional<TxnRecord> take_for_commit(std::uint64_t txn);
    void release_commit_pins(std::uint64_t txn);
    void restore_txn(std::uint64_t txn, TxnRecord record);
    // Returns the rows the dropped record's deferred deletions held (0 without one): its deleted rows less
    // its own staged rows, which were gone already.
    std::uint64_t discard_txn(std::uint64_t txn);

    // ---- the narrow forms the memtable reads use
    // Deferred deletions of `txn` against the memtable, by id alone (no budget charge).
    void stage_deleted_rows(std::uint64_t txn, const MemtableId& id, std::span<const std::uint32_t> rows);
    void end_transaction(std::uint64_t txn) { discard_txn(txn); }
    // A copy of the positions `txn` deferred in the memtable; empty for none.
    RowPositions staged_rows(std::uint64_t txn, const MemtableId& id) const;
    bool memtable_has_staged_rows(const MemtableId& id) const { return memtable_has_deferred_deletes(id); }

  private:
    // Ensures the transaction's entry for the table; the caller holds `mu_`.
    TxnTableEntry& table_entry_locked(std::uint64_t txn, std::string_view database, std::string_view table,
                                      const std::optional<std::vector<std::string>>* partitions);
    // The new total when it fits the budget; throws the budget error otherwise.
    std::uint64_t fitting_total(std::uint64_t charged, std::uint64_t bytes) const;
    void push_events(std::uint64_t txn, std::string_view database, std::string_view table,
                     std::vector<types::RecordBatch> batches, bool updates);
    TxnTableEntry* find_entry_locked(std::uint64_t txn, std::string_view database, std::string_view table);

    struct CommitPin {
        std::string database;
        std::string table;
        std::vector<MemtableId> memtables;
    };
    bool commit_pinned_locked(std::uint64_t skip_txn, std::string_view database, std::string_view table) const;

    std::uint64_t budget_;
    mutable std::mutex mu_;
    std::unordered_map<std::uint64_t, TxnRecord> records_;
    // The pinning tables of records taken by a COMMIT still in progress.
    std::unordered_map<std::uint64_t, std::vector<CommitPin>> commit_pins_;
};

// One entry per memtable of `memtables` that transaction `txn` owns, in list order: its partition key (as
// the label), its id and its row count, which a COMMIT's deferred deletes record as the rows they wait on.
std::vector<segment::StatementJournalEntry> collect_txn_memtables(std::span<const MemtablePtr> memtables,
                                                                  std::uint64_t txn);

namespace txn_mutations {

inline constexpr std::uint64_t kDefaultMutationBudgetBytes = 536870912;

// The budget from the variable's value (none: unset or not valid UTF-8): trimmed of Unicode white space,
// an optional "+", decimal digits; empty, unparsable, out of range or 0 gives the default.
std::uint64_t parse_mutation_budget(std::optional<std::string_view> value);
// KORVEL_TXN_MUTATION_BUDGET_BYTES, read once per process.
std::uint64_t mutation_budget_bytes();

// The sum of the columns' memory sizes, saturating.
std::uint64_t batch_memory_bytes(const types::RecordBatch& batch);

// The batch without the rows at `positions` (those beyond the batch ignored); a copy when none goes.
types::RecordBatch without_positions(const types::RecordBatch& batch, const RowPositions& positions);

struct VisibleRows {
    std::shared_ptr<const types::RecordBatch> batch;
    // Row i of `batch` is memtable row positions[i]; none when every row is visible.
    std::optional<std::vector<std::uint32_t>> positions;
};
// The rows of the memtable's batch the transaction has not deferred for deletion.
VisibleRows visible_memtable_rows(const TxnMutations& registry, std::uint64_t txn, const Memtable& memtable,
                                  std::shared_ptr<const types::RecordBatch> batch);

// The batch without the excluded rows, in order. Nothing excluded: the columns copied whole (views stay
// shared). `Internal` from `RecordBatch::try_new` when the kept columns do not form a batch.
types::RecordBatch select_pending_rows(const types::RecordBatch& batch, const RowPositions& excluded);

}  // namespace txn_mutations
}  // namespace korvel::storage::memtable
