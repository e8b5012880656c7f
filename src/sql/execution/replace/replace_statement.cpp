/*
 * Runs a REPLACE statement from its parsed rows to the returned row count. The rows are
 * materialised and stripped of those a later row supersedes, then their keys are collected twice:
 * for publishing in the indexes and for finding the stored rows to replace. A table with no key at
 * all takes a plain insert; any other goes through the replace core, whose change is then made
 * durable and its deletions settled. The constraint lock is held from before materialising until
 * the catalog is updated. A profile follows the statement throughout and is logged on every way
 * out once it exists.
 */
#include "sql/execution/replace/replace_statement.h"

#include <algorithm>
#include <memory>
#include <unordered_map>
#include <utility>

#include "base/error.h"
#include "base/log.h"
#include "base/scope_exit.h"
#include "sql/execution/base/conflict_key_set.h"
#include "sql/execution/base/row_delete_record.h"
#include "sql/execution/dml_delete/index_key_tracker.h"
#include "sql/execution/dml_delete/row_matching.h"
#include "sql/execution/dml_insert/constraint_lock.h"
#include "sql/execution/dml_insert/constraints.h"
#include "sql/execution/dml_insert/insert_batch.h"
#include "sql/execution/dml_insert/materialize.h"
#include "sql/execution/replace/replace_core.h"
#include "sql/execution/replace/replace_profile.h"
#include "sql/execution/services/read_only_gate.h"
#include "sql/execution/services/services.h"
#include "sql/execution/services/write_stores.h"
#include "storage/table_write/replace_writer.h"

