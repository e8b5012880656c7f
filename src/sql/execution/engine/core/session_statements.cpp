// USE, BEGIN, COMMIT and ROLLBACK: the statements that change a session rather than data, and the
// storage side of ending a transaction.

#include <chrono>
#include <mutex>
#include <shared_mutex>
#include <thread>

#include <fmt/format.h>

#include "base/error.h"
#include "base/log.h"
#include "sql/execution/engine/engine.h"
#include "storage/batch_writer/batch_writer.h"
#include "storage/index/index_manager.h"
#include "storage/memtable/txn_mutations.h"
#include "storage/segment_manager/manager_core.h"

namespace korvel::sql::execution::engine {

namespace log = common::log;

namespace {

constexpr std::string_view kSessionTarget = "korvel::sql::execution::engine::core";
constexpr std::chrono::milliseconds kCommitRetryDelay{50};

void end_transaction(Session& session) {
    session.txn_state = kTxnNone;
    session.txn_id = 0;
    session.commit_outcome_unknown = false;
}

}  // namespace

QueryResult Engine::use_database(Session& session, std::string_view name) const {
    {
        std::shared_lock read(catalogs_->lock);
        if (!catalogs_->map.contains(std::string(name))) {
            throw DbError::sql(fmt::format("database '{}' does not exist", name));
        }
    }
    session.database = std::string(name);
    return QueryResult::affected(0);
}

QueryResult Engine::begin(Session& session) {
    if (session.txn_state != kTxnNone) throw DbError::sql("transaction already in progress");
    session.txn_id = segments_->next_txn_id();
    session.txn_state = kTxnOpen;
    session.commit_outcome_unknown = false;
    return QueryResult::affected(session.txn_id);
}

QueryResult Engine::commit_statement(Session& session) {
    if (session.txn_state == kTxnNone) throw DbError::sql("no active transaction");
    commit(session);
    return QueryResult::affected(0);
}

QueryResult Engine::rollback_statement(Session& session) { return QueryResult::affected(rollback(session)); }

void Engine::commit_storage(Session& session) {
    using storage::memtable::MemtablePtr;
    const std::uint64_t txn = session.txn_id;
    std::vector<MemtablePtr> unsettled;
    if (session.commit_outcome_unknown) {
        // A COMMIT again after an unknown outcome: the rows are visible already; only the memtables whose
        // durability was not confirmed are flushed again.
        std::lock_guard lock(unsettled_mu_);
        auto it = unsettled_commits_.find(txn);
        if (it != unsettled_commits_.end()) {
            unsettled = std::move(it->second);
            unsettled_commits_.erase(it);
        }
    } else {
        std::vector<storage::batch_writer::PendingAck> acks = batch_writer_->commit_txn(txn, false);
        try {
            batch_writer_->flush_after_tail_failure(acks, false);
            return;
        } catch (const DbError& e) {
            log::warn(kSessionTarget, "transaction commit durable wait failed; retrying",
                      {{"txn_id", txn}, {"error", e.display()}});
        }
        std::this_thread::sleep_for(kCommitRetryDelay);
        const common::config::LockTimeouts& limits = ctx_->settings().lock_timeouts;
        for (storage::batch_writer::PendingAck& ack : acks) {
            try {
                storage::durable_tail::TailCommitter::wait_ack(
                    *ack.slot, std::max<std::uint64_t>(limits.tail_commit_timeout_secs, 1),
                    std::max<std::uint64_t>(limits.tail_commit_warn_secs, 1));
            } catch (const DbError&) {
                unsettled.push_back(ack.memtable);
            }
        }
    }
    try {
        // Rows whose tail write failed are made durable through a segment instead; a memtable the first
        // attempt flushed is no longer live. A flush that leaves the rows in memory (a pending statement
        // guard, another transaction's deletes by position) has made nothing durable.
        for (const MemtablePtr& m : unsettled) {
            if (!m->is_live() || m->row_count() == 0) continue;
            if (!batch_writer_->defer_for_statement_guard(m, false)) {
                throw DbError::storage(
                    fmt::format("rows of '{}.{}' are still only in memory", m->database(), m->table()));
            }
        }
    } catch (const DbError& e) {
        {
            std::lock_guard lock(unsettled_mu_);
            unsettled_commits_[txn] = std::move(unsettled);
        }
        session.commit_outcome_unknown = true;
        throw DbError::storage(fmt::format(
            "transaction {} failed twice waiting for the durable tail; its rows are visible and may not be "
            "durable: {}",
            txn, e.message()));
    }
}

void Engine::commit(Session& session) {
    if (session.txn_state == kTxnNone) throw DbError::sql("no active transaction");
    const std::uint64_t txn = session.txn_id;
    if (session.txn_state == kTxnWrites || session.commit_outcome_unknown) commit_storage(session);
    index_manager_->commit_transaction_keys(txn);
    txn_mutations_->take_inserted_row_counts(txn);
    txn_mutations_->end_transaction(txn);
    end_transaction(session);
}

std::uint64_t Engine::rollback(Session& session) {
    if (session.txn_state == kTxnNone) throw DbError::sql("no active transaction");
    const std::uint64_t txn = session.txn_id;
    if (session.commit_outcome_unknown) {
        // The COMMIT made the rows visible before its waits failed: nothing is left to discard. Its
        // memtables stay and reach segments with a later flush of their table.
        {
            std::lock_guard lock(unsettled_mu_);
            unsettled_commits_.erase(txn);
        }
        index_manager_->commit_transaction_keys(txn);
        txn_mutations_->take_inserted_row_counts(txn);
        txn_mutations_->end_transaction(txn);
        end_transaction(session);
        log::warn(kSessionTarget, "rollback after a commit of unknown outcome undid nothing", {{"txn_id", txn}});
        throw DbError::sql(fmt::format(
            "ROLLBACK undid nothing: the COMMIT of transaction {} already made its rows visible and may have made "
            "them durable",
            txn));
    }
    const std::uint64_t rows = batch_writer_->rollback_txn(txn);
    index_manager_->rollback_transaction_keys(txn);
    for (const storage::memtable::InsertedRowCount& c : txn_mutations_->take_inserted_row_counts(txn)) {
        record_inserted_rows(c.database, c.table, -static_cast<std::int64_t>(c.rows), false, false);
    }
    txn_mutations_->discard_txn(txn);
    log::info(kSessionTarget, "transaction rolled back", {{"txn_id", txn}, {"rows_rolled_back", rows}});
    end_transaction(session);
    return rows;
}

}  // namespace korvel::sql::execution::engine
