// The storage side of COMMIT and ROLLBACK for transaction memtables, the acknowledgement waits every
// committed or inserted memtable goes through, and the flush a failed wait falls back to.

#include <algorithm>

#include <fmt/format.h>

#include "base/error.h"
#include "base/log.h"
#include "storage/codec/utf8_input.h"
#include "storage/batch_writer/batch_writer.h"
#include "storage/durable_tail/recovery.h"
#include "storage/durable_tail/statement_guard.h"
#include "storage/durable_tail/tail_files.h"
#include "storage/segment_manager/manager_core.h"
#include "storage/segment_manager/write_sections.h"

namespace korvel::storage::batch_writer {

namespace log = common::log;

namespace {

constexpr std::string_view kCommitTarget = "korvel::storage::core::batch_writer";
constexpr std::string_view kCommitLifecycleTarget = "korvel::storage::segment_manager::lifecycle";

// A memtable a flush left live with rows; after a flush that did not fail, only one that another
// transaction's deferred deletes hold.
bool commit_kept_in_memory(const Memtable& m) { return m.is_live() && m.row_count() > 0; }

bool commit_is_committed(const Memtable& m) {
    return m.visibility().kind == memtable::MemtableVisibility::Kind::Committed;
}

// A wait that failed and whose fallback flush a statement guard deferred: the rows are only in memory, so
// the wait's error stands; a later trigger flushes the memtable through segments.
[[noreturn]] void commit_deferred_wait_failed(const MemtablePtr& m, const DbError& wait_error) {
    m->set_tail_write_failed();
    throw wait_error;
}

}  // namespace

std::vector<PendingAck> BatchWriter::commit_txn(std::uint64_t txn, bool locks_held,
                                                std::vector<pubsub::HeldChange>* changes) {
    std::vector<MemtablePtr> memtables = parts_.memtables->transaction_memtables(txn);
    const segment::StorageContext& ctx = parts_.segments->ctx();
    if (changes != nullptr && pubsub_) {
        // Taken before any of them is visible: once visible, other writers may append to them. A memtable
        // of new versions holds them as the transaction left them, after its own later updates and deletes.
        for (const bool updated : {true, false}) {
            for (const MemtablePtr& m : memtables) {
                if (m->holds_update_images() != updated || m->row_count() == 0 ||
                    !pubsub_->wants_changes(m->database(), m->table()))
                    continue;
                std::shared_ptr<const types::RecordBatch> data = m->shared_data(ctx);
                if (!data) {
                    log::warn(kCommitTarget, "committed memtable snapshot unavailable; change notification skipped",
                              {{"db", m->database()}, {"table", m->table()}});
                    continue;
                }
                changes->push_back({m->database(), m->table(),
                                    updated ? pubsub::ChangeKind::Updated : pubsub::ChangeKind::Inserted,
                                    std::move(data)});
            }
        }
    }
    std::vector<PendingAck> acks;
    std::uint64_t rows = 0;
    for (const MemtablePtr& m : memtables) {
        rows += m->row_count();
        std::optional<PendingAck> ack =
            locks_held ? submit_committed_memtable(m)
                       : parts_.segments->with_partition_lock(m->database(), m->table(), m->partition(),
                                                              [&] { return submit_committed_memtable(m); });
        if (ack) acks.push_back(std::move(*ack));
    }
    log::debug(kCommitLifecycleTarget, "transaction committed in storage layer", {{"txn_id", txn}});
    log::debug(kCommitTarget, "transaction committed to visible memtables", {{"txn_id", txn}, {"rows_committed", rows}});
    return acks;
}

std::optional<PendingAck> BatchWriter::submit_committed_memtable(const MemtablePtr& m) {
    if (!m->is_live() || m->owner_txn() != 0 || !commit_is_committed(*m)) return std::nullopt;
    std::shared_ptr<const types::RecordBatch> data = m->shared_data(parts_.segments->ctx());
    if (!data) return std::nullopt;
    durable_tail::TailPayload payload;
    payload.rows = data->num_rows();
    payload.batch = std::move(data);
    durable_tail::AckSlotPtr slot = parts_.committer->submit_append(table_dir(m->database(), m->table()), m->id(),
                                                                    m->partition(), std::move(payload));
    return PendingAck{std::move(slot), m};
}

void BatchWriter::flush_after_tail_failure(std::vector<PendingAck> acks, bool locks_held,
                                           const std::function<void()>& before_fallback) {
    bool fell_back = false;
    for (PendingAck& ack : acks) {
        try {
            wait_slot(*ack.slot);
            continue;
        } catch (const DbError& e) {
            if (!fell_back && before_fallback) before_fallback();
            fell_back = true;
            // The tail lacks these rows whatever the flush below does: a redrive and a checkpoint must not
            // take them for durable.
            ack.memtable->set_tail_write_failed();
            log::warn(kCommitTarget, "group-committed durable tail write failed; flushing target memtable",
                      {{"db", ack.memtable->database()}, {"table", ack.memtable->table()}, {"error", e.display()}});
            if (!defer_for_statement_guard(ack.memtable, locks_held)) commit_deferred_wait_failed(ack.memtable, e);
        }
    }
}

void BatchWriter::flush_after_tail_failure(SegmentProtocol, std::string_view database, std::string_view table,
                                           const PendingAck& ack, bool locks_held) {
    if (!ack.slot) return;
    const MemtablePtr& m = ack.memtable;
    try {
        wait_slot(*ack.slot);
        return;
    } catch (const DbError& e) {
        m->set_tail_write_failed();
        // An earlier statement's refusal took these rows too: a flush now would write the memtable without them.
        if (m->refusals() != ack.refusals) throw e;
        log::warn(kCommitTarget,
                  "group-committed durable tail write failed; flushing target memtable via segment protocol",
                  {{"db", database}, {"table", table}, {"error", e.display()}});
        bool durable = false;
        try {
            durable = defer_for_statement_guard(m, locks_held);
        } catch (const DbError&) {
            // Answered with an error, the statement must have applied nothing: its rows leave the memtable,
            // unless another flush took them into a segment meanwhile.
            if (!drop_refused_rows(m, locks_held) || m->refusals() != ack.refusals) throw;
            return;
        }
        // The memtable went to a segment without these rows when a refusal dropped them before the flush
        // claimed it; afterwards no refusal touches it.
        if (durable && m->refusals() != ack.refusals) throw e;
        if (!durable) commit_deferred_wait_failed(m, e);
    }
}

bool BatchWriter::drop_refused_rows(const MemtablePtr& m, bool locks_held) {
    const fs::path dir = table_dir(m->database(), m->table());
    const segment::StorageContext& ctx = parts_.segments->ctx();
    // With the partition's lock and the table's flush lock no append or flush is half done: a live memtable
    // holds its tail's rows, then the refused ones.
    auto drop = [&] {
        if (!m->is_live()) return;
        std::shared_ptr<memtable::TxnMutations> registry = parts_.memtables->txn_mutations();
        // Positions another transaction deletes at COMMIT, and a guard's sidecar, which a read would judge.
        if (registry && registry->memtable_has_deferred_deletes(m->id())) return;
        if (durable_tail::sidecar::has_pending_statement_guard(ctx, dir, m->id())) return;
        try {
            parts_.committer->drain_tail(dir);
            auto read = durable_tail::memtable::read_spilled_tail(ctx, dir, m->id(), m->schema());
            types::RecordBatch rows =
                read ? std::move(read->second)
                     : types::RecordBatch::try_new(types::Schema{m->schema()}, types::Schema::empty_arrays(m->schema()));
            log::warn(kCommitTarget, "rows of refused statements dropped from a memtable",
                      {{"db", m->database()},
                       {"table", m->table()},
                       {"rows_dropped", m->row_count() - std::min(m->row_count(), rows.num_rows())}});
            m->drop_refused_rows(std::move(rows));
        } catch (const DbError& e) {
            log::error(kCommitTarget, "rows of refused statements stay in a memtable: its tail does not read",
                       {{"db", m->database()}, {"table", m->table()}, {"error", e.display()}});
        }
    };
    const std::shared_ptr<std::mutex> flush_lock = parts_.flush_locks->lock_for(m->database(), m->table());
    if (locks_held) {
        std::lock_guard flushing(*flush_lock);
        drop();
    } else {
        // The flush lock comes after the partition lock, so it is only tried there, as a flush does.
        while (!parts_.segments->with_partition_lock(m->database(), m->table(), m->partition(), [&] {
            std::unique_lock flushing(*flush_lock, std::try_to_lock);
            if (!flushing.owns_lock()) return false;
            drop();
            return true;
        })) {
            std::lock_guard wait(*flush_lock);
        }
    }
    return m->state() == memtable::MemtableState::Flushed;
}

bool BatchWriter::defer_for_statement_guard(const MemtablePtr& m, bool locks_held) {
    const fs::path dir = table_dir(m->database(), m->table());
    if (durable_tail::sidecar::has_pending_statement_guard(parts_.segments->ctx(), dir, m->id())) {
        log::debug(kCommitTarget, "memtable flush deferred: a multi-leg statement guard is pending",
                   {{"db", m->database()}, {"table", m->table()}});
        return false;
    }
    flush_memtables(parts_, {m}, locks_held);
    // Still live with rows: another transaction's deferred deletes keep it, and its rows are only in memory.
    return !commit_kept_in_memory(*m);
}

std::uint64_t BatchWriter::rollback_txn(std::uint64_t txn) {
    const std::uint64_t rows = parts_.memtables->remove_transaction(txn);
    log::debug(kCommitLifecycleTarget, "transaction rolled back in storage layer", {{"txn_id", txn}});
    log::debug(kCommitTarget, "transaction rolled back", {{"txn_id", txn}, {"rows_discarded", rows}});
    return rows;
}

void BatchWriter::redrive_durability() {
    const segment::StorageContext& ctx = parts_.segments->ctx();
    std::optional<DbError> deferred;
    for (std::vector<MemtablePtr>& group : group_by_partition(parts_.memtables->pending_tail_memtables())) {
        for (const MemtablePtr& m : group) {
            // A memtable whose tail write failed holds its rows only in memory; a guard that defers its flush
            // leaves them that way, which must not count as durable.
            if (deferred || !m->tail_write_failed()) continue;
            if (durable_tail::sidecar::has_pending_statement_guard(ctx, table_dir(m->database(), m->table()), m->id())) {
                deferred = DbError::storage(fmt::format(
                    "rows of '{}.{}' are not durable yet: a pending multi-leg statement guard defers their flush",
                    m->database(), m->table()));
            }
        }
        const std::vector<MemtablePtr> members = group;
        flush_memtables(parts_, std::move(group), false);
        for (const MemtablePtr& m : members) {
            if (deferred || !m->tail_write_failed() || !commit_kept_in_memory(*m)) continue;
            deferred = DbError::storage(fmt::format(
                "rows of '{}.{}' are not durable yet: another transaction's deferred deletes hold their memtable",
                m->database(), m->table()));
        }
    }
    if (deferred) throw *deferred;
}

void BatchWriter::commit_and_await(std::uint64_t txn) {
    // The rows are an UPDATE's new versions, which that statement announces itself.
    std::vector<PendingAck> acks = commit_txn(txn, true);
    // The caller holds the partition locks a fallback flush would wait for.
    flush_after_tail_failure(std::move(acks), true);
}

void BatchWriter::persist_memtable_update(const MemtablePtr& m, std::span<const std::uint32_t> rows,
                                          std::vector<durable_tail::UpdateCell> cells,
                                          const types::RecordBatch& new_batch) {
    if (!m->is_live() || m->owner_txn() != 0 || !commit_is_committed(*m)) return;
    // Either way below writes the new values to the tail, which must hold only what recovery accepts.
    for (const durable_tail::UpdateCell& c : cells) storage::codec::require_utf8_value(c.column, c.value);
    const segment::StorageContext& ctx = parts_.segments->ctx();
    std::shared_ptr<const types::RecordBatch> data = m->shared_data(ctx);
    if (data && data->schema().columns == new_batch.schema().columns) {
        const fs::path dir = table_dir(m->database(), m->table());
        parts_.committer->drain_tail(dir);
        if (durable_tail::sidecar::write_update_sidecar(ctx, dir, m->id(), rows, std::move(cells))) return;
    }
    rewrite_memtable_tail(parts_, m, new_batch);
}

}  // namespace korvel::storage::batch_writer
