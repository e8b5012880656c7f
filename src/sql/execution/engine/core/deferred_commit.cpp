// COMMIT's deferred DELETE and UPDATE work: applied table by table under the locks their statements took,
// before the transaction's rows become visible, and finished once those rows are durable.

#include <algorithm>
#include <iterator>
#include <memory>

#include <fmt/format.h>

#include "base/error.h"
#include "base/log.h"
#include "base/scope_exit.h"
#include "sql/execution/engine/engine.h"
#include "sql/execution/txn_dml/deferred_apply.h"
#include "storage/batch_writer/batch_writer.h"
#include "storage/durable_tail/statement_guard.h"
#include "storage/hot_store/manager.h"
#include "storage/memtable/store.h"
#include "storage/memtable/txn_mutations.h"
#include "storage/segment/delete_journal.h"
#include "storage/segment_manager/manager_core.h"
#include "storage/segment_manager/write_sections.h"
#include "storage/segment_manager/write_work.h"
#include "storage/segment_writer/write_helpers.h"

namespace korvel::sql::execution::engine {

namespace log = common::log;
namespace sm = storage::segment_manager;
using storage::memtable::TxnRecord;
using storage::memtable::TxnTableEntry;

namespace {

constexpr std::string_view kDeferredCommitTarget = "korvel::sql::execution::engine::core";
// Reached after each segment's delete journal was settled at the end of a COMMIT.
constexpr std::string_view kCommitAfterJournalFinalised = "commit.after_journal_finalised";

// What the commit work asks of the engine. Only the transaction services are reached from COMMIT; the rest
// belong to the DDL and rebuild sections, which bring their own.
class CommitWorkNeighbours final : public sm::WriteWorkNeighbours {
  public:
    explicit CommitWorkNeighbours(Engine& engine) : engine_(engine) {}

    void apply_deferred_delete(storage::memtable::Memtable& memtable, const storage::memtable::RowPositions& positions,
                               sm::StatementJournal journal) override {
        txn_dml::apply_deferred_delete(engine_, memtable, positions, journal);
    }
    void apply_segment_deletes(const fs::path& segment, std::span<const std::uint8_t> bitmap, std::uint64_t deleted,
                               sm::StatementJournal journal) override {
        // Journaled, so that a restart before the transaction's rows are durable takes the deletes back.
        engine_.segment_manager()->apply_segment_deletes(
            segment, bitmap, deleted,
            std::vector<storage::segment::StatementJournalEntry>(journal.begin(), journal.end()));
    }
    void wait_claimed_flushes(std::string_view database, std::string_view table) override {
        engine_.batch_writer()->wait_table_flush(database, table);
    }
    void hot_store_invalidate(std::string_view database, std::string_view table) override {
        engine_.invalidate_hot_store(database, table);
    }
    void engine_invalidate_hot_store(std::string_view database, std::string_view table) override {
        engine_.invalidate_hot_store(database, table);
    }
    void record_deleted_rows(std::string_view database, std::string_view table, std::uint64_t rows,
                             bool throttled) override {
        // The count changed in memory; a failed save is written by the next one. Failing here would put the
        // table's applied deletes back for a second COMMIT to count again.
        try {
            engine_.record_deleted_rows(database, table, static_cast<std::int64_t>(rows), throttled);
        } catch (const DbError& e) {
            log::warn(kDeferredCommitTarget, "failed to persist committed deleted-row count",
                      {{"db", database}, {"table", table}, {"rows", rows}, {"error", e.display()}});
        }
    }

