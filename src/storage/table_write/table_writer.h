#pragma once
// `TableWriter`: the one place a statement changes a table's stored rows. Under the table's (or the
// statement's partitions') mutation locks it locates rows over the memtables and segments, removes located
// positions with their sidecars, delete journals and commit intent in one crash order, and puts removed
// memtable rows back when a statement fails. Statements keep their own semantics (predicates, values, key
// checks, messages) and hand it positions; `IndexKeyTracker` carries the removed rows' keys to the indexes.
// Made per statement on its thread; the stores and the locks' proof must outlive it.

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

#include "base/error.h"
#include "storage/table_write/write_types.h"
#include "types/column_def.h"
#include "types/record_batch.h"

namespace korvel::storage::batch_writer {
class HeldTableLocks;
}  // namespace korvel::storage::batch_writer
namespace korvel::storage::segment {
class SegmentReader;
struct StatementJournalEntry;
}  // namespace korvel::storage::segment
namespace korvel::storage::memtable {
struct KeyProbe;
}  // namespace korvel::storage::memtable
namespace korvel::storage::index {
class IndexManager;
}  // namespace korvel::storage::index

namespace korvel::storage::table_write {

class TableWriter {
  public:
    // For the table whose locks `locks` proves held; the named table's rows are checked against them.
    TableWriter(const WriteStores& stores, const batch_writer::HeldTableLocks& locks);
    TableWriter(const WriteStores& stores, const batch_writer::HeldTableLocks& locks, std::string_view database,
                std::string_view table);
    TableWriter(const TableWriter&) = delete;
    TableWriter& operator=(const TableWriter&) = delete;

    const std::string& database() const { return database_; }
    const std::string& table() const { return table_; }
    const std::filesystem::path& table_dir() const { return table_dir_; }

    // ---- locating
    // A flush that claimed memtables before the locks has rows in neither the memtables nor the segments
    // until it lands: both are read only after this.
    void wait_claimed_flushes() const;
    // The manager's shared reader of a listed segment.
    std::shared_ptr<const segment::SegmentReader> segment_reader(const std::filesystem::path& segment) const;
    // The active writers keep their own copy of the footer and take no delete bitmap, so a segment still
    // being written is sealed first; the rows a reader saw are the rows sealed, at the same row numbers.
    void seal_if_active(const std::filesystem::path& segment) const;

    // ---- removing
    // The whole removal of a statement outside a transaction: the memtables first, then every segment side
    // by side, each journaled; changes in several places wait on one anchor until all are in, and the
    // commit intent written then keeps them all. Every segment is attempted; the first failure in list
    // order is the outcome's, and what did apply is durable and counted.
    DeleteOutcome delete_positions(std::span<const MemtableDeletion> memtables,
                                   std::span<const SegmentDeletion> segments) const;
    // Replaces each memtable's data by its surviving batch, in list order, and makes each removal durable
    // (delete sidecar, rewritten tail or clear marker; nothing for a memtable a transaction owns). On any
    // failure every memtable this call changed is put back first, then the error is thrown. The removed
    // rows' keys over `key_indexes` (places are table positions) are noted in the record.
    RowDeleteRecord remove_memtable_rows(std::span<const MemtableDeletion> deletions,
                                         std::span<const StatementLeg> statement_record,
                                         std::span<const RemovedKeyIndex> key_indexes = {}) const;
    // Puts each recorded memtable back to its batch before removal, the last removed first, with a tail
    // that holds it (or, when that tail cannot be written, its guarded removal record taken back, or else
    // flushed to segments inside the locks); a transaction's memtable gets no tail before it commits.
    // Every memtable is attempted; the first error met is returned, none when all went back.
    std::optional<DbError> restore_memtable_rows(const RowDeleteRecord& record) const;

    // ---- rewriting (UPDATE outside a transaction)
    // The segment side of a rewrite: `append_versions` writes the new versions as pending rows of a fresh
    // transaction, then the old rows' bitmaps go under journals naming the memtables that hold them, then
    // the transaction commits and the journals go. A failure before the commit takes the transaction back
    // (and the bitmaps written); after the bitmaps, recovery reads the journals.
    void rewrite_segment_rows(std::span<const StagedSegmentDelete> deletes,
                              const std::function<void(std::uint64_t txn)>& append_versions) const;
    // Each memtable's batch replaced by its rewritten one, the change (its cells, moved out) recorded beside its durable tail; a
    // tail that cannot be written has the rows flushed to segments instead (`fixed_partition`'s only,
    // when given and not empty). Each rewrite's `durable` tells, also after a failure, whether its change
    // is held by its tail or a segment.
    void rewrite_memtable_rows(std::span<MemtableRewrite> rewrites,
                               const std::optional<std::string>& fixed_partition) const;