namespace korvel::sql::execution::dml_insert {

namespace {

namespace fs = std::filesystem;
namespace log = common::log;
namespace table_write = storage::table_write;
namespace schema = storage::catalog::schema;
using storage::index::KeyTuple;
using write::InsertOptions;
using write::MaterializedInsert;

constexpr std::string_view kReplaceTarget = "korvel::sql::execution::dml_insert::write";

// The batch positions of each key: the primary key first, then every unique index in table order.
std::vector<std::vector<std::uint64_t>> batch_key_lists(std::span<const types::ColumnDef> columns,
                                                        std::span<const constraints::ResolvedUniqueIndex> uniques) {
    // Stays empty for a table with neither a primary key nor a unique index, and that is what
    // sends the statement to the plain insert.
    std::vector<std::vector<std::uint64_t>> lists;
    const std::vector<std::size_t> pk = constraints::primary_key_positions(columns);
    if (!pk.empty()) lists.emplace_back(pk.begin(), pk.end());
    for (const constraints::ResolvedUniqueIndex& u : uniques) lists.emplace_back(u.positions.begin(), u.positions.end());
    return lists;
}

// The rows a later row of the statement supersedes, on whichever key they collide, are dropped.
struct Deduplicated {
    types::RecordBatch batch;
    std::uint64_t dropped = 0;
};

// Walks the rows once, keeping for each key the row that holds it last. With a primary key and one
// unique column, take the rows (1, x), (2, y), (1, y): the third collides with the first on the
// primary key and with the second on the unique column, so both go, `dropped` is 2 and only (1, y)
// remains.
Deduplicated deduplicate_rows(types::RecordBatch batch, const std::vector<std::vector<std::uint64_t>>& lists) {
    const std::size_t n = batch.num_rows();
    // Without keys, or with fewer than two rows, nothing can collide, and the batch passes through
    // unchanged.
    if (lists.empty() || n < 2) return {std::move(batch), 0};
    using RowMap = std::unordered_map<KeyTuple, std::size_t, storage::index::KeyTupleHash, storage::index::KeyTupleEq>;
    // One map per key list, from a key to the row that currently stands for it.
    std::vector<RowMap> maps(lists.size());
    std::vector<std::uint8_t> keep(n, 1);
    // The earlier rows that the current row supersedes, each listed once even when it collides on
    // several keys.
    std::vector<std::size_t> noted;
    for (std::size_t row = 0; row < n; ++row) {
        noted.clear();
        for (std::size_t i = 0; i < lists.size(); ++i) {
            std::optional<KeyTuple> key = write::row_key_tuple(batch, row, lists[i]);
            // A key with a null in it equals no other key, so this row cannot collide on this
            // list.
            if (!key) continue;
            auto [at, fresh] = maps[i].try_emplace(std::move(*key), row);
            if (fresh) continue;
            // The current row takes over the key in any case; the row that held it before is the
            // one superseded.
            const std::size_t earlier = std::exchange(at->second, row);
            if (keep[earlier] != 0 && std::find(noted.begin(), noted.end(), earlier) == noted.end()) {
                noted.push_back(earlier);
            }
        }
        // Done only after all keys of the current row have been looked up, since the erasing below
        // changes the maps that lookup reads.
        for (const std::size_t earlier : noted) {
            keep[earlier] = 0;
            // Its other keys no longer stand for a kept row: a later row with one of them is no collision.
            for (std::size_t i = 0; i < lists.size(); ++i) {
                const std::optional<KeyTuple> key = write::row_key_tuple(batch, earlier, lists[i]);
                if (!key) continue;
                auto at = maps[i].find(*key);
                // The owner is compared first because the current row may have just taken over
                // this key; erasing its entry would hide a collision with a later row.
                if (at != maps[i].end() && at->second == earlier) maps[i].erase(at);
            }
        }
    }
    // Counted from the flags, so a row superseded on two keys counts once.
    const auto dropped = static_cast<std::uint64_t>(std::count(keep.begin(), keep.end(), 0));
    if (dropped == 0) return {std::move(batch), 0};
    std::vector<types::ColumnArray> kept;
    kept.reserve(batch.columns().size());
    // Every column is filtered with the same flags, which keeps the values of a row together; the
    // second argument is the number of rows that remain.
    for (const types::ColumnArray& c : batch.columns()) kept.push_back(c.filter(keep, n - dropped));
    return {types::RecordBatch::try_new(batch.schema_ptr(), std::move(kept)), dropped};
}

std::vector<replace::ConflictKeySet> conflict_key_sets(const types::RecordBatch& batch,
                                                       const std::vector<std::vector<std::uint64_t>>& lists) {
    // Can hold fewer sets than there are key lists, so a set must be identified by its `positions`
    // and not by its place in the vector.
    std::vector<replace::ConflictKeySet> sets;
    for (const std::vector<std::uint64_t>& list : lists) {
        replace::ConflictKeySet set{list, {}};
        for (std::size_t r = 0; r < batch.num_rows(); ++r) {
            if (std::optional<KeyTuple> key = write::row_key_tuple(batch, r, list)) set.keys.insert(std::move(*key));
        }
        // A list whose key is null in every row can replace nothing and gets no set. Dropping it
        // also lets the caller skip the checkpoint when no set is left.
        if (!set.keys.empty()) sets.push_back(std::move(set));
    }
    return sets;
}

// Large committed memtables holding a few of the statement's keys go to segments first.
void replace_checkpoint(engine::EngineServices& engine, const std::string& database, const std::string& table,
                        ReplaceProfile& profile, std::span<const replace::ConflictKeySet> sets,
                        const types::RecordBatch& key_rows) {
    // The checkpoint marks its own phases and lock holds through these, so time it spends under
    // the table lock is added to the same total as the core's.
    const storage::table_write::CheckpointMarks marks{profile, [&] { replace_profile::start_table_hold(profile); },
                                                      [&] { replace_profile::end_table_hold(profile); }};
    // Handed over as a function, so the keys are copied only when the checkpoint calls it.
    const auto new_keys = [&] {
        std::vector<storage::table_write::NewKeys> out;
        out.reserve(sets.size());
        for (const replace::ConflictKeySet& s : sets) out.push_back({s.positions, {s.keys.begin(), s.keys.end()}});
        return out;
    };
    storage::table_write::checkpoint_before_replace(write::append_stores(engine), database, table, marks, new_keys,
                                                    key_rows);
}

// The rows are in and durable: what is left is bookkeeping. Each index without a file to take the
// tombstones is marked invalid so no lookup trusts the removed locations. The cached states stay: every
// index file the statement wrote went through them, and the tombstones reach the delta file and the cached
// state together, so dropping the states would only buy a reload of whole indexes (here or in the next
// statement). The pending primary keys hold no locations to withdraw, so they go. The removed rows' keys no
// new row took are withdrawn by key as DELETE does: an entry of a row that sat in a memtable names no
// location a tombstone could reach. Only now, with the statement durable, so a crash never frees a key a
// restored row still holds.
void finalize_replaced_rows(engine::EngineServices& engine, const std::string& database,
                            const std::string& table, const schema::TableMeta& meta,
                            std::span<const types::ColumnDef> columns,
                            const replace::RowDeleteRecord& record) {
    // The segment rows that were replaced, as the file and row pairs an index entry would name.
    // Rows removed from memtables have no such pair and are reached by key below.
    std::vector<storage::index::RowLocation> locations;
    locations.reserve(record.replaced_segment_rows.size());
    for (const replace::ReplacedSegmentRow& r : record.replaced_segment_rows) {
        locations.push_back({r.segment_path.string(), r.row_id});
    }
    // Returns a pointer into `record`, valid for the call below, or null for an index with no
    // removed keys listed.
    const auto removed_keys = [&](std::string_view index) -> const storage::index::KeySet* {
        const auto removed = std::find_if(record.removed_keys.begin(), record.removed_keys.end(),
                                          [&](const replace::RemovedKeys& k) { return k.index == index; });
        return removed == record.removed_keys.end() ? nullptr : &removed->keys;
    };
    storage::table_write::withdraw_replaced_keys(*engine.index_manager(), database, table, meta,
                                                 !constraints::primary_key_positions(columns).empty(), locations,
                                                 removed_keys, "REPLACE");
    // The unsigned count is capped at the largest signed value before the cast, so it can never
    // turn negative.
    engine.record_deleted_rows(database, table,
                               static_cast<std::int64_t>(std::min<std::uint64_t>(record.rows_removed, INT64_MAX)),
                               false);
}

bool has_auto_increment(std::span<const types::ColumnDef> columns) {
    return std::any_of(columns.begin(), columns.end(), [](const types::ColumnDef& c) { return c.auto_increment; });
}

// The statement's rows ready for the table: materialised, de-duplicated, with the keys they publish and
// those they replace.
struct PreparedReplace {
    // Its batch has been moved into `dedup`; the metadata and the generated column positions are
    // what is still used from here.
    MaterializedInsert materialized;
    // Counted before de-duplication, so superseded rows are included; the statement's result needs
    // them.
    std::uint64_t materialized_rows = 0;
    Deduplicated dedup;
    std::vector<std::vector<std::uint64_t>> lists;
    std::vector<constraints::IndexKeySet> key_sets;
    std::vector<replace::ConflictKeySet> conflicts;
};

PreparedReplace prepare_replace(engine::EngineServices& engine, const std::string& database,
                                const std::string& table, const std::vector<std::string>& columns,
                                const std::vector<std::vector<parser::Expr>>& rows, std::int32_t tz_offset_hours) {
    MaterializedInsert materialized =
        write::materialize_insert_rows(engine, database, table, columns, rows, tz_offset_hours);
    const std::uint64_t materialized_rows = materialized.batch.num_rows();
    const schema::TableMeta& meta = *materialized.meta;
    const std::vector<types::ColumnDef>& defs = meta.columns;
    // The same resolved list feeds the key lists and the collection of keys to publish, so both
    // speak of the same indexes.
    const std::vector<constraints::ResolvedUniqueIndex> uniques = constraints::resolve_unique_columns(meta, defs);
    std::vector<std::vector<std::uint64_t>> lists = batch_key_lists(defs, uniques);
    // The batch moves out of `materialized` here. Everything below reads the de-duplicated one, so
    // a superseded row neither publishes a key nor replaces a stored row with it.
    Deduplicated dedup = deduplicate_rows(std::move(materialized.batch), lists);
    const types::RecordBatch& batch = dedup.batch;

    std::vector<constraints::IndexKeySet> key_sets = constraints::collect_unique_keys(meta, defs, batch, uniques);
    const std::vector<std::size_t> pk = constraints::primary_key_positions(defs);
    // The primary key is not among the resolved unique indexes, so its set is built by hand under
    // the name of the primary location index.
    if (!pk.empty()) {
        constraints::IndexKeySet primary{std::string(storage::table_write::kPrimaryLocationIndex),
                                         constraints::key_column_names(defs, pk), {}, {}};
        // Key and batch position are appended together: `rows[i]` must stay the row of `keys[i]`.
        for (constraints::BatchKeyEntry& e : constraints::batch_key_duplicates(defs, batch, pk)) {
            primary.keys.push_back(std::move(e.key));
            primary.rows.push_back(e.position);
        }
        if (!primary.keys.empty()) key_sets.push_back(std::move(primary));
    }
    // Built from `lists`, the same positions the de-duplication used.
    std::vector<replace::ConflictKeySet> conflicts = conflict_key_sets(batch, lists);
    return PreparedReplace{std::move(materialized), materialized_rows, std::move(dedup), std::move(lists),
                           std::move(key_sets), std::move(conflicts)};
}

// The columns whose auto-increment value the statement left out, as the positions both insert
// paths pass on as generated columns.
std::vector<std::size_t> replace_generated(const PreparedReplace& prepared) {
    return {prepared.materialized.unspecified_auto_increment.begin(),
            prepared.materialized.unspecified_auto_increment.end()};
}

// Nothing to conflict with: a plain insert, still under the table lock like every REPLACE.
void replace_without_keys(engine::EngineServices& engine, const std::string& database, const std::string& table,
                          ReplaceProfile& profile, PreparedReplace& prepared) {
    // The table has no key that could be violated or published, so checks, probes and index
    // entries are all off. The row count is left to `replace_rows`, which records it for both
    // paths.
    InsertOptions options;
    options.check_constraints = false;
    options.probe_unique_indexes = false;
    options.caller_holds_table_lock = true;
    options.generated_columns = replace_generated(prepared);
    options.publish_index_entries = false;
    options.record_row_count = false;
    const schema::TableMeta& meta = *prepared.materialized.meta;
    const table_write::AppendStores stores = write::append_stores(engine);
    table_write::with_replace_section(stores, database, table, [&] {
        // Called inside the section, so waiting for the lock is not counted as holding it.
        replace_profile::start_table_hold(profile);
        // Repeated under the lock, because the table may have been pinned since the first check in
        // `replace_rows`.
        if (table_write::table_pinned(stores, database, table)) dml_delete::throw_pinned(database, table);
        profile.log_phase_start("stage_images");
        // The transaction id is 0 and not the staging id: no stored row has to go first, so there
        // is no separate staging to commit afterwards.
        write::insert_batch(engine, database, table, meta, meta.columns, std::move(prepared.dedup.batch), 0, options);
    });
    // Reached only on success. If the section throws, the hold is ended by
    // `replace_profile::finish`.
    replace_profile::end_table_hold(profile);
}

// The core's change made durable, then its deletions settled; a refused durability wait undoes the whole
// statement.
void settle_replace(engine::EngineServices& engine, const std::string& database, const std::string& table,
                    const schema::TableMeta& meta, ReplaceProfile& profile, replace::ReplaceCoreOutcome& outcome) {
    const replace::RowDeleteRecord& record = outcome.delete_record;
    const table_write::AppendStores stores = write::append_stores(engine);
    // The core has released its locks by now, so this wait does not keep other writers off the
    // table.
    profile.log_phase_start("commit_wait");
    try {
        table_write::wait_replace_durable(stores, outcome.commit, outcome.staged);
    } catch (const DbError&) {
        try {
            // Takes the table's locks again, since the core's are gone. The core already committed
            // the staged rows, so they have to be found through `outcome.staged`.
            write::run_replace_rollback(engine, database, table, meta, profile.txn_id, outcome.staged.memtables,
                                        record);
        } catch (const DbError& e) {
            // The failed restore is only logged; the caller still gets the durability error that
            // led to it.
            log::warn(kReplaceTarget, "failed to restore replaced rows after durable commit failure",
                      {{"db", database}, {"table", table}, {"error", e.display()}});
        }
        throw;
    }
    engine.files().crash_point(write::kReplaceCrashAfterCommitWait);
    // Durable now, and nothing after this undoes it.
    table_write::publish_replace_changes(engine.pubsub().get(), outcome.commit);

    profile.log_phase_start("cleanup");
    // The order matters from here: journals first, then the statement's guards, and only then the
    // staged memtables, because journals and guards depend on those memtables until they are
    // settled.
    write::finalize_replace_delete(engine, database, table, record);
    engine.files().crash_point(write::kReplaceCrashMidCleanup);
    storage::table_write::release_statement_guards(engine::write_stores(engine), database, table, record);
    // Comes last of the three, as it ends the staging that kept the new memtables out of flushes.
    table_write::finish_replace_staging(stores, profile.txn_id, outcome.staged);

    // When no stored row was removed there are no keys to withdraw and no deleted rows to record.
    if (record.rows_removed > 0) {
        profile.log_phase_start("finalize_delete");
        finalize_replaced_rows(engine, database, table, meta, meta.columns, record);
    }
}

// The rows stored and those with a new key replaced; the number replaced.
std::uint64_t replace_with_keys(engine::EngineServices& engine, const std::string& database,
                                const std::string& table, ReplaceProfile& profile, PreparedReplace& prepared) {
    const std::vector<std::size_t> generated = replace_generated(prepared);
    // The metadata pointer is shared and the columns are copied, because `prepared` is used again
    // after the core. The batch and both kinds of key sets are moved, so they must not be read
    // from `prepared` afterwards.
    replace::ReplaceCoreRequest request{
        .database = database,
        .table = table,
        .meta = prepared.materialized.meta,
        .columns = prepared.materialized.meta->columns,
        .batch = std::move(prepared.dedup.batch),
        .generated_columns = std::vector<std::uint64_t>(generated.begin(), generated.end()),
        .index_key_sets = std::move(prepared.key_sets),
        .conflict_key_sets = std::move(prepared.conflicts),
        .staging_txn_id = profile.txn_id,
        .profile = &profile,
    };
    // When this throws, the core has already tried to undo its stages, so nothing is settled here.
    replace::ReplaceCoreOutcome outcome = replace::run_replace_core(engine, std::move(request));
    // The core starts the hold but does not end it; it is ended here, as soon as its locks are
    // released.
    replace_profile::end_table_hold(profile);
    settle_replace(engine, database, table, *prepared.materialized.meta, profile, outcome);
    return outcome.replaced_rows;
}

}  // namespace

// Builds the values in the order of `key_list`. A null, or a position the batch does not have,
// gives no key at all, so the row collides with nothing on this list. An empty list would give an
// empty tuple, equal for every row, which is why `batch_key_lists` leaves out a missing primary
// key.
std::optional<KeyTuple> write::row_key_tuple(const types::RecordBatch& batch, std::size_t row,
                                             std::span<const std::uint64_t> key_list) {
    KeyTuple key;
    key.reserve(key_list.size());
    for (const std::uint64_t p : key_list) {
        if (p >= batch.columns().size() || batch.columns()[p].is_null(row)) return std::nullopt;
        key.push_back(batch.columns()[p].scalar(row));
    }
    return key;
}

std::uint64_t write::replace_rows(engine::EngineServices& engine, const std::string& database,
                                  const std::string& table, const std::vector<std::string>& columns,
                                  const std::vector<std::vector<parser::Expr>>& rows,
                                  std::int32_t tz_offset_hours, bool in_explicit_transaction) {
    // Comes before the profile exists, so a statement refused on a standby leaves no profile
    // event.
    engine::read_only_gate::check_standby(engine.read_only(), "REPLACE");
    ReplaceProfile profile(database, table, rows.size());
    // Read up front, so the exit handler below has only the profile to deal with.
    const std::uint64_t warn_secs = engine.context()->settings().lock_timeouts.mutation_lock_warn_secs;
    // Declared after the profile and therefore run before it is destroyed, on errors as well;
    // `success` is then still false.
    ScopeExit logged([&] {
        try {
            replace_profile::finish(profile, warn_secs);
        } catch (...) {
            // Out of memory while logging: the statement's own outcome stands.
        }
    });

    if (in_explicit_transaction) throw DbError::sql("REPLACE is not supported inside an explicit transaction");
    // An early refusal that spares the work of materialising. It runs without the table lock, so
    // both write paths check again once they hold it.
    if (table_write::table_pinned(write::append_stores(engine), database, table)) {
        dml_delete::throw_pinned(database, table);
    }

    profile.log_phase_start("constraint_wait");
    // Held across materialising, the write and the catalog update, so the keys collected below are
    // still the right ones when they are written.
    ConstraintInsertGuard constraint = constraint_insert_lock(database, table);
    try {
        profile.log_phase_start("materialize");
        PreparedReplace prepared = prepare_replace(engine, database, table, columns, rows, tz_offset_hours);
        // A reference of its own to the metadata, for the auto-increment check after the write.
        const std::shared_ptr<const schema::TableMeta> meta = prepared.materialized.meta;
        // Drawn before the write because the core stages, commits and rolls back by this id.
        // Phases logged earlier show 0.
        profile.txn_id = table_write::next_staging_txn(write::append_stores(engine));

        profile.log_phase_start("checkpoint_candidates");
        // Empty when the table has no keys or when all the new keys contain a null; there is then
        // nothing to look for in the memtables.
        if (!prepared.conflicts.empty()) {
            replace_checkpoint(engine, database, table, profile, prepared.conflicts, prepared.dedup.batch);
        }

        // Counted now, because both write paths move the batch away.
        const std::uint64_t new_rows = prepared.dedup.batch.num_rows();
        std::uint64_t replaced = 0;
        profile.log_phase_start("table_wait");
        // Decided by the table's keys and not by the conflicts: a keyed table whose new keys are
        // all null still goes through the core, with no sets to match.
        if (prepared.lists.empty()) {
            replace_without_keys(engine, database, table, profile, prepared);
        } else {
            replaced = replace_with_keys(engine, database, table, profile, prepared);
        }

        profile.log_phase_start("catalog_insert");
        // Both paths insert with `record_row_count` off, so this is where the new rows are
        // counted, superseded ones left out.
        engine.record_inserted_rows(database, table, static_cast<std::int64_t>(new_rows), false, true);
        if (has_auto_increment(meta->columns)) engine.sync_auto_increment(database, table, true);
        engine.invalidate_hot_store(database, table);
        // Set only after the catalog work, so a failure there is still logged as unsuccessful.
        profile.success = true;
        constraint.release();
        // Each row given counts once, and each row removed once more. Three rows of which two
        // share a key, with one stored row replaced, give 3 + 1 + 1 = 5.
        return prepared.materialized_rows + prepared.dedup.dropped + replaced;
    } catch (const InternalFault&) {
        // Only an `InternalFault` poisons the guard. Other errors pass by this handler, and the
        // guard just goes out of scope.
        constraint.poison();
        throw;
    }
}

}  // namespace korvel::sql::execution::dml_insert
