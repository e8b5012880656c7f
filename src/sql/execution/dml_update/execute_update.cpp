#include "sql/execution/dml_update/execute_update.h"

#include <algorithm>
#include <cstddef>
#include <set>
#include <span>
#include <utility>

#include <fmt/format.h>

#include "base/error.h"
#include "base/log.h"
#include "base/saturating.h"
#include "common/query_cancel.h"
#include "sql/execution/change_events/change_events.h"
#include "sql/execution/dml_delete/index_key_tracker.h"
#include "sql/execution/dml_delete/row_matching.h"
#include "sql/execution/dml_insert/constraint_lock.h"
#include "sql/execution/dml_insert/constraints.h"
#include "sql/execution/dml_insert/insert_batch.h"
#include "sql/execution/dml_update/key_checks.h"
#include "sql/execution/dml_update/row_rewrite.h"
#include "sql/execution/dml_update/segment_delete_apply.h"
#include "sql/execution/services/read_only_gate.h"
#include "sql/execution/services/services.h"
#include "sql/execution/txn_dml/txn_entry.h"
#include "sql/execution/txn_dml/update_staging.h"
#include "sql/execution/services/write_stores.h"
#include "storage/table_write/row_appender.h"
#include "storage/table_write/row_locator.h"
#include "storage/table_write/table_writer.h"

