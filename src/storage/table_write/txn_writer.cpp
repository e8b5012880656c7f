/*
 * Puts one statement's work on one table into the transaction mutation buffer, the memtable store
 * and the batch writer, mostly by forwarding with the right ids and names. An update's new rows
 * enter under a private statement id through append_statement_rows; hand_statement_rows then moves
 * them to the transaction, or rollback_statement_rows and discard_statement_entries remove them. A
 * delete runs through TxnDeleteStage, which records removals through TxnTableWrites, remembers
 * what it recorded, and reverses it in its destructor unless keep() was called. Neither class
 * takes a lock; with_statement_locks runs the caller's step inside the partition or table locks.
 */
#include "storage/table_write/txn_writer.h"

#include <utility>

#include "base/error.h"
#include "base/saturating.h"
#include "storage/batch_writer/batch_writer.h"
#include "storage/memtable/store.h"
#include "storage/memtable/txn_mutations.h"
#include "storage/pubsub/change_sink.h"
#include "storage/segment/snapshot.h"
#include "storage/segment_manager/manager_core.h"
#include "storage/segment_writer/write_helpers.h"

namespace korvel::storage::table_write {

// Kind and transaction are compared from one reading of the visibility. The id counts only while
// the kind is Pending, so an equal number under another kind does not make the memtable the
// transaction's.
bool owned_by_txn(const memtable::Memtable& memtable, std::uint64_t txn) {
    const memtable::MemtableVisibility v = memtable.visibility();
    return v.kind == memtable::MemtableVisibility::Kind::Pending && v.txn == txn;
}

bool taken_by_flush(const memtable::Memtable& memtable) {
    // Read once, so that all three comparisons judge the same state even if a flush moves it on
    // meanwhile.
    const memtable::MemtableState s = memtable.state();
    return s == memtable::MemtableState::Flushing || s == memtable::MemtableState::Flushed ||
           s == memtable::MemtableState::Retired;
}

bool holds_update_images(const memtable::Memtable& memtable) { return memtable.holds_update_images(); }

std::optional<types::RecordBatch> aligned_to_schema(const types::RecordBatch& batch,
                                                    std::span<const types::ColumnDef> schema) {
    // An empty result tells the caller to go on with its own batch; a new one is built only when
    // the columns need it.
    if (!memtable::needs_alignment(batch.schema(), schema)) return std::nullopt;
    return memtable::align_batch_to_schema(batch, schema);
}

bool wants_changes(const pubsub::ChangeSink& sink, std::string_view database, std::string_view table) {
    return sink.wants_changes(database, table);
}

std::uint64_t deferred_charge_bytes(std::uint64_t rows) {
    // At 48 bytes a row, 1,000 rows charge 48,000. A product past 64 bits stays at the maximum;
    // wrapping would turn a huge removal into a small charge.
    return base::saturating_mul(rows, memtable::kDeferredPositionBytes);
}

std::uint64_t held_batch_bytes(std::span<const types::RecordBatch> batches) {
    std::uint64_t bytes = 0;
    for (const types::RecordBatch& b : batches) {
        bytes = base::saturating_add(bytes, memtable::txn_mutations::batch_memory_bytes(b));
    }
    return bytes;
}

std::uint64_t txn_mutation_budget_bytes() { return memtable::txn_mutations::mutation_budget_bytes(); }

std::uint64_t next_statement_id(const WriteStores& stores) { return stores.segments.next_txn_id(); }

// The statement id goes in where the batch writer takes a transaction id, which is what lets
// rollback_statement_rows and hand_statement_rows find these rows later. The batch is consumed;
// the schema is copied into a vector.
void append_statement_rows(const WriteStores& stores, std::string_view database, std::string_view table,
                           std::string_view partition, types::RecordBatch batch,
                           std::span<const types::ColumnDef> schema, std::uint64_t statement_id) {
    (void)stores.batch_writer.insert_batch(database, table, partition, std::move(batch),
                                           std::vector<types::ColumnDef>(schema.begin(), schema.end()), statement_id,
                                           batch_writer::PartitionMark::Skip);
}

void hand_statement_rows(const WriteStores& stores, std::uint64_t statement_id, std::uint64_t txn) {
    // Marking comes before the reassignment because the memtables are looked up by statement id.
    // Once they belong to the transaction, that id no longer singles out this statement's rows.
    for (const memtable::MemtablePtr& m : stores.memtables.owned_memtables(statement_id)) {
        m->set_holds_update_images();
    }
    stores.memtables.reassign_transaction(statement_id, txn);
}

void rollback_statement_rows(const WriteStores& stores, std::uint64_t statement_id) {
    (void)stores.batch_writer.rollback_txn(statement_id);
}

// Touches only the mutation buffer; the pending rows themselves go through
// rollback_statement_rows.
void discard_statement_entries(const WriteStores& stores, std::uint64_t statement_id) {
    stores.txn_mutations.discard_txn(statement_id);
}

std::uint64_t txn_charged_bytes(const WriteStores& stores, std::uint64_t txn) {
    return stores.txn_mutations.charged_bytes(txn);
}

std::uint64_t transfer_txn_charge(const WriteStores& stores, std::uint64_t source, std::uint64_t target,
                                  std::string_view database, std::string_view table, std::uint64_t extra) {
    return stores.txn_mutations.transfer_charge(source, target, database, table, extra);
}

void release_txn_charge(const WriteStores& stores, std::uint64_t txn, std::uint64_t bytes) {
    stores.txn_mutations.release_charge(txn, bytes);
}

void with_statement_locks(const WriteStores& stores, std::string_view database, std::string_view table,
                          std::optional<std::vector<std::string>> partitions, const std::function<void()>& step) {
    batch_writer::BatchWriter& writer = stores.batch_writer;
    // Captures by reference, so it has to run before this function returns. If the wait throws,
    // the step is never started.
    const auto body = [&](const batch_writer::HeldTableLocks& locks) {
        // A flush that claimed memtables before the locks has their rows in neither the memtables nor the
        // segments until it lands: the statement would miss them.
        writer.wait_claimed_flushes(locks);
        step();
    };
    // Only an absent list means the whole table. A list of two partitions locks those two, and an
    // empty list still takes the partition path rather than widening to the table.
    if (partitions) {
        writer.with_partition_locks(database, table, std::move(*partitions), body);
    } else {
        writer.with_table_locks(database, table, body);
    }
}

// ---- TxnTableWrites

TxnTableWrites::TxnTableWrites(const WriteStores& stores, std::uint64_t txn, std::string_view database,
                               std::string_view table)
    : stores_(stores), txn_(txn), database_(database), table_(table) {}

bool TxnTableWrites::pinned_by_other() const {
    return stores_.txn_mutations.pinned_by_other_txn(txn_, database_, table_);
}

std::vector<std::uint64_t> TxnTableWrites::held_segment_rows(const std::filesystem::path& segment) const {
    return stores_.txn_mutations.segment_deferred_positions(txn_, segment);
}

void TxnTableWrites::add_deleted_rows(std::uint64_t rows) const {
    stores_.txn_mutations.add_deleted_rows(txn_, database_, table_, rows);
}

// Nothing is remembered here, so undoing the call takes forget_segment with the same path and
// rows. TxnDeleteStage keeps both for that purpose.
void TxnTableWrites::record_segment(const std::optional<std::vector<std::string>>& partitions,
                                    const std::filesystem::path& path, std::span<const std::uint8_t> bitmap,
                                    std::span<const std::uint64_t> rows) const {
    stores_.txn_mutations.record_segment_deletes(txn_, database_, table_, partitions, path, bitmap, rows);
}

void TxnTableWrites::record_memtable(const std::optional<std::vector<std::string>>& partitions,
                                     const memtable::MemtablePtr& memtable,
                                     std::span<const std::uint32_t> positions) const {
    stores_.txn_mutations.record_memtable_deletes(txn_, database_, table_, partitions, memtable, positions);
}

void TxnTableWrites::forget_segment(const std::filesystem::path& path, std::span<const std::uint64_t> rows) const {
    stores_.txn_mutations.forget_segment_deletes(txn_, database_, table_, path, rows);
}

void TxnTableWrites::forget_memtable(const memtable::MemtablePtr& memtable,
                                     std::span<const std::uint32_t> positions) const {
    // Recording passes the memtable itself, while taking back identifies it by id alone.
    stores_.txn_mutations.forget_memtable_deletes(txn_, database_, table_, memtable->id(), positions);
}

// ---- TxnDeleteStage

TxnDeleteStage::TxnDeleteStage(const TxnTableWrites& writes, const std::optional<std::vector<std::string>>& partitions)
    : writes_(writes), partitions_(partitions) {}

// Also runs while an exception unwinds, so the calls made here must not throw.
TxnDeleteStage::~TxnDeleteStage() {
    if (kept_) return;
    for (const DeferredSegment& s : segments_) writes_.forget_segment(*s.path, s.rows);
    for (const DeferredMemtable& m : memtables_) writes_.forget_memtable(*m.memtable, m.positions);
    // Zero means no charge went through, either because it was refused or because there was
    // nothing to charge.
    if (charged_ != 0) writes_.stores_.txn_mutations.release_charge(writes_.txn_, charged_);
}

void TxnDeleteStage::charge(std::uint64_t estimate, std::uint64_t bytes) {
    memtable::TxnMutations& buffer = writes_.stores_.txn_mutations;
    // The estimate is checked even when no bytes are to be charged, so an oversized statement is
    // refused before it records anything, provided charge is called first.
    buffer.check_deferred_budget(writes_.txn_, estimate);
    if (bytes == 0) return;
    buffer.charge(writes_.txn_, writes_.database_, writes_.table_, bytes);
    // Set only after the buffer accepted the charge, so a refused one is not released by the
    // destructor. The value is assigned, not summed: a stage is charged at most once.
    charged_ = bytes;
}

void TxnDeleteStage::defer_segment(const std::filesystem::path& path, std::span<const std::uint8_t> bitmap,
                                   std::span<const std::uint64_t> rows) {
    // Room is made first so that push_back cannot fail on allocation after the buffer has recorded
    // the removal. Otherwise the destructor would not know of that entry and could not take it
    // back.
    segments_.reserve(segments_.size() + 1);
    writes_.record_segment(partitions_, path, bitmap, rows);
    // Keeps the address of the path and a view of the rows, not copies. Neither may be a temporary
    // or sit in a container that reallocates before the stage ends.
    segments_.push_back({&path, rows});
}

void TxnDeleteStage::defer_memtable(const memtable::MemtablePtr& memtable, std::span<const std::uint32_t> positions) {
    memtables_.reserve(memtables_.size() + 1);
    writes_.record_memtable(partitions_, memtable, positions);
    // This is the address of the caller's shared handle, so the entry does not itself keep the
    // memtable alive.
    memtables_.push_back({&memtable, positions});
}

void TxnDeleteStage::push_delete_events(std::vector<types::RecordBatch> events) {
    writes_.stores_.txn_mutations.push_delete_events(writes_.txn_, writes_.database_, writes_.table_,
                                                     std::move(events));
}

void TxnDeleteStage::remove_own_rows(std::span<const MemtableDeletion> own) {
    const segment::StorageContext& ctx = writes_.stores_.context;
    for (std::size_t i = 0; i < own.size(); ++i) {
        // A false result means this memtable did not take its surviving batch. If the third of
        // three refuses, the loop below reinstalls the earlier batches of the first two and leaves
        // the third alone.
        if (own[i].memtable->replace_pending_batch(ctx, own[i].surviving)) continue;
        // Checked before under the same locks; should a flush still have taken one over, the statement is
        // undone rather than leave the buffer claiming deletes it did not make.
        for (std::size_t j = 0; j < i; ++j) (void)own[j].memtable->reinstall_pending_batch(ctx, own[j].batch_before);
        // Deferred removals recorded earlier are not undone here; the destructor takes them back
        // as the exception leaves the stage's scope.
        throw DbError::internal("transactional DELETE target left pending state");
    }
    // Counted only after every memtable was replaced, so the failure path has no total to correct.
    // Two memtables losing 3 and 4 rows add 7 in one call; an empty list adds nothing.
    std::uint64_t own_rows = 0;
    for (const MemtableDeletion& d : own) own_rows = base::saturating_add(own_rows, d.deleted_positions.size());
    if (own_rows != 0) {
        writes_.stores_.txn_mutations.add_own_deleted_rows(writes_.txn_, writes_.database_, writes_.table_, own_rows);
    }
}

}  // namespace korvel::storage::table_write
