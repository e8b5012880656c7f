/*
 * Stages a DELETE inside an open transaction. The entry point plans the statement and checks the
 * table before it takes the locks, and the staging step runs under them. Staging first gathers all
 * matches, from memtables and then from segments, and splits them into the transaction's own rows
 * and committed ones. Only then does it open a stage, charge the memory budget, record the
 * deferred removals and change images, and remove the own rows. This order matters: matching can
 * fail freely, and whatever fails after the stage is open is taken back by it.
 */
#include "sql/execution/txn_dml/txn_delete.h"

#include <memory>
#include <utility>

#include <fmt/format.h>

#include "base/error.h"
#include "base/log.h"
#include "base/saturating.h"
#include "common/exec_pool.h"
#include "sql/execution/dml_delete/execute_delete.h"
#include "sql/execution/dml_delete/image_bytes.h"
#include "sql/execution/dml_delete/memtable_deletion.h"
#include "sql/execution/dml_delete/row_matching.h"
#include "sql/execution/services/read_only_gate.h"
#include "sql/execution/services/services.h"
#include "sql/execution/services/write_stores.h"
#include "sql/execution/txn_dml/row_images.h"
#include "sql/execution/txn_dml/segment_deletes.h"
#include "sql/execution/txn_dml/txn_entry.h"
#include "sql/execution/txn_dml/update_view.h"
#include "storage/table_write/row_locator.h"
#include "storage/table_write/txn_writer.h"