  private:
    Engine& engine_;
};

bool holds_deferred_work(const TxnTableEntry& entry) {
    return entry.pins() || !entry.delete_events.empty() || !entry.update_events.empty() || entry.deleted_rows != 0;
}

}  // namespace

void Engine::keep_commit_work(std::uint64_t txn, sm::DeferredCommitOutputs work) {
    if (work.memtables.empty() && work.segments.empty() && work.anchors.empty() && work.changes.empty()) return;
    std::lock_guard lock(kept_commit_work_mu_);
    std::unique_ptr<sm::DeferredCommitOutputs>& kept = kept_commit_work_[txn];
    if (!kept) kept = std::make_unique<sm::DeferredCommitOutputs>();
    std::move(work.memtables.begin(), work.memtables.end(), std::back_inserter(kept->memtables));
    std::move(work.segments.begin(), work.segments.end(), std::back_inserter(kept->segments));
    std::move(work.anchors.begin(), work.anchors.end(), std::back_inserter(kept->anchors));
    std::move(work.changes.begin(), work.changes.end(), std::back_inserter(kept->changes));
}

sm::DeferredCommitOutputs Engine::take_kept_commit_work(std::uint64_t txn) {
    std::lock_guard lock(kept_commit_work_mu_);
    const auto it = kept_commit_work_.find(txn);
    if (it == kept_commit_work_.end()) return {};
    sm::DeferredCommitOutputs work = std::move(*it->second);
    kept_commit_work_.erase(it);
    return work;
}

sm::DeferredCommitOutputs Engine::prepare_deferred_commit(std::uint64_t txn) {
    // What an earlier, failed preparation applied is finished with this one's.
    sm::DeferredCommitOutputs work = take_kept_commit_work(txn);
    std::optional<TxnRecord> record = txn_mutations_->take_for_commit(txn);
    if (!record) return work;
    CommitWorkNeighbours neighbours(*this);
    for (std::size_t i = 0; i < record->tables.size(); ++i) {
        TxnTableEntry& entry = record->tables[i];
        if (!holds_deferred_work(entry)) continue;
        std::vector<storage::segment::StatementJournalEntry> own =
            storage::memtable::collect_txn_memtables(memtables()->table_memtables(entry.database, entry.table), txn);
        if (std::none_of(own.begin(), own.end(),
                         [](const storage::segment::StatementJournalEntry& e) { return e.min_durable > 0; })) {
            // Nothing of the table's own to wait on: its deletes wait on an id the COMMIT's intent names,
            // or a restart would keep them beside another table's rows that never became durable.
            const storage::segment::MemtableId anchor = storage::segment::new_random_uuid();
            own.push_back({"", anchor, 1});
            work.anchors.push_back(sm::ChangedMemtable{entry.database, entry.table, anchor});
        }
        bool done = false;
        // Also for faults that are no `DbError`: the record must not be lost with them.
        const ScopeExit restore([&] {
            if (done) return;
            // Every entry lost what was applied of it, so what goes back is exactly the work still to do:
            // a retried COMMIT finishes it, a ROLLBACK drops it. What did apply is finished by whatever
            // ends the transaction.
            txn_mutations_->restore_txn(txn, std::move(*record));
            try {
                keep_commit_work(txn, std::move(work));
            } catch (...) {
                // Out of memory: the journals stay for the next start.
            }
        });
        sm::txn_dml::commit_deferred_in_section(*segments_, neighbours, *memtables(), entry, own, work);
        done = true;
    }
    return work;
}

void Engine::apply_deferred_commit(sm::DeferredCommitOutputs work) {
    const storage::segment::StorageContext& ctx = *ctx_;
    for (const sm::AppliedSegmentDelete& s : work.segments) {
        const fs::path table_dir = sm::join_table_dir(data_dir_, s.database, s.table);
        try {
            segments_->with_table_mutation_lock(s.database, s.table, [&] {
                storage::segment::reader::replay_delete_journal(ctx, table_dir, s.path, s.bitmap, s.deleted);
            });
        } catch (const DbError&) {
            // The journal stays for the next start to settle.
        }
        files().crash_point(kCommitAfterJournalFinalised);
    }
    for (const sm::ChangedMemtable& m : work.memtables) {
        storage::durable_tail::sidecar::remove_statement_guards(
            ctx, sm::join_table_dir(data_dir_, m.database, m.table), m.id);
    }
    storage::pubsub::publish_held(pubsub().get(), work.changes);
}

}  // namespace korvel::sql::execution::engine
