// The REPLACE core: seven stages under the table's mutation lock. The conflicting rows go before the new
// ones become visible, so every stage up to the commit is undone when a later one fails; the journals and
// sidecars of the deletions name the staged memtables, so a crash in between settles the statement whole.

#include "sql/execution/replace/replace_core.h"

#include <algorithm>
#include <optional>
#include <utility>

#include "base/error.h"
#include "base/log.h"
#include "sql/execution/dml_delete/conflict_delete.h"
#include "sql/execution/dml_delete/memtable_removal.h"
#include "sql/execution/dml_delete/row_matching.h"
#include "sql/execution/replace/segment_conflicts.h"
#include "sql/execution/services/services.h"
#include "sql/execution/services/write_stores.h"
#include "storage/table_write/table_writer.h"

namespace korvel::sql::execution::replace {

namespace fs = std::filesystem;

namespace {

namespace log = common::log;
namespace table_write = storage::table_write;
// Log target of this core's warnings: a rollback that failed behind another error, and
// unique-index entries that could not be published.
constexpr std::string_view kReplaceCoreTarget = "korvel::sql::execution::dml_insert::replace";

// A key one of the new rows holds stays taken: withdrawing it would drop the new row's entry too.
void replace_core_keep_new_keys(RowDeleteRecord& record, std::span<const RemovedKeyIndex> key_indexes,
                                std::span<const ConflictKeySet> conflict_key_sets) {
    // Removed keys carry an index name while conflict sets carry only column positions, so
    // `key_indexes` links the two. Say both columns are unique and a new row (7, 'b') replaces the
    // stored (7, 'a'): 7 is erased from its removed list because the new row holds it, and 'a'
    // stays listed to be withdrawn later.
    for (RemovedKeys& removed : record.removed_keys) {
        const auto index = std::find_if(key_indexes.begin(), key_indexes.end(),
                                        [&](const RemovedKeyIndex& k) { return k.name == removed.index; });
        // Without the index's positions no conflict set can be matched to it, so its removed keys
        // stay as they are.
        if (index == key_indexes.end()) continue;
        for (const ConflictKeySet& set : conflict_key_sets) {
            // The four-iterator form compares lengths as well: a set on position 0 does not match
            // an index on positions 0 and 1. Order counts too, because a key tuple holds its
            // values in the order of its positions.
            if (!std::equal(set.positions.begin(), set.positions.end(), index->places.begin(), index->places.end())) {
                continue;
            }
            std::erase_if(removed.keys, [&](const storage::index::KeyTuple& k) { return set.keys.contains(k); });
        }
    }
}

}  // namespace

ConflictLookup lookup_conflict_locations(engine::EngineServices& engine, std::string_view database,
                                         std::string_view table,
                                         const storage::catalog::schema::TableMeta& meta,
                                         std::span<const types::ColumnDef> columns,
                                         std::span<const ConflictKeySet> conflict_key_sets) {
    // One entry per conflict set, in the same order, so that the scan flags of the answer line up
    // with the caller's sets.
    std::vector<storage::table_write::NewKeys> sets;
    sets.reserve(conflict_key_sets.size());
    for (const ConflictKeySet& s : conflict_key_sets) {
        // The keys are copied, not moved: the caller still needs its sets for the memtable plan,
        // the segment deletion and the filtering of removed keys.
        sets.push_back({s.positions, std::vector<storage::index::KeyTuple>(s.keys.begin(), s.keys.end())});
    }
    const table_write::AppendStores stores = dml_insert::write::append_stores(engine);
    return table_write::locate_new_keys(stores.indexes, stores.memtables, database, table, meta, columns, sets);
}

namespace {

// The staged rows, invisible until the commit, and the memtables that hold them.
using StagedRows = table_write::StagedReplaceRows;

// Writes the new rows under the staging transaction and returns the memtables that hold them. The
// batch is moved out of the request here, so it must not be read in a later stage; the other
// fields stay valid.
StagedRows replace_core_stage(engine::EngineServices& engine, ReplaceCoreRequest& request) {
    const std::string& database = request.database;
    const std::string& table = request.table;
    const std::uint64_t txn = request.staging_txn_id;
    dml_insert::write::InsertOptions options;
    options.bulk_import = false;
    // Stored rows with the same keys are expected at this point and are deleted only in the next
    // stages, so neither constraints nor unique indexes are checked by this insert.
    options.check_constraints = false;
    options.probe_unique_indexes = false;
    options.caller_holds_table_lock = true;
    options.generated_columns.assign(request.generated_columns.begin(), request.generated_columns.end());
    // Entries are published after the commit, in "index_publish". Published here, they would name
    // rows that a failed deletion still takes back.
    options.publish_index_entries = false;
    // The statement driver records the inserted rows once, after the whole change has succeeded.
    options.record_row_count = false;
    try {
        (void)dml_insert::write::insert_batch(engine, database, table, *request.meta, request.columns,
                                              std::move(request.batch), txn, options);
    } catch (...) {
        // The insert may fail with part of the rows already staged, so they are abandoned by
        // transaction id, and the insert's own error is then rethrown.
        table_write::abandon_replace_staging(dml_insert::write::append_stores(engine), database, table, txn,
                                             "REPLACE staged-insert rollback failed; staged rows may linger invisibly");
        throw;
    }
    return table_write::staged_replace_rows(dml_insert::write::append_stores(engine), database, table, txn);
}

// The stored rows holding a new key deleted, in segments first, then in memtables; the deletions are undone
// (the segment part, or the whole statement) before a failure leaves.
RowDeleteRecord replace_core_delete(engine::EngineServices& engine, const storage::batch_writer::HeldTableLocks& locks,
                                    ReplaceCoreRequest& request, const ConflictLookup& lookup,
                                    std::vector<dml_delete::MemtableDeletion>& plan, const StagedRows& staged,
                                    std::span<const RemovedKeyIndex> key_indexes) {
    const std::string& database = request.database;
    const std::string& table = request.table;
    ReplaceCoreProfile& profile = *request.profile;
    profile.log_phase_start("segment_delete");
    // Holds only the segment part until the merge below, which is exactly what has to be undone if
    // the memtable stage fails.
    RowDeleteRecord record;
    try {
        SegmentConflictInput input{database,          table,  request.columns, lookup.locations,
                                   request.conflict_key_sets, lookup.needs_scan, staged.memtables, key_indexes};
        record = delete_segment_conflicts(engine, input);
    } catch (...) {
        // Only the staging is left to abandon: the segment deletion undoes its own work before it
        // throws, so no record is needed for a full rollback.
        table_write::abandon_replace_staging(dml_insert::write::append_stores(engine), database, table,
                                             request.staging_txn_id,
                                             "REPLACE staged-insert rollback after failed conflict delete failed");
        throw;
    }
    engine.files().crash_point(kCrashAfterSegmentDelete);

    profile.log_phase_start("memtable_delete");
    table_write::drop_hot_rows(dml_insert::write::append_stores(engine), database, table);
    RowDeleteRecord memtable_record;
    try {
        // Kept apart from `record` until it succeeds. The staged memtables are passed along as
        // they were to the segment deletion, so both parts refer to the same staging.
        memtable_record = delete_conflicts(engine, locks, database, table, plan, staged.memtables, key_indexes);
    } catch (...) {
        try {
            // Staged rows and segment deletions are undone here. `record` knows nothing of the
            // memtable part, and need not: `delete_conflicts` puts its memtables back before it
            // throws.
            dml_insert::write::rollback_replace(engine, locks, database, table, *request.meta,
                                                request.staging_txn_id, staged.memtables, record);
        } catch (const DbError& e) {
            // The rollback's `DbError` is only logged, so the caller gets the deletion error that
            // started it. A failed commit is handled the other way round: there the rollback's
            // error wins.
            log::warn(kReplaceCoreTarget, "REPLACE rollback after failed memtable conflict delete failed",
                      {{"db", database}, {"table", table}, {"error", e.display()}});
        }
        throw;
    }
    plan.clear();
    // The merge comes before the key filter because both parts can list removed keys, and a key a
    // new row holds must be dropped from either.
    merge_delete_records(record, std::move(memtable_record));
    replace_core_keep_new_keys(record, key_indexes, request.conflict_key_sets);
    engine.files().crash_point(kCrashAfterMemtableDelete);
    return record;
}

}  // namespace

ReplaceCoreOutcome replace_rows_locked(engine::EngineServices& engine,
                                       const storage::batch_writer::HeldTableLocks& locks,
                                       ReplaceCoreRequest request) {
    // Checked first, because both pointers are dereferenced right below and in the later stages.
    if (request.profile == nullptr || !request.meta) {
        throw InternalFault("a REPLACE core request lacks its profile or its table metadata");
    }
    const std::string& database = request.database;
    const std::string& table = request.table;
    // The lock proof must cover this table before anything is read or changed under it.
    locks.require_table(database, table);
    ReplaceCoreProfile& profile = *request.profile;
    const storage::catalog::schema::TableMeta& meta = *request.meta;
    const std::uint64_t txn = request.staging_txn_id;
    const table_write::AppendStores stores = dml_insert::write::append_stores(engine);

    // ---- location_indexes
    profile.start_table_hold();
    profile.log_phase_start("location_indexes");
    // Refused before any stage has changed something, so there is nothing to undo.
    if (table_write::table_pinned(stores, database, table)) dml_delete::throw_pinned(database, table);
    // A flush that claimed memtables before the locks has rows in neither the memtables nor the segments
    // until it lands: the conflicts are looked for only after it.
    table_write::TableWriter(engine::write_stores(engine), locks).wait_claimed_flushes();
    // Taken before staging, while the new rows are in no memtable yet; both deletion stages work
    // from this state of the table.
    const ConflictLookup lookup =
        lookup_conflict_locations(engine, database, table, meta, request.columns, request.conflict_key_sets);
    const std::vector<RemovedKeyIndex> key_indexes = table_write::replace_key_indexes(meta, request.columns);

    // ---- memtable_plan
    profile.log_phase_start("memtable_plan");
    // The plan must precede the staging: the staged rows hold the very keys it searches for, and a
    // later plan could pick them for removal.
    std::vector<dml_delete::MemtableDeletion> plan =
        dml_delete::plan_memtable_removal(engine, database, table, request.conflict_key_sets);

    // ---- stage_images, segment_delete, memtable_delete
    profile.log_phase_start("stage_images");
    // From here on a failure has to be undone. The staging and deletion helpers do that
    // themselves, so only the commit below needs a handler in this function.
    StagedRows staged = replace_core_stage(engine, request);
    // `plan` goes in by reference and comes back empty. The returned record covers both deletion
    // parts and is what the rollback needs if the commit fails.
    RowDeleteRecord record = replace_core_delete(engine, locks, request, lookup, plan, staged, key_indexes);

    // ---- commit_submit
    profile.log_phase_start("commit_submit");
    ReplaceCoreOutcome outcome;
    try {
        outcome.commit = table_write::commit_replace_staging(stores, txn);
    } catch (...) {
        // The commit's error, unless undoing it failed as well.
        dml_insert::write::rollback_replace(engine, locks, database, table, meta, txn, staged.memtables, record);
        throw;
    }
    engine.files().crash_point(kCrashAfterCommitSubmit);

    // ---- index_publish
    profile.log_phase_start("index_publish");
    // The rows are committed by now, so a `DbError` here does not roll the statement back. The
    // table's unique indexes are invalidated instead, and the statement still succeeds with an
    // index to rebuild.
    try {
        dml_insert::write::publish_unique_index_entries(engine, database, table, request.index_key_sets);
    } catch (const DbError& e) {
        log::warn(kReplaceCoreTarget, "failed to publish REPLACE unique-index entries; invalidating indexes",
                  {{"db", database}, {"table", table}, {"error", e.display()}});
        table_write::invalidate_unique_indexes(stores, database, table, meta);
    }

    // Taken from the record before it is moved into the outcome.
    outcome.replaced_rows = record.rows_removed;
    outcome.delete_record = std::move(record);
    outcome.staged = std::move(staged);
    return outcome;
}

ReplaceCoreOutcome run_replace_core(engine::EngineServices& engine, ReplaceCoreRequest request) {
    // Copies, because the lambda moves the request away while `with_replace_locks` is still
    // running with these two names.
    const std::string database = request.database;
    const std::string table = request.table;
    // The callback has no return value to hand on, so the outcome is carried out of the locked
    // section through this variable.
    std::optional<ReplaceCoreOutcome> out;
    table_write::with_replace_locks(dml_insert::write::append_stores(engine), database, table,
                                    [&](const storage::batch_writer::HeldTableLocks& locks) {
                                        out.emplace(replace_rows_locked(engine, locks, std::move(request)));
                                    });
    // Covers a lock helper that comes back without having run the callback; dereferencing the
    // empty optional would be undefined.
    if (!out) throw InternalFault("the REPLACE core returned nothing");
    return std::move(*out);
}

}  // namespace korvel::sql::execution::replace