namespace korvel::sql::execution::txn_dml {

namespace {

constexpr std::string_view kTxnDeleteTarget = "korvel::sql::execution::txn_dml";

namespace table_write = storage::table_write;

// The matched rows of a committed memtable in the plan's columns; none, with a warning, when they cannot be
// built: the rows are deleted all the same.
std::optional<types::RecordBatch> txn_delete_images(const dml_delete::MemtableDeletion& d,
                                                    const TxnDeleteStaging& in) {
    try {
        // The pointer moves to the aligned copy when there is one. That copy is a local of the
        // same block, so it must outlive the use of the pointer in the return statement.
        const types::RecordBatch* data = d.batch_before.get();
        const std::optional<types::RecordBatch> aligned = table_write::aligned_to_schema(*data, in.plan.schema);
        if (aligned) data = &*aligned;
        return types::RecordBatch::try_new(data->schema_ptr(),
                                           collect_row_images(data->columns(), d.deleted_positions));
    } catch (const DbError& e) {
        common::log::warn(kTxnDeleteTarget, "failed to build deferred delete-event batch",
                          {{"db", in.database}, {"table", in.table}, {"error", e.display()}});
        return std::nullopt;
    }
}

// The rows of the candidate segments the statement defers, matched side by side; their images join
// `delete_events` and their count `deleted`.
std::vector<SegmentDeleteEntry> match_txn_segments(engine::EngineServices& engine,
                                                   const table_write::TxnTableWrites& writes,
                                                   const TxnDeleteStaging& in, bool events,
                                                   std::vector<types::RecordBatch>& delete_events,
                                                   std::uint64_t& deleted) {
    const DmlPlan& plan = in.plan;
    const eval::BoundPredicate* predicate = plan.bound_predicate.get();
    const storage::table_write::WriteStores stores = engine::write_stores(engine);
    std::vector<SegmentDeleteEntry> deferred_segments;
    const std::span<const ColumnRange> ranges =
        plan.column_ranges ? std::span<const ColumnRange>(*plan.column_ranges) : std::span<const ColumnRange>();
    // Listing also seals active segments, so it is done once here, before the parallel part
    // starts.
    const std::vector<fs::path> candidates = txn_candidate_segments(engine, plan, in.table_dir);
    struct SegmentMatch {
        std::optional<SegmentDeleteEntry> entry;
        std::vector<types::RecordBatch> events;
    };
    // Each task fills its own SegmentMatch and touches neither the shared event list nor the
    // counter. Both are updated in the loop after the map has returned, so they need no lock.
    std::vector<SegmentMatch> segment_matches = common::exec_pool::map(candidates.size(), [&](std::size_t i) {
        SegmentMatch out;
        const fs::path& path = candidates[i];
        const table_write::SegmentRows segment(stores, path);
        // A segment without rows, or one the ranges rule out as a whole, returns with no entry and
        // is left out of the merge.
        if (segment.total_rows() == 0) return out;
        if (!ranges.empty() && !segment_may_match(segment, plan.schema, ranges)) return out;
        // Rows that earlier statements of this transaction took from the same file. Without them a
        // repeated DELETE would match and count those rows again.
        const std::vector<std::uint64_t> held = writes.held_segment_rows(path);
        // The capture writes through a reference into this task's result, so images of different
        // segments do not mix while tasks run side by side.
        DeleteCaptureContext capture{
            .change_events = events, .delete_events = out.events, .database = in.database, .table = in.table};
        SegmentDeletePlan match = match_segment_deletes(segment, plan.schema, ranges, predicate, held,
                                                        delete_reads_segment_rows(predicate != nullptr, events),
                                                        capture);
        // No new rows also means no images, since the matcher builds images just for groups with
        // new matches. Dropping the entry therefore loses nothing.
        if (!match.row_ids.empty()) {
            // The entry carries the bitmap as it was read, not the working copy, with the new rows
            // listed beside it. Rows held from earlier statements appear in neither unless the
            // segment itself marks them deleted.
            out.entry = SegmentDeleteEntry{path, std::move(match.previous_bitmap), std::move(match.row_ids),
                                           segment.total_rows()};
        }
        return out;
    });
    for (SegmentMatch& m : segment_matches) {
        if (!m.entry) continue;
        // Saturating, so that a huge total stops at the maximum instead of wrapping round to a
        // small count.
        deleted = base::saturating_add(deleted, m.entry->rows.size());
        deferred_segments.push_back(std::move(*m.entry));
        for (types::RecordBatch& b : m.events) delete_events.push_back(std::move(b));
    }
    return deferred_segments;
}

}  // namespace

std::uint64_t stage_transactional_delete(engine::EngineServices& engine, std::uint64_t txn,
                                         const TxnDeleteStaging& in) {
    const DmlPlan& plan = in.plan;
    const eval::BoundPredicate* predicate = plan.bound_predicate.get();
    const storage::table_write::WriteStores stores = engine::write_stores(engine);
    const table_write::TxnTableWrites writes(stores, txn, in.database, in.table);
    // Both refusals come before any matching, so a conflicting statement stops before it seals a
    // segment or builds an image.
    refuse_if_pinned_by_other(engine, txn, in.database, in.table);
    // The plan was made before the locks were taken, so the table's layout is compared with it
    // again now that they are held.
    refuse_if_layout_changed(engine, in.database, in.table, plan, "DELETE");
    // Decided once for the whole statement, so that memtable and segment rows are treated alike
    // even if a subscriber comes or goes meanwhile.
    const bool events = in.subscriptions ? table_write::wants_changes(*in.subscriptions, in.database, in.table)
                                         : change_events_wanted(engine, in.database, in.table);
    std::uint64_t deleted = 0;

    // ---- memtables: the transaction's own rows go now, committed ones are deferred
    std::vector<dml_delete::MemtableDeletion> matches =
        dml_delete::collect_memtable_matches(engine, in.database, in.table, predicate, plan.schema,
                                             plan.fixed_partition, txn, table_write::txn_mutation_budget_bytes());
    // Matches are parted by who wrote the memtable. Own ones keep their whole MemtableDeletion, as
    // the stage needs it to remove the rows, while committed ones are reduced to the memtable and
    // its positions.
    std::vector<dml_delete::MemtableDeletion> own;
    std::vector<DeferredMemtableDelete> deferred_memtables;
    std::vector<types::RecordBatch> delete_events;
    for (dml_delete::MemtableDeletion& d : matches) {
        // Counted before the split, so own and committed rows both enter the total.
        deleted = base::saturating_add(deleted, d.deleted_positions.size());
        if (table_write::owned_by_txn(*d.memtable, txn)) {
            // New versions of committed rows: their old versions go at COMMIT, which must say so.
            if (events && table_write::holds_update_images(*d.memtable)) {
                if (std::optional<types::RecordBatch> images = txn_delete_images(d, in)) {
                    delete_events.push_back(std::move(*images));
                }
            }
            own.push_back(std::move(d));
            continue;
        }
        // Images come before the deferral below, which moves the positions out of the match. Built
        // after it, they would have none to select.
        if (events) {
            if (std::optional<types::RecordBatch> images = txn_delete_images(d, in)) {
                delete_events.push_back(std::move(*images));
            }
        }
        deferred_memtables.push_back({d.memtable, std::move(d.deleted_positions)});
    }

    // ---- segments, matched side by side: each only reads its file
    std::vector<SegmentDeleteEntry> deferred_segments =
        match_txn_segments(engine, writes, in, events, delete_events, deleted);

    // Checked after all the matching and before the stage exists, so a memtable taken over by a
    // flush ends the statement with nothing charged or deferred.
    for (const dml_delete::MemtableDeletion& d : own) {
        if (table_write::taken_by_flush(*d.memtable)) {
            throw DbError::internal("transactional DELETE target left pending state");
        }
    }

    // ---- the charge and the deferred removals, all or nothing: the stage takes them back unless kept
    std::uint64_t image_bytes = 0;
    for (const dml_delete::MemtableDeletion& d : own) {
        image_bytes = base::saturating_add(image_bytes, dml_delete::image_bytes(*d.surviving, *d.batch_before));
    }
    // The estimate has three parts: the deferred row ids, the change images held until COMMIT, and
    // the image bytes of the own memtables. It has to be complete before the event list is moved
    // into the stage, since its size is measured here.
    std::uint64_t estimate = estimate_deferred_charge(deferred_memtables, deferred_segments);
    estimate = base::saturating_add(estimate, table_write::held_batch_bytes(delete_events));
    estimate = base::saturating_add(estimate, image_bytes);
    table_write::TxnDeleteStage stage(writes, in.partitions);
    // The charge precedes the first deferral, so a transaction over its budget is refused before
    // any removal is recorded. The image bytes are already inside the estimate and are also passed
    // separately.
    stage.charge(estimate, image_bytes);
    for (const SegmentDeleteEntry& s : deferred_segments) stage.defer_segment(s.path, s.bitmap, s.rows);
    for (const DeferredMemtableDelete& d : deferred_memtables) stage.defer_memtable(d.memtable, d.positions);
    if (!delete_events.empty()) stage.push_delete_events(std::move(delete_events));

    // ---- own rows, which only this transaction sees
    stage.remove_own_rows(own);
    // Must stay the last step. If an exception leaves the function earlier, the stage is destroyed
    // unkept and undoes its records.
    stage.keep();
    return deleted;
}

}  // namespace korvel::sql::execution::txn_dml

