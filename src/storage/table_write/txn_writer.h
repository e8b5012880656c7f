#pragma once
// The deferred side of a table write: what one statement of an open transaction stages on one table in the
// transaction's mutation buffer, for its COMMIT to apply. `TxnTableWrites` is the transaction's view of the
// table there; `TxnDeleteStage` stages one statement's removals all or nothing; a transactional UPDATE's
// new versions wait under a statement id of their own. Made per statement on its thread; the buffer and
// the stores must outlive both.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "storage/table_write/write_types.h"
#include "types/column_def.h"
#include "types/record_batch.h"

namespace korvel::storage::pubsub {
class ChangeSink;
}  // namespace korvel::storage::pubsub

namespace korvel::storage::table_write {

// Whether the memtable is the pending one of transaction `txn`: its rows only that transaction sees.
bool owned_by_txn(const memtable::Memtable& memtable, std::uint64_t txn);
// Whether a flush took the memtable over (flushing, flushed or retired).
bool taken_by_flush(const memtable::Memtable& memtable);
// Whether the memtable's rows are new versions of committed rows, whose old versions go at COMMIT.
bool holds_update_images(const memtable::Memtable& memtable);
// The batch in `schema`'s columns when its own differ (a column added since); none when they agree.
std::optional<types::RecordBatch> aligned_to_schema(const types::RecordBatch& batch,
                                                    std::span<const types::ColumnDef> schema);

// Whether `sink` has subscribers for the table's changes, whose images the statement must keep.
bool wants_changes(const pubsub::ChangeSink& sink, std::string_view database, std::string_view table);

// Bytes a deferred removal of `rows` rows charges: 48 a row, saturating.
std::uint64_t deferred_charge_bytes(std::uint64_t rows);
// What the batches charge when they are held for COMMIT's change events, saturating.
std::uint64_t held_batch_bytes(std::span<const types::RecordBatch> batches);
// The process's in-memory mutation budget of one transaction.
std::uint64_t txn_mutation_budget_bytes();

// Runs `step` under the statement's lock scope: the partitions given, else the table's mutation lock with
// every partition lock; flushes that claimed memtables of the table land first. The wait's error (timeout,
// table removed) or the step's.
void with_statement_locks(const WriteStores& stores, std::string_view database, std::string_view table,
                          std::optional<std::vector<std::string>> partitions, const std::function<void()>& step);

// ---- a transactional UPDATE's new versions

// The private statement id a transactional UPDATE writes its new versions under: the rows go in as the
// id's pending rows and are handed to the open transaction only once every step of the statement has
// succeeded, so that a failed statement leaves the transaction as it was. The charges named here are the
// transaction registry's. One statement's thread, under the statement's lock scope.
// A fresh id, never a transaction's.
std::uint64_t next_statement_id(const WriteStores& stores);
// Appends `batch` as pending rows of `statement_id` in `partition`, without marking the partition written.
void append_statement_rows(const WriteStores& stores, std::string_view database, std::string_view table,
                           std::string_view partition, types::RecordBatch batch,
                           std::span<const types::ColumnDef> schema, std::uint64_t statement_id);
// Marks the statement's memtables as holding update images and hands them to the transaction.
void hand_statement_rows(const WriteStores& stores, std::uint64_t statement_id, std::uint64_t txn);
// Throws away the statement's pending rows; the batch writer's error is thrown.
void rollback_statement_rows(const WriteStores& stores, std::uint64_t statement_id);
// Drops what the registry holds for the statement id (its charge and entries). Never fails.
void discard_statement_entries(const WriteStores& stores, std::uint64_t statement_id);

// ---- the transaction registry's charges
std::uint64_t txn_charged_bytes(const WriteStores& stores, std::uint64_t txn);
// Moves the source's charge plus `extra` to the target and drops the source's record; returns the amount.
std::uint64_t transfer_txn_charge(const WriteStores& stores, std::uint64_t source, std::uint64_t target,
                                  std::string_view database, std::string_view table, std::uint64_t extra);
void release_txn_charge(const WriteStores& stores, std::uint64_t txn, std::uint64_t bytes);

// One transaction's entries for one table in its mutation buffer. A view: changes nothing by itself; keeps
// the stores' handles, not the record they came in; the names must outlive it.
class TxnTableWrites {
  public:
    TxnTableWrites(const WriteStores& stores, std::uint64_t txn, std::string_view database, std::string_view table);

    std::uint64_t txn() const { return txn_; }
    // Whether a transaction other than this one holds deferred deletions on the table.
    bool pinned_by_other() const;
    // The segment's rows this transaction's earlier statements removed.
    std::vector<std::uint64_t> held_segment_rows(const std::filesystem::path& segment) const;
    // The rows the statement deleted, counted once per transaction (own rows included).
    void add_deleted_rows(std::uint64_t rows) const;

    // The removal recorded for COMMIT; `partitions` is the statement's lock scope (none: the whole table).
    void record_segment(const std::optional<std::vector<std::string>>& partitions, const std::filesystem::path& path,
                        std::span<const std::uint8_t> bitmap, std::span<const std::uint64_t> rows) const;
    void record_memtable(const std::optional<std::vector<std::string>>& partitions,
                         const memtable::MemtablePtr& memtable, std::span<const std::uint32_t> positions) const;
    // Takes back what the matching record added. Never fails.
    void forget_segment(const std::filesystem::path& path, std::span<const std::uint64_t> rows) const;
    void forget_memtable(const memtable::MemtablePtr& memtable, std::span<const std::uint32_t> positions) const;

  private:
    friend class TxnDeleteStage;

    WriteStores stores_;
    std::uint64_t txn_;
    std::string_view database_;
    std::string_view table_;
};

// One transactional DELETE's staging on one table: the charge, the deferred removals of committed rows,
// their change events and the removal of the transaction's own rows. Until `keep`, leaving the scope takes
// back every removal recorded and releases the charge, on every exit. The lists handed in must outlive it.
class TxnDeleteStage {
  public:
    TxnDeleteStage(const TxnTableWrites& writes, const std::optional<std::vector<std::string>>& partitions);
    TxnDeleteStage(const TxnDeleteStage&) = delete;
    TxnDeleteStage& operator=(const TxnDeleteStage&) = delete;
    ~TxnDeleteStage();

    // The deferred budget checked for `estimate`, then `bytes` charged; both refusals `ResourceBusy`.
    void charge(std::uint64_t estimate, std::uint64_t bytes);
    void defer_segment(const std::filesystem::path& path, std::span<const std::uint8_t> bitmap,
                       std::span<const std::uint64_t> rows);
    void defer_memtable(const memtable::MemtablePtr& memtable, std::span<const std::uint32_t> positions);
    // The removed rows' images, published by COMMIT.
    void push_delete_events(std::vector<types::RecordBatch> events);
    // The own memtables get their surviving batches now. Should a flush have taken one over, those changed
    // go back and `Internal` "transactional DELETE target left pending state" is thrown.
    void remove_own_rows(std::span<const MemtableDeletion> own);
    // What was staged stays.
    void keep() { kept_ = true; }

  private:
    struct DeferredSegment {
        const std::filesystem::path* path;
        std::span<const std::uint64_t> rows;
    };
    struct DeferredMemtable {
        const memtable::MemtablePtr* memtable;
        std::span<const std::uint32_t> positions;
    };

    const TxnTableWrites& writes_;
    const std::optional<std::vector<std::string>>& partitions_;
    std::vector<DeferredSegment> segments_;
    std::vector<DeferredMemtable> memtables_;
    std::uint64_t charged_ = 0;
    bool kept_ = false;
};

}  // namespace korvel::storage::table_write
