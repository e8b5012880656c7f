// USE, BEGIN, COMMIT and ROLLBACK: the statements that change a session rather than data, and the
// storage side of ending a transaction.

#include <algorithm>
#include <chrono>
#include <iterator>
#include <mutex>
#include <optional>
#include <set>
#include <shared_mutex>
#include <span>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "base/error.h"
#include "base/log.h"
#include "base/scope_exit.h"
#include "sql/execution/engine/engine.h"
#include "storage/batch_writer/batch_writer.h"
#include "storage/durable_tail/commit_intent.h"
#include "storage/durable_tail/statement_guard.h"
#include "storage/index/index_manager.h"
#include "storage/memtable/txn_mutations.h"
#include "storage/memtable/store.h"
#include "storage/segment/delete_journal.h"
#include "storage/segment_manager/manager_core.h"
#include "storage/segment_manager/write_work.h"
#include "storage/segment_writer/write_helpers.h"

namespace korvel::sql::execution::engine {

namespace log = common::log;

namespace {

constexpr std::string_view kSessionTarget = "korvel::sql::execution::engine::core";
constexpr std::chrono::milliseconds kCommitRetryDelay{50};

// The transaction is over; its id stays in the session until the next BEGIN.
void end_transaction(Session& session, std::uint8_t outcome) {
    if (session.txn_outcome == kTxnOutcomePending) session.txn_outcome = outcome;
    session.txn_state = kTxnNone;
    session.commit_outcome_unknown = false;
    session.rollback_only = false;
}

DbError ambiguous_commit_error(const DbError& second) {
    return DbError::storage(fmt::format(
        "COMMIT applied but the durable-tail wait failed twice ({}); the transaction's changes are visible and "
        "ROLLBACK cannot undo them — verify the data with SELECT",
        second.display()));
}

}  // namespace

namespace {

namespace commit_intent = storage::durable_tail::commit_intent;
namespace sm = storage::segment_manager;

// The memtables whose rows the COMMIT appends, each with its row count, and the anchors of its deletes.
std::vector<commit_intent::CommitLeg> commit_legs(const storage::memtable::MemtableStore& store, std::uint64_t txn,
                                                  const sm::DeferredCommitOutputs& work) {
    std::vector<commit_intent::CommitLeg> legs;
    for (const storage::memtable::MemtablePtr& m : store.owned_memtables(txn)) {
        if (m->row_count() > 0) legs.push_back({m->database(), m->table(), m->id(), m->row_count()});
    }
    for (const sm::ChangedMemtable& a : work.anchors) legs.push_back({a.database, a.table, a.id, 0});
    return legs;
}

// Whether the finished commit work left no delete journal of its segments and no guard of its memtables.
bool deferred_work_settled(const storage::segment::StorageContext& ctx, const fs::path& data_dir,
                           std::span<const fs::path> journals, std::span<const sm::ChangedMemtable> guarded) {
    for (const fs::path& j : journals) {
        if (ctx.files().exists(j)) return false;
    }
    for (const sm::ChangedMemtable& m : guarded) {
        if (storage::durable_tail::sidecar::has_pending_statement_guard(
                ctx, sm::join_table_dir(data_dir, m.database, m.table), m.id)) {
            return false;
        }
    }
    return true;
}

// COMMITs without anchors whose journals or guards could not be settled (an I/O error) keep their memtables
// out of every flush: a flush would retire the tails those journals wait on, and a restart would then take
// the deletes back beside the flushed rows. So do COMMITs with anchors whose decided intent could not be
// written: their first intent judges them at a restart by the same tails. Each later COMMIT tries to settle
// them again; what is still held when the process ends is judged by its tails at the next start.
struct UnsettledCommit {
    fs::path data_dir;
    std::vector<fs::path> journals;
    std::vector<sm::ChangedMemtable> guarded;
    commit_intent::FlushHold hold;
    commit_intent::PendingCommit intent;  // active only when undecided
};

std::mutex& unsettled_mutex() {
    static std::mutex mu;
    return mu;
}

std::vector<UnsettledCommit>& unsettled_commits() {
    static std::vector<UnsettledCommit> kept;
    return kept;
}

void keep_unsettled(UnsettledCommit c) {
    std::lock_guard lock(unsettled_mutex());
    unsettled_commits().push_back(std::move(c));
}

// Settles what the journals' rows and the guards' legs now allow, and lets go of the holds so settled.
void settle_unsettled(const storage::segment::StorageContext& ctx) noexcept {
    try {
        std::lock_guard lock(unsettled_mutex());
        std::erase_if(unsettled_commits(), [&](UnsettledCommit& c) {
            for (const fs::path& j : c.journals) {
                std::string segment = j.native();
                if (segment.ends_with(".del")) segment.resize(segment.size() - 4);
                try {
                    storage::segment::reader::clear_durable_statement_journal(ctx, j.parent_path(), segment);
                } catch (const DbError&) {
                }
            }
            for (const sm::ChangedMemtable& m : c.guarded) {
                storage::durable_tail::sidecar::remove_statement_guards(
                    ctx, sm::join_table_dir(c.data_dir, m.database, m.table), m.id);
            }
            const bool settled = deferred_work_settled(ctx, c.data_dir, c.journals, c.guarded);
            if (!c.intent.active()) return settled;
            return c.intent.settle(settled);
        });
    } catch (...) {
    }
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
    session.txn_outcome = kTxnOutcomePending;
    session.commit_outcome_unknown = false;
    session.rollback_only = false;
    return QueryResult::affected(session.txn_id);
}

QueryResult Engine::commit_statement(Session& session) {
    if (session.txn_state == kTxnNone) throw DbError::sql("no active transaction");
    commit(session);
    return QueryResult::affected(0);
}

QueryResult Engine::rollback_statement(Session& session) { return QueryResult::affected(rollback(session)); }

void Engine::make_committed_rows_visible(std::uint64_t txn, bool with_crash_point,
                                         std::vector<storage::pubsub::HeldChange>& changes,
                                         const std::function<void()>& before_fallback) {
    std::set<std::pair<std::string, std::string>> tables;
    for (const storage::memtable::MemtablePtr& m : memtables()->owned_memtables(txn)) {
        tables.emplace(m->database(), m->table());
    }
    // Whatever the wait does, the rows that commit_txn reached are visible, and no resident store has them.
    const ScopeExit invalidate([&] {
        for (const auto& [db, table] : tables) invalidate_hot_store(db, table);
    });
    if (tables.empty()) return;
    std::vector<storage::batch_writer::PendingAck> acks = batch_writer_->commit_txn(txn, false, &changes);
    if (with_crash_point) files().crash_point(kCommitAfterCommitTxn);
    batch_writer_->flush_after_tail_failure(std::move(acks), false, before_fallback);
}

void Engine::retry_commit_durability(std::uint64_t txn, std::vector<storage::pubsub::HeldChange>& changes) {
    // Memtables the first attempt did not make visible are made visible now; the redrive runs whatever that
    // does, and sends every memtable whose rows still wait for the tail to segments.
    std::optional<DbError> visibility;
    try {
        make_committed_rows_visible(txn, false, changes);
    } catch (const DbError& e) {
        visibility = e;
    }
    batch_writer_->redrive_durability();
    if (visibility) throw *visibility;
}

void Engine::commit(Session& session) {
    if (session.txn_state == kTxnNone) throw DbError::sql("no active transaction");
    const std::uint64_t txn = session.txn_id;
    if (session.rollback_only) {
        throw DbError::sql("transaction must be rolled back: an earlier ROLLBACK did not finish");
    }
    if (session.commit_outcome_unknown) {
        // An earlier COMMIT applied everything but could not confirm durability: try that once more, then
        // finish, with the commit work it kept. Subscribers hear of it only then.
        sm::DeferredCommitOutputs late;
        try {
            retry_commit_durability(txn, late.changes);
        } catch (const DbError& e) {
            keep_commit_work(txn, std::move(late));
            throw ambiguous_commit_error(e);
        }
        sm::DeferredCommitOutputs kept = take_kept_commit_work(txn);
        std::move(late.changes.begin(), late.changes.end(), std::back_inserter(kept.changes));
        apply_deferred_commit(std::move(kept));
    } else if (session.txn_state == kTxnWrites) {
        storage::segment_manager::DeferredCommitOutputs work = prepare_deferred_commit(txn);
        const std::vector<commit_intent::CommitLeg> legs = commit_legs(*memtables(), txn, work);
        // The journals and guards of its deletes wait on its memtables' tails until they are settled below;
        // a flush of a memtable once visible would retire its tail first, and a restart then would take the
        // deletes back beside the flushed rows. One memtable's rows take no intent, so the hold is its own.
        std::vector<storage::segment::MemtableId> own;
        for (const commit_intent::CommitLeg& leg : legs) {
            if (leg.required_rows > 0) own.push_back(leg.memtable_id);
        }
        commit_intent::FlushHold hold(std::move(own));
        // Its rows reach their memtables' tails one append at a time and its deletes wait on them, or on
        // the anchors: until all of that is settled a restart takes back whatever part was durable.
        commit_intent::PendingCommit intent;
        try {
            intent = commit_intent::PendingCommit::write(*ctx_, data_dir_, legs);
        } catch (const DbError&) {
            // Nothing became visible: the applied deletes wait, as after a failed preparation, for a later
            // COMMIT or ROLLBACK to finish them.
            keep_commit_work(txn, std::move(work));
            throw;
        }
        std::optional<DbError> first;
        try {
            // A fallback flush retires tails the intent judges by: the COMMIT is then as durable as its
            // flushes make it, and its deletes as their journals.
            make_committed_rows_visible(txn, true, work.changes, [&] {
                intent.finish();
                hold.release();
            });
        } catch (const DbError& e) {
            first = e;
        }
        if (first) {
            // The redrive flushes what the intent holds.
            intent.finish();
            hold.release();
            std::this_thread::sleep_for(kCommitRetryDelay);
            try {
                retry_commit_durability(txn, work.changes);
            } catch (const DbError& second) {
                log::error(kSessionTarget,
                           "COMMIT durable-tail wait failed and durability redrive failed; transaction fate ambiguous",
                           {{"txn_id", txn}, {"first_error", first->display()}, {"retry_error", second.display()}});
                // The work waits for the outcome: finishing it now would make the deletes permanent while
                // the rows beside them may be lost.
                keep_commit_work(txn, std::move(work));
                session.commit_outcome_unknown = true;
                throw ambiguous_commit_error(second);
            }
        }
        files().crash_point(kCommitAfterDurableWait);
        std::vector<fs::path> journals;
        for (const sm::AppliedSegmentDelete& d : work.segments) {
            journals.push_back(storage::segment::delete_journal_path(d.path));
        }
        const std::vector<sm::ChangedMemtable> guarded = work.memtables;
        apply_deferred_commit(std::move(work));
        // A journal or guard left waiting on an anchor would be taken back by a restart: the intent stays
        // for it, naming only the anchors, which makes it decided.
        const bool settled = deferred_work_settled(*ctx_, data_dir_, journals, guarded);
        const bool decided = intent.settle(settled);
        // With anchors the intent left standing decides the journals; without, or when it could not be
        // written, they wait on the memtables' tails, which a flush would retire.
        const bool anchored = std::any_of(legs.begin(), legs.end(),
                                          [](const commit_intent::CommitLeg& leg) { return leg.required_rows == 0; });
        if (settled || (anchored && decided)) {
            hold.release();
        } else {
            log::warn(kSessionTarget, "COMMIT could not settle its delete journals or guards; its memtables stay unflushed",
                      {{"txn_id", txn}});
            keep_unsettled(UnsettledCommit{data_dir_, std::move(journals), guarded, std::move(hold),
                                           decided ? commit_intent::PendingCommit() : std::move(intent)});
        }
        settle_unsettled(*ctx_);
    } else {
        // Nothing was written; a statement that failed may still have left an empty record.
        txn_mutations_->discard_txn(txn);
    }
    // Only now: until the rows are durable a restart takes the applied deletes back, and needs the rows
    // they hide, which a compaction or another DELETE would otherwise be free to remove.
    txn_mutations_->release_commit_pins(txn);
    index_manager_->commit_transaction_keys(txn);
    end_transaction(session, kTxnOutcomeCommitted);
}

std::uint64_t Engine::rollback(Session& session) {
    if (session.txn_state == kTxnNone) throw DbError::sql("no active transaction");
    const std::uint64_t txn = session.txn_id;
    if (session.commit_outcome_unknown) {
        // The COMMIT already made everything visible: nothing can be retracted. Its keys are committed
        // keys now, and what it left staged becomes visible as the rest did.
        index_manager_->commit_transaction_keys(txn);
        txn_mutations_->discard_txn(txn);
        sm::DeferredCommitOutputs kept = take_kept_commit_work(txn);
        try {
            make_committed_rows_visible(txn, false, kept.changes);
        } catch (const DbError& e) {
            log::warn(kSessionTarget, "rows the ambiguous COMMIT left staged could not be made visible",
                      {{"txn_id", txn}, {"error", e.display()}});
        }
        // The transaction ends committed: its subscribers hear of everything it kept.
        apply_deferred_commit(std::move(kept));
        end_transaction(session, kTxnOutcomeCommitted);
        throw DbError::sql(
            "ROLLBACK undid nothing: the transaction's COMMIT was applied although its durability was reported "
            "ambiguous; verify the data with SELECT");
    }
    // Taken, not read: a ROLLBACK retried after a failure below retracts nothing twice.
    std::vector<std::string> databases;
    for (const storage::memtable::InsertedRowCount& c : txn_mutations_->take_inserted_row_counts(txn)) {
        try {
            record_inserted_rows(c.database, c.table, -static_cast<std::int64_t>(c.rows), false, false);
            if (std::find(databases.begin(), databases.end(), c.database) == databases.end()) {
                databases.push_back(c.database);
            }
        } catch (const DbError& e) {
            log::warn(kSessionTarget, "failed to retract rolled-back rows from catalog row_count",
                      {{"db", c.database}, {"table", c.table}, {"rows", c.rows}, {"error", e.display()}});
        }
    }
    for (const std::string& db : databases) {
        std::unique_lock write(catalogs_->lock);
        try {
            save_catalog_locked(db);
        } catch (const DbError& e) {
            log::warn(kSessionTarget, "failed to persist rolled-back row_count retraction",
                      {{"db", db}, {"error", e.display()}});
        }
    }
    if (!databases.empty()) throttle_.reset(now());
    const std::uint64_t plan_rows = txn_mutations_->discard_txn(txn);
    // Tables a failed COMMIT prepared keep their deletes; their journals and guards are settled now.
    apply_deferred_commit(take_kept_commit_work(txn));
    std::uint64_t rows = 0;
    try {
        files().crash_point(kRollbackBeforeStagedRows);
        rows = batch_writer_->rollback_txn(txn);
    } catch (const DbError&) {
        // Counts are retracted and deferred work is gone: committing what is left would publish half a
        // transaction.
        session.rollback_only = true;
        throw;
    }
    index_manager_->rollback_transaction_keys(txn);
    const std::uint64_t total = plan_rows + rows;
    log::debug(kSessionTarget, "transaction rolled back", {{"txn_id", txn}, {"rows_rolled_back", total}});
    end_transaction(session, kTxnOutcomeRolledBack);
    return total;
}

}  // namespace korvel::sql::execution::engine
