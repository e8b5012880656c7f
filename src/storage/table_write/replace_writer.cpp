/*
 * Supplies the steps of a REPLACE that stages its new rows under a transaction id of their own.
 * commit_replace_staging yields the ReplaceCommit whose acknowledgements wait_replace_durable uses
 * up and whose changes publish_replace_changes sends out. There are two ways back:
 * abandon_replace_staging discards the staged rows and never throws, while rollback_replace_rows
 * also restores the deleted rows and reports what failed. StagedReplaceRows holds back flushes of
 * the staged memtables until one of the later steps releases it.
 */
#include "storage/table_write/replace_writer.h"

#include <string>
#include <utility>

#include "base/error.h"
#include "base/log.h"
#include "storage/hot_store/manager.h"
#include "storage/index/index_manager.h"
#include "storage/memtable/store.h"
#include "storage/memtable/txn_mutations.h"
#include "storage/segment_manager/executor_closures.h"
#include "storage/segment_manager/manager_core.h"
#include "storage/segment_manager/write_sections.h"
#include "storage/table_write/conflict_rows.h"

namespace korvel::storage::table_write {

namespace {

namespace log = common::log;
// The statement's own target, as its warnings always named it.
constexpr std::string_view kReplaceCoreTarget = "korvel::sql::execution::dml_insert::replace";

}  // namespace

bool table_pinned(const AppendStores& stores, std::string_view database, std::string_view table) {
    return stores.txn_mutations.is_table_pinned(database, table);
}

// The two try blocks are separate so that a failed rollback does not keep the transaction's
// mutations from being discarded. As the function is noexcept, an exception that got out would end
// the process.
void abandon_replace_staging(const AppendStores& stores, std::string_view database, std::string_view table,
                             std::uint64_t txn, std::string_view warning) noexcept {
    try {
        stores.writer.rollback_txn(txn);
    } catch (const DbError& e) {
        log::warn(kReplaceCoreTarget, warning,
                  {{"db", std::string(database)}, {"table", std::string(table)}, {"txn_id", txn}, {"error", e.display()}});
    } catch (...) {
        // An exception that is not a DbError has no display text, so a fixed one is logged.
        log::warn(kReplaceCoreTarget, warning,
                  {{"db", std::string(database)}, {"table", std::string(table)}, {"txn_id", txn}, {"error", "internal fault"}});
    }
    try {
        stores.txn_mutations.discard_txn(txn);
    } catch (...) {
        // Nothing of it stays visible; a leftover entry only pins the table until the engine restarts.
    }
}

// Has to run before the commit: committing sets the owner to 0, after which no memtable matches
// txn. The ids recorded here are what rollback_replace_rows later uses to find the rows again.
StagedReplaceRows staged_replace_rows(const AppendStores& stores, const std::string& database,
                                      const std::string& table, std::uint64_t txn) {
    std::vector<StatementLeg> staged;
    std::vector<segment::MemtableId> staged_ids;
    for (const memtable::MemtablePtr& m : stores.memtables.table_memtables(database, table)) {
        if (m->owner_txn() != txn) continue;
        staged.push_back(StatementLeg{m->id(), m->partition(), m->row_count()});
        staged_ids.push_back(m->id());
    }
    // The hold covers exactly the memtables listed in the legs; if the transaction owns none, both
    // are empty.
    return StagedReplaceRows{std::move(staged), durable_tail::commit_intent::FlushHold(std::move(staged_ids))};
}

// Reads the same key definitions as locate_new_keys, so both agree on index names and on the order
// of the key columns.
std::vector<RemovedKeyIndex> replace_key_indexes(const catalog::schema::TableMeta& meta,
                                                 std::span<const types::ColumnDef> columns) {
    std::vector<RemovedKeyIndex> out;
    for (const auto& d : segment_manager::dml_insert::collect_primary_location_keys(meta, columns)) {
        out.push_back(RemovedKeyIndex{d.name, std::vector<std::size_t>(d.positions.begin(), d.positions.end())});
    }
    return out;
}

void drop_hot_rows(const AppendStores& stores, const std::string& database, const std::string& table) {
    // The hot store is optional. Where there is one, all hot rows of the table go, not just the
    // replaced ones.
    if (stores.hot_store != nullptr) stores.hot_store->remove_table(database, table);
}

// The changes come back through the pointer and are kept with the acknowledgements, so the commit
// itself leaves publishing them to a later step.
ReplaceCommit commit_replace_staging(const AppendStores& stores, std::uint64_t txn) {
    ReplaceCommit commit;
    commit.acknowledgements = stores.writer.commit_txn(txn, true, &commit.changes);
    return commit;
}

void invalidate_unique_indexes(const AppendStores& stores, std::string_view database, std::string_view table,
                               const catalog::schema::TableMeta& meta) {
    std::vector<std::string> names;
    names.reserve(meta.unique_indexes.size());
    for (const auto& u : meta.unique_indexes) names.push_back(u.name);
    stores.indexes.invalidate_all_indexes(database, table, names);
}

// Undoes a REPLACE whether or not its staging was already committed. A step that fails with a
// DbError is noted and the next one still runs, so one failure does not keep the old rows from
// being restored; at the end all failures are thrown as one error. The caller must hold the
// table's locks, and `staged` must have been taken before the commit.
void rollback_replace_rows(const WriteStores& stores, const AppendStores& append,
                           const batch_writer::HeldTableLocks& locks, std::string_view database,
                           std::string_view table, const catalog::schema::TableMeta& meta,
                           std::uint64_t staging_txn_id, std::span<const StatementLeg> staged,
                           const RowDeleteRecord& record) {
    locks.require_table(database, table);
    std::vector<std::string> failed;
    try {
        append.writer.rollback_txn(staging_txn_id);
    } catch (const DbError& e) {
        failed.push_back("rollback staged insert: " + e.display());
    }
    // A commit already gave the staged memtables away (owner 0): the transaction no longer finds them, so
    // they go by id, and their clear markers are down before the old rows come back, so no restart sees
    // the new rows beside the old ones.
    for (const DbError& e : drop_committed_staged(stores, database, table, staged)) {
        failed.push_back("rollback staged insert: " + e.display());
    }
    // Returns its error instead of throwing, so it is added to the list like the others.
    if (std::optional<DbError> e = restore_conflict_deletes(stores, locks, record)) {
        failed.push_back("restore deleted rows: " + e->display());
    }
    index::IndexManager& indexes = append.indexes;
    // The index files go whether or not the steps above succeeded, since they may hold keys of
    // rows that were just taken back.
    auto remove_files = [&](std::string_view name) {
        try {
            indexes.remove_index_files(database, table, name);
        } catch (const DbError&) {
            // Rebuilt on next use either way.
        }
    };
    for (const auto& u : meta.unique_indexes) remove_files(u.name);
    remove_files(index::index_manager::kPrimaryLocationIndex);
    // Comes before the throw below, so the table does not stay pinned when a step has failed.
    append.txn_mutations.discard_txn(staging_txn_id);
    if (failed.empty()) return;
    std::string joined;
    // Two failures read "rollback staged insert: x; restore deleted rows: y", in the order in
    // which they happened.
    for (const std::string& f : failed) joined += (joined.empty() ? "" : "; ") + f;
    throw DbError::internal("REPLACE rollback failed: " + joined);
}

// The HeldTableLocks passed to the body is the proof that rollback_replace_rows asks for, so a
// rollback has to run inside such a body.
void with_replace_locks(const AppendStores& stores, std::string_view database, std::string_view table,
                        const std::function<void(const batch_writer::HeldTableLocks&)>& body) {
    stores.writer.with_table_locks(database, table, body);
}

// Takes the table's mutation lock through the segments and, unlike with_replace_locks, gives the
// body no proof of locks held.
void with_replace_section(const AppendStores& stores, std::string_view database, std::string_view table,
                          const std::function<void()>& body) {
    stores.segments.with_table_mutation_lock(database, table, [&] { body(); });
}

std::uint64_t next_staging_txn(const AppendStores& stores) { return stores.segments.next_txn_id(); }

// Moves the acknowledgements out of the commit, so it can be called only once per commit; the
// changes stay in place for publishing. The hold is released inside the callback, and if that
// never runs, finish_replace_staging does it.
void wait_replace_durable(const AppendStores& stores, ReplaceCommit& commit, StagedReplaceRows& staged) {
    // A fallback flush must write the staged rows: the hold goes first.
    stores.writer.flush_after_tail_failure(std::move(commit.acknowledgements), false, [&] { staged.hold.release(); });
}

void publish_replace_changes(pubsub::ChangeSink* sink, ReplaceCommit& commit) {
    pubsub::publish_held(sink, commit.changes);
}

// The hold may already have been released by wait_replace_durable, so release must allow a second
// call. Discarding the transaction's mutations then removes its pin on the table.
void finish_replace_staging(const AppendStores& stores, std::uint64_t txn, StagedReplaceRows& staged) {
    staged.hold.release();
    stores.txn_mutations.discard_txn(txn);
}

}  // namespace korvel::storage::table_write