  private:
    // Takes the statement's transaction back; a failure of that is logged as `event`.
    void rollback_statement_txn(std::uint64_t txn, std::string_view event) const;
    // The commit intent written once every change is in, then each applied change released from the anchor.
    void settle_anchor(const segment::MemtableId& anchor, std::span<const SegmentDeletion* const> applied,
                       std::span<const segment::MemtableId> guarded, bool all_in) const;

    WriteStores stores_;
    const batch_writer::HeldTableLocks& locks_;
    std::string database_;
    std::string table_;
    std::filesystem::path table_dir_;
};

// One `MemtableDeletion` per live, committed, unowned memtable of the table holding a row with one of the
// probed keys, in store order; nothing is changed. Empty without probes. A failed reload is thrown.
std::vector<MemtableDeletion> locate_memtable_keys(const WriteStores& stores, std::string_view database,
                                                   std::string_view table,
                                                   const std::vector<memtable::KeyProbe>& probes);

// The raw partition key a segment's file name is for: none for an unpartitioned name, a name that is not
// UTF-8 or not a segment name at all. Every name this system writes is UTF-8 (keys are escaped), so a name
// it cannot read is no partition's: pruning keeps such a segment rather than lose its rows.
std::optional<std::string> segment_partition_key(const std::filesystem::path& segment);

// ---- sealing: the active writers keep their own copy of the footer and take no delete bitmap

// The table's active segments sealed, so that every row a statement may change sits in a sealed segment;
// with a target partition (not empty) only that partition's writer.
void seal_active_segments(segment_manager::SegmentManager& segments, std::string_view database,
                          std::string_view table, const std::optional<std::string>& target);
// The active segment at `segment` sealed; nothing for a sealed one. Appends need the table's mutation
// locks, which the caller holds: the rows a reader saw are the rows sealed, at the same row numbers.
void seal_if_active(segment_manager::SegmentManager& segments, std::string_view database, std::string_view table,
                    const std::filesystem::path& segment);

// ---- deferred: a transaction's removals applied at its COMMIT

// The transaction's deferred rows taken out of one committed memtable: recorded durably in the memtable's
// tail first, then taken out of its data. `guard_legs` are the transaction's own pending memtables of the
// table: the delete sidecar stays guarded until their rows are durable too, so that a crash before then
// takes the delete back with them. `Internal` "deferred-DELETE memtable lost its batch before COMMIT"
// without data, `Internal` "deferred-DELETE memtable left pending state before COMMIT (a flush raced the
// transaction)" when a flush took the memtable over (the sidecar or tail written stays); tail, sidecar and
// row-selection errors as they come. The memtable is unchanged on any error. Runs under the lock scope the
// transaction's statements recorded for the table.
void apply_deferred_delete(const WriteStores& stores, memtable::Memtable& memtable,
                           const memtable::RowPositions& positions,
                           std::span<const segment::StatementJournalEntry> guard_legs);

// Writes each new bitmap, in order, with `statement_records` in its journal (those journals stay until
// the statement finishes or removes them). When one fails, the segments written before it get their
// previous bitmaps back (errors of that ignored), the failed one is left to its own journal, the later
// ones are not touched, and the failure is rethrown.
void apply_staged_segment_deletes(
    std::span<const StagedSegmentDelete> staged, segment_manager::SegmentManager& segments,
    const std::optional<std::vector<segment::StatementJournalEntry>>& statement_records);

// Fills `key` with the row's values at `places`; false when a place lies beyond the columns or the row, or
// a value is NULL: such a row holds no key.
bool row_key_at(std::span<const types::ColumnArray> columns, std::size_t row, std::span<const std::size_t> places,
                index::KeyTuple& key);

// Adds the row's key over each index to `record.removed_keys` (one entry per index, in order); a key with
// a NULL or a place beyond the columns is no key.
void note_removed_keys(RowDeleteRecord& record, std::span<const RemovedKeyIndex> indexes,
                       std::span<const types::ColumnArray> columns, std::size_t row);

// Appends the source's lists to the target's, in order, and adds its rows; removed keys join those of the
// same index.
void merge_delete_records(RowDeleteRecord& target, RowDeleteRecord&& source);

// ---- the keys of the removed rows, for the indexes

// `IndexKeyTracker`: the keys and segment locations of the rows a DELETE or UPDATE removes, per unique
// index and for the primary-location index, gathered while the rows are matched and applied to the indexes
// once the removals are durable. Bounded by a row cap and a key-byte budget: past either it gives up and the
// statement invalidates the indexes instead. Owned by one statement; not synchronised; the index manager
// it maintains must outlive the call.

// The 65,536th row is still tracked; the next one makes the tracker give up.
inline constexpr std::uint64_t kTrackedRowCap = 65536;
inline constexpr std::uint64_t kKeyByteBudgetCap = 8388608;

// min(mutation budget / 8, 8 MiB).
std::uint64_t key_byte_budget(std::uint64_t mutation_budget);
// What one key costs in a set: 64 + 32 per value + text and byte lengths + 4 per vector element.
std::uint64_t key_cost(std::span<const types::ScalarValue> key);

class IndexKeyTracker {
  public:
    struct TrackedIndex {
        std::string name;
        std::vector<std::uint64_t> positions;  // key columns in the table schema, index order
    };