namespace korvel::sql::execution::dml_update {

namespace {

namespace fs = std::filesystem;
namespace constraints = dml_insert::constraints;
using storage::index::KeyTuple;

constexpr std::string_view kUpdateLogTarget = "korvel::sql::execution::dml_update";

// The key columns of every affected constraint, once each, in schema order.
std::vector<std::uint64_t> key_column_projection(std::span<const types::ColumnDef> schema,
                                                 std::span<const KeyDescriptor> constraints) {
    std::vector<std::uint64_t> out;
    for (const KeyDescriptor& k : constraints) {
        for (const std::string& column : k.columns) {
            if (const std::optional<std::size_t> at = types::Schema::column_index(schema, column))
                out.push_back(*at);
        }
    }
    std::sort(out.begin(), out.end());
    out.erase(std::unique(out.begin(), out.end()), out.end());
    return out;
}

// The index entries the new versions publish: a rewritten segment row moves, so every key of it; a memtable
// row keeps its place, so only the keys the SET list may have changed.
struct PublishList {
    std::vector<constraints::IndexKeySet> sets;
    std::vector<KeyTuple> primary_keys;
};

PublishList collect_publish_list(const UpdateContext& ctx, const std::vector<MemtableUpdate>& updates,
                                 const SegmentUpdateStaging& segments, StatementBudget& budget) {
    PublishList out;
    const storage::catalog::schema::TableMeta& meta = *ctx.plan.meta;
    const std::vector<constraints::ResolvedUniqueIndex> uniques = constraints::resolve_unique_columns(meta, ctx.schema);
    const std::vector<std::size_t> pk = constraints::primary_key_positions(ctx.schema);
    const auto add_keys = [&](const types::RecordBatch& batch, std::span<const constraints::ResolvedUniqueIndex> indexes,
                              bool primary) {
        for (constraints::IndexKeySet& set : constraints::collect_unique_keys(meta, ctx.schema, batch, indexes)) {
            out.sets.push_back(std::move(set));
        }
        if (!primary || pk.empty()) return;
        constraints::IndexKeySet set{std::string(storage::table_write::primary_location_index()),
                                     constraints::key_column_names(ctx.schema, pk), {}, {}};
        for (std::size_t r = 0; r < batch.num_rows(); ++r) {
            if (std::optional<KeyTuple> key = constraints::row_key_values(batch, r, pk, ctx.schema)) {
                set.keys.push_back(*key);
                set.rows.push_back(r);
                out.primary_keys.push_back(std::move(*key));
            }
        }
        out.sets.push_back(std::move(set));
    };
    for (const types::RecordBatch& b : segments.new_versions) add_keys(b, uniques, true);

    std::vector<constraints::ResolvedUniqueIndex> touched;
    for (const constraints::ResolvedUniqueIndex& u : uniques) {
        if (std::any_of(u.positions.begin(), u.positions.end(), [&](std::size_t p) { return ctx.assignments.contains(p); })) {
            touched.push_back(u);
        }
    }
    const bool pk_touched = std::any_of(pk.begin(), pk.end(), [&](std::size_t p) { return ctx.assignments.contains(p); });
    if (!touched.empty() || pk_touched) {
        for (const MemtableUpdate& u : updates) {
            auto rows = std::make_shared<const std::vector<std::uint32_t>>(u.positions);
            add_keys(u.updated->take_shared(std::move(rows)), touched, pk_touched);
        }
    }
    // An entry costs its key as a set does, less the set's bookkeeping, plus its (empty) location text.
    for (const constraints::IndexKeySet& set : out.sets) {
        std::uint64_t bytes = 0;
        for (const KeyTuple& key : set.keys) bytes = base::saturating_add(bytes, dml_delete::key_cost(key) - 8);
        charge_statement_budget(budget, bytes);
    }
    std::uint64_t primary_bytes = 0;
    for (const KeyTuple& key : out.primary_keys) {
        primary_bytes = base::saturating_add(primary_bytes, dml_delete::key_cost(key) - 64);
    }
    charge_statement_budget(budget, primary_bytes);
    return out;
}

// The statement's new versions as pending rows of its own transaction, invisible until the commit.
void write_new_versions(UpdateContext& ctx, const SegmentUpdateStaging& segments, std::uint64_t txn) {
    // The keys were checked by the statement: the appender only routes and writes, under the table lock
    // held, so no acknowledgement is left pending when it returns.
    const storage::table_write::AppendMode mode{.txn = txn,
                                                .caller_holds_table_lock = true,
                                                .outside_transaction = false,
                                                .give_up_on_failure = false};
    for (const types::RecordBatch& batch : segments.new_versions) {
        storage::table_write::RowAppender appender(dml_insert::write::append_stores(ctx.engine), ctx.database,
                                                   ctx.table, mode);
        appender.append(*ctx.plan.meta, batch, ctx.schema, {});
    }
}

std::vector<storage::table_write::MemtableRewrite> memtable_rewrites(std::vector<MemtableUpdate>&& updates) {
    std::vector<storage::table_write::MemtableRewrite> out;
    out.reserve(updates.size());
    for (MemtableUpdate& u : updates) {
        storage::table_write::MemtableRewrite r{std::move(u.positions), std::move(u.memtable), std::move(u.updated), {}};
        r.cells.reserve(u.assignments.size());
        for (const auto& [column, value] : u.assignments) r.cells.push_back({column, value});
        out.push_back(std::move(r));
    }
    return out;
}

// The old keys go before the new ones come, so that a key the statement keeps is not withdrawn after it
// was published again. Failures here invalidate instead of failing the statement.
void maintain_update_indexes(UpdateContext& ctx, dml_delete::IndexKeyTracker& old_keys, const PublishList& publish,
                             std::uint64_t matched) {
    engine::EngineServices& engine = ctx.engine;
    const txn_dml::DmlPlan& plan = ctx.plan;
    storage::index::IndexManager& indexes = *engine.index_manager();
    if (!old_keys.maintain_indexes(engine, ctx.database, ctx.table)) {
        common::log::warn(kUpdateLogTarget, "UPDATE fell back to unique-index snapshot invalidation",
                          {{"db", ctx.database}, {"table", ctx.table}, {"updated_rows", matched}});
        // Every index is unusable until rebuilt: new entries would be written for nothing.
        dml_delete::invalidate_dml_indexes(engine, ctx.database, ctx.table, plan);
    } else {
        engine.files().crash_point(kCrashAfterKeyWithdrawal);
        if (!publish.sets.empty()) {
            try {
                dml_insert::write::publish_unique_index_entries(engine, ctx.database, ctx.table,
                                                                publish.sets);
            } catch (const DbError& e) {
                common::log::warn(kUpdateLogTarget,
                                  "UPDATE new-key index append failed; invalidating snapshots",
                                  {{"db", ctx.database}, {"table", ctx.table}, {"error", e.display()}});
                for (const std::string& name : dml_delete::unique_index_names(plan)) {
                    storage::table_write::mark_index_invalid(indexes, ctx.database, ctx.table, name);
                }
                storage::table_write::invalidate_primary_location(indexes, ctx.database, ctx.table);
            }
        }
        if (!publish.primary_keys.empty()) {
            // False only says no key set is kept for the table; nothing to add to then.
            try {
                (void)storage::table_write::append_primary_keys(indexes, ctx.database, ctx.table, publish.primary_keys);
            } catch (const DbError& e) {
                common::log::warn(kUpdateLogTarget,
                                  "UPDATE primary-key append failed; invalidating location index",
                                  {{"db", ctx.database}, {"table", ctx.table}, {"error", e.display()}});
                storage::table_write::invalidate_primary_location(indexes, ctx.database, ctx.table);
            }
        }
        storage::table_write::evict_index_states(indexes, ctx.database, ctx.table);
    }
}

// The unique keys the SET list touches, checked over the new versions against the rows that stay.
void check_touched_keys(UpdateContext& ctx, const std::vector<MemtableUpdate>& updates,
                        const SegmentUpdateStaging& staged, StatementBudget& budget) {
    const std::vector<types::ColumnDef>& schema = ctx.schema;
    engine::EngineServices& engine = ctx.engine;
    std::set<std::uint64_t> assigned;
    for (const auto& [p, v] : ctx.assignments) assigned.insert(p);
    const std::vector<KeyDescriptor> affected = touched_keys(ctx.plan.meta->unique_indexes, schema, assigned);
    const std::vector<std::uint64_t> projection = key_column_projection(schema, affected);
    std::vector<types::ColumnDef> projection_defs;
    projection_defs.reserve(projection.size());
    for (const std::uint64_t p : projection) projection_defs.push_back(schema[p]);

    if (!affected.empty()) {
        check_update_keys({.engine = engine,
                           .database = ctx.database,
                           .table = ctx.table,
                           .table_dir = ctx.table_dir,
                           .schema = schema,
                           .projection = projection,
                           .projection_defs = projection_defs,
                           .constraints = affected,
                           .new_images = staged.new_versions,
                           .memtable_images = updates,
                           .footer_changes = staged.deletes},
                          budget);
    }
}

}  // namespace

std::uint64_t update_in_transaction(engine::EngineServices& engine, std::string_view database,
                                    std::string_view table, std::span<const parser::Assignment> assignments,
                                    const parser::Expr* where, std::uint64_t txn,
                                    std::int32_t tz_offset_hours, std::optional<std::string_view> alias) {
    const txn_dml::DmlPlan plan = txn_dml::plan_dml(engine, database, table, where, alias);
    txn_dml::check_txn_dml_supported(plan);
    const std::vector<parser::Assignment> materialized =
        reject_partition_key_update(engine, database, table, assignments, plan);
    const AssignmentMap map = evaluate_assignments(materialized, plan.schema, tz_offset_hours);
    const txn_dml::TxnUpdateInputs in{.engine = engine,
                                      .txn = txn,
                                      .database = std::string(database),
                                      .table = std::string(table),
                                      .plan = plan,
                                      .assignments = map,
                                      .table_dir = txn_dml::txn_table_dir(engine, database, table)};
    return txn_dml::with_txn_dml_lock_scope(engine, plan, database, table, [&] {
        txn_dml::refuse_if_layout_changed(engine, database, table, plan, "UPDATE");
        return txn_dml::stage_transactional_update(in);
    });
}

std::uint64_t execute_update(engine::EngineServices& engine, std::string_view database,
                             std::string_view table, std::span<const parser::Assignment> assignments,
                             const parser::Expr* where, std::uint64_t txn, std::int32_t tz_offset_hours,
                             std::optional<std::string_view> alias) {
    // Every road to an UPDATE passes here, prepared statements and replays included.
    engine::read_only_gate::check_standby(engine.read_only(), "UPDATE");
    if (txn != 0) return update_in_transaction(engine, database, table, assignments, where, txn, tz_offset_hours, alias);
    const storage::table_write::WriteStores stores = engine::write_stores(engine);
    if (storage::table_write::table_pinned(stores, database, table)) dml_delete::throw_pinned(database, table);

    const dml_insert::ConstraintInsertGuard constraint = dml_insert::constraint_insert_lock(database, table);
    const txn_dml::DmlPlan plan = txn_dml::plan_dml(engine, database, table, where, alias);
    storage::segment_manager::SegmentManager& segments = *engine.segment_manager();
    const fs::path table_dir = storage::table_write::table_directory(stores, database, table);
    std::optional<std::uint32_t> level;
    if (plan.compression_level) level = static_cast<std::uint32_t>(*plan.compression_level);
    storage::table_write::set_compression_level(stores, database, table, level);

    const std::vector<parser::Assignment> materialized =
        reject_partition_key_update(engine, database, table, assignments, plan);
    const AssignmentMap map = evaluate_assignments(materialized, plan.schema, tz_offset_hours);
    common::query_cancel::disable_current();

    UpdateContext ctx{.engine = engine,
                      .database = std::string(database),
                      .table = std::string(table),
                      .plan = plan,
                      .schema = plan.schema,
                      .fixed_partition = plan.fixed_partition,
                      .assignments = map,
                      .predicate = plan.predicate ? &*plan.predicate : nullptr,
                      .segments = segments,
                      .table_dir = table_dir};
    std::uint64_t updated = 0;
    const auto body = [&](const storage::batch_writer::HeldTableLocks& locks) { updated = update_rows_locked(ctx, locks); };
    try {
        storage::table_write::with_mutation_locks(stores, database, table, txn_dml::partitions_to_lock(plan), body);
    } catch (...) {
        // Part of the statement is stored: what was derived from the old rows must be rebuilt from the data.
        if (ctx.changed) {
            engine.invalidate_hot_store(database, table);
            dml_delete::invalidate_dml_indexes(engine, ctx.database, ctx.table, plan);
        }
        throw;
    }
    return updated;
}

std::uint64_t update_rows_locked(UpdateContext& ctx, const storage::batch_writer::HeldTableLocks& locks) {
    engine::EngineServices& engine = ctx.engine;
    const txn_dml::DmlPlan& plan = ctx.plan;
    const std::vector<types::ColumnDef>& schema = ctx.schema;

    // An explicit transaction may have pinned the table while the statement waited for the locks.
    if (storage::table_write::table_pinned(engine::write_stores(engine), ctx.database, ctx.table))
        dml_delete::throw_pinned(ctx.database, ctx.table);
    // The plan and the SET values were made before the locks: an ALTER in between would have rows read and
    // values placed by positions of a layout they no longer have. Nothing has changed yet.
    txn_dml::refuse_if_layout_changed(engine, ctx.database, ctx.table, plan, "UPDATE");
    storage::pubsub::ChangeSink* publisher = ctx.publisher ? ctx.publisher : engine.pubsub().get();
    const bool subscribers = change_events::wants_changes(publisher, ctx.database, ctx.table);
    change_events::ChangeEventCollector events =
        change_events::new_collector("update", ctx.database, ctx.table);
    StatementBudget budget = statement_budget();
    dml_delete::IndexKeyTracker old_keys(plan, schema);
    std::uint64_t matched = 0;
    UpdateStaging staging{.assignments = ctx.assignments,
                          .predicate = plan.bound_predicate.get(),
                          .budget = budget,
                          .tracker = old_keys,
                          .matched_rows = matched,
                          .change_events = subscribers,
                          .events = events};

    // ---- stage: nothing changes until every match, its new version and its keys are known
    const storage::table_write::TableWriter writer(engine::write_stores(engine), locks, ctx.database, ctx.table);
    writer.wait_claimed_flushes();
    std::vector<MemtableUpdate> updates;
    stage_memtable_updates(engine, ctx.database, ctx.table, schema, 0, ctx.fixed_partition, staging, updates);
    txn_dml::seal_active_segments(engine, ctx.database, ctx.table, ctx.fixed_partition);
    // A table directory that cannot be looked at fails here (`Io`); only a missing one means no segments.
    const std::vector<fs::path> listed = dml_delete::candidate_segments(
        engine, ctx.table_dir, ctx.database, ctx.table, ctx.predicate, schema, plan);
    // A listed segment outside the scope sealed above (a file without a partition key while one partition
    // is targeted) is sealed on its own: an active writer takes no bitmap.
    for (const fs::path& path : listed) writer.seal_if_active(path);

    const SegmentUpdateStaging staged = stage_segment_updates(engine, schema, listed, plan, staging);
    check_touched_keys(ctx, updates, staged, budget);
    const PublishList publish = collect_publish_list(ctx, updates, staged, budget);

    // ---- write: the writer's crash order, new versions first, then the memtables rewritten in place
    if (!staged.new_versions.empty()) {
        ctx.changed = true;
        writer.rewrite_segment_rows(staged.deletes, [&](std::uint64_t txn) { write_new_versions(ctx, staged, txn); });
    }
    if (!updates.empty()) ctx.changed = true;
    std::vector<std::pair<std::size_t, std::size_t>> memtable_events;
    memtable_events.reserve(updates.size());
    for (const MemtableUpdate& u : updates) memtable_events.emplace_back(u.events_begin, u.events_end);
    const std::size_t segment_events = updates.empty() ? 0 : updates.back().events_end;
    std::vector<storage::table_write::MemtableRewrite> rewrites = memtable_rewrites(std::move(updates));
    // The segment rows' new versions are committed: from here on, what stays changed after a failure is
    // announced before the failure is answered, and only what is durable.
    const auto publish_durable = [&] {
        if (!subscribers || matched == 0) return;
        const auto send = [&](std::size_t begin, std::size_t end) {
            change_events::publish_updated(*publisher, ctx.database, ctx.table, events.batches, begin, end);
        };
        for (std::size_t i = 0; i < rewrites.size(); ++i) {
            if (rewrites[i].durable) send(memtable_events[i].first, memtable_events[i].second);
        }
        send(segment_events, events.batches.size());
    };
    try {
        writer.rewrite_memtable_rows(rewrites, ctx.fixed_partition);
    } catch (...) {
        publish_durable();
        throw;
    }

    if (matched > 0) maintain_update_indexes(ctx, old_keys, publish, matched);
    engine.invalidate_hot_store(ctx.database, ctx.table);
    // Last, so that a subscriber never hears of a change the statement did not finish.
    publish_durable();
    return matched;
}

}  // namespace korvel::sql::execution::dml_update