namespace korvel::sql::execution::dml_delete {

std::uint64_t delete_in_transaction(engine::EngineServices& engine, std::string_view database,
                                    std::string_view table, const parser::Expr* where, std::uint64_t txn,
                                    std::optional<std::string_view> alias) {
    // Planning and the support check need no statement lock, so an unsupported table is refused
    // before anyone has to wait.
    const txn_dml::DmlPlan plan = txn_dml::plan_dml(engine, database, table, where, alias);
    txn_dml::check_txn_dml_supported(plan);
    // Staging refers to the local plan instead of copying it, so the plan must live until the
    // locked step returns. The partitions come from the same function the lock scope calls, so
    // what is recorded for COMMIT matches what is locked now. The subscriptions stay null, which
    // leaves the question of listeners to the engine's hub.
    const txn_dml::TxnDeleteStaging staging{.database = database,
                                            .table = table,
                                            .plan = plan,
                                            .partitions = txn_dml::partitions_to_lock(plan),
                                            .table_dir = txn_dml::txn_table_dir(engine, database, table)};
    const std::uint64_t deleted = txn_dml::with_txn_dml_lock_scope(
        engine, plan, database, table, [&] { return txn_dml::stage_transactional_delete(engine, txn, staging); });
    // Reached only when staging succeeded, since a failure leaves by exception. The row count is
    // added after the lock scope has ended, and a DELETE that matched nothing adds none.
    if (deleted != 0) {
        storage::table_write::TxnTableWrites(engine::write_stores(engine), txn, database, table).add_deleted_rows(deleted);
    }
    return deleted;
}

}  // namespace korvel::sql::execution::dml_delete