namespace korvel::sql::execution::dml_insert::write {

namespace fs = std::filesystem;

void rollback_replace(engine::EngineServices& engine, const storage::batch_writer::HeldTableLocks& locks,
                      std::string_view database, std::string_view table,
                      const storage::catalog::schema::TableMeta& meta, std::uint64_t staging_txn_id,
                      std::span<const replace::StagedMemtable> staged,
                      const replace::RowDeleteRecord& record) {
    // Needs the locks already held, so the core can call it from inside its own section. `record`
    // may hold the segment part alone or both parts, depending on the stage that failed.
    storage::table_write::rollback_replace_rows(engine::write_stores(engine), append_stores(engine), locks, database,
                                                table, meta, staging_txn_id, staged, record);
}

void run_replace_rollback(engine::EngineServices& engine, std::string_view database, std::string_view table,
                          const storage::catalog::schema::TableMeta& meta, std::uint64_t staging_txn_id,
                          std::span<const replace::StagedMemtable> staged,
                          const replace::RowDeleteRecord& record) {
    // For callers outside the core, whose locks are gone once `run_replace_core` has returned.
    // Calling this from inside the core's section would ask for the same locks again.
    storage::table_write::with_replace_locks(append_stores(engine), database, table,
                                             [&](const storage::batch_writer::HeldTableLocks& locks) {
                                                 rollback_replace(engine, locks, database, table, meta,
                                                                  staging_txn_id, staged, record);
                                             });
}

void finalize_replace_delete(engine::EngineServices& engine, std::string_view database,
                             std::string_view table, const replace::RowDeleteRecord& record) {
    // To be called only once the commit is durable: until then the journals are what a rollback or
    // a restart relies on to bring the deleted rows back.
    storage::table_write::settle_conflict_journals(engine::write_stores(engine), database, table, record);
}

}  // namespace korvel::sql::execution::dml_insert::write
