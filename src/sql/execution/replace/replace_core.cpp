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
#include "storage/durable_tail/tail_files.h"
#include "storage/hot_store/manager.h"
#include "storage/index/index_manager.h"
#include "storage/memtable/store.h"
#include "storage/memtable/txn_mutations.h"
#include "storage/segment/delete_journal.h"
#include "storage/segment_manager/executor_closures.h"
#include "storage/segment_manager/manager_core.h"
#include "storage/segment_manager/write_sections.h"
#include "storage/segment_writer/write_helpers.h"

namespace korvel::sql::execution::replace {

namespace fs = std::filesystem;

namespace {

namespace log = common::log;
constexpr std::string_view kReplaceCoreTarget = "korvel::sql::execution::dml_insert::replace";

// The staging transaction given up: its memtables dropped, then its buffered mutations.
void replace_core_abandon_staging(engine::EngineServices& engine, std::string_view database,
                                  std::string_view table, std::uint64_t txn,
                                  std::string_view warning) noexcept {
    try {
        engine.batch_writer()->rollback_txn(txn);
    } catch (const DbError& e) {
        log::warn(kReplaceCoreTarget, warning,
                  {{"db", std::string(database)}, {"table", std::string(table)}, {"txn_id", txn}, {"error", e.display()}});
    } catch (...) {
        log::warn(kReplaceCoreTarget, warning,
                  {{"db", std::string(database)}, {"table", std::string(table)}, {"txn_id", txn}, {"error", "internal fault"}});
    }
    try {
        engine.txn_mutations()->discard_txn(txn);
    } catch (...) {
        // Nothing of it stays visible; a leftover entry only pins the table until the engine restarts.
    }
}

std::vector<std::string> replace_core_unique_names(const storage::catalog::schema::TableMeta& meta) {
    std::vector<std::string> names;
    names.reserve(meta.unique_indexes.size());
    for (const auto& u : meta.unique_indexes) names.push_back(u.name);
    return names;
}

// Every unique index and the primary location, over table positions: the removed rows' keys in each.
std::vector<RemovedKeyIndex> replace_core_key_indexes(const storage::catalog::schema::TableMeta& meta,
                                                      std::span<const types::ColumnDef> columns) {
    std::vector<RemovedKeyIndex> out;
    for (const auto& d : storage::segment_manager::dml_insert::collect_primary_location_keys(meta, columns)) {
        out.push_back(RemovedKeyIndex{d.name, std::vector<std::size_t>(d.positions.begin(), d.positions.end())});
    }
    return out;
}

// A key one of the new rows holds stays taken: withdrawing it would drop the new row's entry too.
void replace_core_keep_new_keys(RowDeleteRecord& record, std::span<const RemovedKeyIndex> key_indexes,
                                std::span<const ConflictKeySet> conflict_key_sets) {
    for (RemovedKeys& removed : record.removed_keys) {
        const auto index = std::find_if(key_indexes.begin(), key_indexes.end(),
                                        [&](const RemovedKeyIndex& k) { return k.name == removed.index; });
        if (index == key_indexes.end()) continue;
        for (const ConflictKeySet& set : conflict_key_sets) {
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
    std::vector<storage::table_write::NewKeys> sets;
    sets.reserve(conflict_key_sets.size());
    for (const ConflictKeySet& s : conflict_key_sets) {
        sets.push_back({s.positions, std::vector<storage::index::KeyTuple>(s.keys.begin(), s.keys.end())});
    }
    return storage::table_write::locate_new_keys(*engine.index_manager(), *engine.memtables(), database, table, meta,
                                                 columns, sets);
}

namespace {

// The staged rows, invisible until the commit, and the memtables that hold them.
struct StagedRows {
    std::vector<StagedMemtable> memtables;
    // The deletions wait on these memtables' tails; once committed they are visible to flushes, which must
    // not retire those tails before the driver settles the deletions.
    storage::durable_tail::commit_intent::FlushHold hold;
};

StagedRows replace_core_stage(engine::EngineServices& engine, ReplaceCoreRequest& request) {
    const std::string& database = request.database;
    const std::string& table = request.table;
    const std::uint64_t txn = request.staging_txn_id;
    dml_insert::write::InsertOptions options;
    options.bulk_import = false;
    options.check_constraints = false;
    options.probe_unique_indexes = false;
    options.caller_holds_table_lock = true;
    options.generated_columns.assign(request.generated_columns.begin(), request.generated_columns.end());
    options.publish_index_entries = false;
    options.record_row_count = false;
    try {
        (void)dml_insert::write::insert_batch(engine, database, table, *request.meta, request.columns,
                                              std::move(request.batch), txn, options);
    } catch (...) {
        replace_core_abandon_staging(engine, database, table, txn,
                                     "REPLACE staged-insert rollback failed; staged rows may linger invisibly");
        throw;
    }
    std::vector<StagedMemtable> staged;
    std::vector<storage::segment::MemtableId> staged_ids;
    for (const storage::memtable::MemtablePtr& m : engine.memtables()->table_memtables(database, table)) {
        if (m->owner_txn() != txn) continue;
        staged.push_back(StagedMemtable{m->id(), m->partition(), m->row_count()});
        staged_ids.push_back(m->id());
    }
    return StagedRows{std::move(staged), storage::durable_tail::commit_intent::FlushHold(std::move(staged_ids))};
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
    RowDeleteRecord record;
    try {
        SegmentConflictInput input{database,          table,  request.columns, lookup.locations,
                                   request.conflict_key_sets, lookup.needs_scan, staged.memtables, key_indexes};
        record = delete_segment_conflicts(engine, input);
    } catch (...) {
        replace_core_abandon_staging(engine, database, table, request.staging_txn_id,
                                     "REPLACE staged-insert rollback after failed conflict delete failed");
        throw;
    }
    engine.files().crash_point(kCrashAfterSegmentDelete);

    profile.log_phase_start("memtable_delete");
    if (const auto& hot = engine.hot_store()) hot->remove_table(database, table);
    RowDeleteRecord memtable_record;
    try {
        memtable_record = delete_conflicts(engine, locks, database, table, plan, staged.memtables, key_indexes);
    } catch (...) {
        try {
            dml_insert::write::rollback_replace(engine, locks, database, table, *request.meta,
                                                request.staging_txn_id, staged.memtables, record);
        } catch (const DbError& e) {
            log::warn(kReplaceCoreTarget, "REPLACE rollback after failed memtable conflict delete failed",
                      {{"db", database}, {"table", table}, {"error", e.display()}});
        }
        throw;
    }
    plan.clear();
    merge_delete_records(record, std::move(memtable_record));
    replace_core_keep_new_keys(record, key_indexes, request.conflict_key_sets);
    engine.files().crash_point(kCrashAfterMemtableDelete);
    return record;
}

}  // namespace

ReplaceCoreOutcome replace_rows_locked(engine::EngineServices& engine,
                                       const storage::batch_writer::HeldTableLocks& locks,
                                       ReplaceCoreRequest request) {
    if (request.profile == nullptr || !request.meta) {
        throw InternalFault("a REPLACE core request lacks its profile or its table metadata");
    }
    const std::string& database = request.database;
    const std::string& table = request.table;
    locks.require_table(database, table);
    ReplaceCoreProfile& profile = *request.profile;
    const storage::catalog::schema::TableMeta& meta = *request.meta;
    const std::uint64_t txn = request.staging_txn_id;

    // ---- location_indexes
    profile.start_table_hold();
    profile.log_phase_start("location_indexes");
    if (engine.txn_mutations()->is_table_pinned(database, table)) dml_delete::throw_pinned(database, table);
    // A flush that claimed memtables before the locks has rows in neither the memtables nor the segments
    // until it lands: the conflicts are looked for only after it.
    engine.batch_writer()->wait_claimed_flushes(locks);
    const ConflictLookup lookup =
        lookup_conflict_locations(engine, database, table, meta, request.columns, request.conflict_key_sets);
    const std::vector<RemovedKeyIndex> key_indexes = replace_core_key_indexes(meta, request.columns);

    // ---- memtable_plan
    profile.log_phase_start("memtable_plan");
    std::vector<dml_delete::MemtableDeletion> plan =
        dml_delete::plan_memtable_removal(engine, database, table, request.conflict_key_sets);

    // ---- stage_images, segment_delete, memtable_delete
    profile.log_phase_start("stage_images");
    StagedRows staged = replace_core_stage(engine, request);
    RowDeleteRecord record = replace_core_delete(engine, locks, request, lookup, plan, staged, key_indexes);

    // ---- commit_submit
    profile.log_phase_start("commit_submit");
    ReplaceCoreOutcome outcome;
    try {
        outcome.acknowledgements = engine.batch_writer()->commit_txn(txn, true, &outcome.changes);
    } catch (...) {
        // The commit's error, unless undoing it failed as well.
        dml_insert::write::rollback_replace(engine, locks, database, table, meta, txn, staged.memtables, record);
        throw;
    }
    engine.files().crash_point(kCrashAfterCommitSubmit);

    // ---- index_publish
    profile.log_phase_start("index_publish");
    try {
        dml_insert::write::publish_unique_index_entries(engine, database, table, request.index_key_sets);
    } catch (const DbError& e) {
        log::warn(kReplaceCoreTarget, "failed to publish REPLACE unique-index entries; invalidating indexes",
                  {{"db", database}, {"table", table}, {"error", e.display()}});
        engine.index_manager()->invalidate_all_indexes(database, table, replace_core_unique_names(meta));
    }

    outcome.replaced_rows = record.rows_removed;
    outcome.delete_record = std::move(record);
    outcome.staged_memtables = std::move(staged.memtables);
    outcome.staged_hold = std::move(staged.hold);
    return outcome;
}

ReplaceCoreOutcome run_replace_core(engine::EngineServices& engine, ReplaceCoreRequest request) {
    const std::string database = request.database;
    const std::string table = request.table;
    std::optional<ReplaceCoreOutcome> out;
    engine.batch_writer()->with_table_locks(database, table, [&](const storage::batch_writer::HeldTableLocks& locks) {
        out.emplace(replace_rows_locked(engine, locks, std::move(request)));
    });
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
    locks.require_table(database, table);
    std::vector<std::string> failed;
    const storage::segment::StorageContext& ctx = *engine.context();
    try {
        engine.batch_writer()->rollback_txn(staging_txn_id);
    } catch (const DbError& e) {
        failed.push_back("rollback staged insert: " + e.display());
    }
    // A commit already gave the staged memtables away (owner 0): the transaction no longer finds them, so
    // they go by id, and their clear markers are down before the old rows come back, so no restart sees
    // the new rows beside the old ones.
    std::vector<storage::segment::MemtableId> committed;
    for (const storage::memtable::MemtablePtr& m :
         engine.memtables()->table_memtables(std::string(database), std::string(table))) {
        const bool is_staged = std::any_of(staged.begin(), staged.end(), [&](const replace::StagedMemtable& s) {
            return s.memtable_id == m->id();
        });
        if (is_staged) committed.push_back(m->id());
    }
    if (!committed.empty()) {
        try {
            // Appends of the commit still in flight land before the markers retire them.
            engine.batch_writer()->drain_table_tail(database, table);
        } catch (const DbError&) {
            // A failed append wrote nothing a marker must cover.
        }
        engine.memtables()->drop_memtable_data(committed);
        engine.memtables()->prune();
        const fs::path table_dir = storage::segment_manager::join_table_dir(engine.data_dir(), database, table);
        for (const storage::segment::MemtableId& id : committed) {
            try {
                storage::durable_tail::api::write_clear_marker(ctx, table_dir, id);
                storage::durable_tail::api::announce_unshipped_rewrite(ctx, table_dir, "staged insert rolled back");
            } catch (const DbError& e) {
                failed.push_back("rollback staged insert: " + e.display());
            }
        }
    }
    if (std::optional<DbError> e = replace::restore_deleted_rows(engine, locks, record)) {
        failed.push_back("restore deleted rows: " + e->display());
    }
    storage::index::IndexManager& indexes = *engine.index_manager();
    auto remove_files = [&](std::string_view name) {
        try {
            indexes.remove_index_files(database, table, name);
        } catch (const DbError&) {
            // Rebuilt on next use either way.
        }
    };
    for (const auto& u : meta.unique_indexes) remove_files(u.name);
    remove_files(storage::index::index_manager::kPrimaryLocationIndex);
    engine.txn_mutations()->discard_txn(staging_txn_id);
    if (failed.empty()) return;
    std::string joined;
    for (const std::string& f : failed) joined += (joined.empty() ? "" : "; ") + f;
    throw DbError::internal("REPLACE rollback failed: " + joined);
}

void run_replace_rollback(engine::EngineServices& engine, std::string_view database, std::string_view table,
                          const storage::catalog::schema::TableMeta& meta, std::uint64_t staging_txn_id,
                          std::span<const replace::StagedMemtable> staged,
                          const replace::RowDeleteRecord& record) {
    engine.batch_writer()->with_table_locks(database, table, [&](const storage::batch_writer::HeldTableLocks& locks) {
        rollback_replace(engine, locks, database, table, meta, staging_txn_id, staged, record);
    });
}

void finalize_replace_delete(engine::EngineServices& engine, std::string_view database,
                             std::string_view table, const replace::RowDeleteRecord& record) {
    if (record.segment_restores.empty()) return;
    const storage::segment::StorageContext& ctx = *engine.context();
    const fs::path table_dir = storage::segment_manager::join_table_dir(engine.data_dir(), database, table);
    try {
        engine.segment_manager()->with_table_mutation_lock(database, table, [&] {
            for (const replace::SegmentRestore& s : record.segment_restores) {
                try {
                    storage::segment::reader::replay_delete_journal(ctx, table_dir, s.segment_path, s.new_bitmap,
                                                                    s.deleted_after);
                } catch (const DbError&) {
                    // That journal stays for the next start to settle.
                }
            }
        });
    } catch (const DbError&) {
        // No section: every journal stays for the next start.
    }
}

}  // namespace korvel::sql::execution::dml_insert::write