    // The unique indexes given (their key columns resolved in `schema`), then the primary-location index
    // over the primary-key columns; the byte budget from the process's mutation budget.
    IndexKeyTracker(std::vector<TrackedIndex> unique_indexes, std::span<const types::ColumnDef> schema);
    // The same with an explicit mutation budget.
    IndexKeyTracker(std::vector<TrackedIndex> unique_indexes, std::span<const types::ColumnDef> schema,
                    std::uint64_t mutation_budget);

    const std::vector<TrackedIndex>& indexes() const { return indexes_; }
    bool has_indexes() const { return !indexes_.empty(); }
    bool collecting() const { return collecting_; }
    std::uint64_t tracked_rows() const { return tracked_rows_; }
    std::uint64_t charged_bytes() const { return charged_bytes_; }
    std::uint64_t byte_budget() const { return byte_budget_; }
    const index::KeySet& keys(std::size_t index) const { return sets_[index]; }
    const std::vector<std::pair<std::uint32_t, std::uint64_t>>& locations() const { return locations_; }

    std::uint32_t source_id(std::string_view name);
    // `key_positions[i]` are tracked index i's key columns within `batch`.
    void track_segment_row(std::uint32_t source, std::uint64_t row, const types::RecordBatch& batch,
                           std::size_t position, std::span<const std::vector<std::size_t>> key_positions);
    // A memtable row: keys at the schema positions, no location.
    void track_memtable_row(const types::RecordBatch& batch, std::size_t position);
    // The same with each tracked index's key columns within `batch`; an empty list leaves that index's
    // entry alone (an UPDATE that keeps the key).
    void track_memtable_row(const types::RecordBatch& batch, std::size_t position,
                            std::span<const std::vector<std::size_t>> key_positions);
    void give_up();

    // Run once after every removal is durable: true when every tracked index was maintained, false when
    // the caller must invalidate them (a warning names the failed step). Never fails.
    bool maintain_indexes(index::IndexManager& indexes, std::string_view database, std::string_view table);

  private:
    // Step 2 of tracking: false when the row cap made the tracker give up.
    bool admit_row();
    void track_keys(const types::RecordBatch& batch, std::size_t position,
                    std::span<const std::vector<std::size_t>> key_positions);

    std::vector<TrackedIndex> indexes_;
    std::vector<std::vector<std::size_t>> schema_positions_;  // `indexes_` positions as batch positions
    std::vector<index::KeySet> sets_;
    std::vector<std::string> sources_;
    std::vector<std::pair<std::uint32_t, std::uint64_t>> locations_;
    std::uint64_t tracked_rows_ = 0;
    std::uint64_t charged_bytes_ = 0;
    std::uint64_t byte_budget_ = 0;
    bool collecting_ = true;
};

}  // namespace korvel::storage::table_write
