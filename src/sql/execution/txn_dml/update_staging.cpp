/*
 * Carries out an UPDATE inside an open transaction in two phases. Staging reads the memtable views
 * and then the sealed segments, collecting deletions, new row versions and own-row rewrites in one
 * StagedTxnUpdate while the transaction's buffer stays untouched. Once the total fits the memory
 * budget, the write-back appends the new versions under a fresh statement id, moves the charge,
 * records the deletions, rewrites own memtables and finally hands the rows over. A failure in the
 * write-back leads to the discard of everything held under that id.
 */
#include "sql/execution/txn_dml/update_staging.h"

#include <algorithm>
#include <memory>
#include <optional>

#include <fmt/format.h>

#include "base/error.h"
#include "base/log.h"
#include "base/saturating.h"
#include "sql/execution/dml_delete/execute_delete.h"
#include "sql/execution/dml_delete/image_bytes.h"
#include "sql/execution/dml_delete/row_matching.h"
#include "sql/execution/dml_update/execute_update.h"
#include "sql/execution/dml_update/row_rewrite.h"
#include "sql/execution/eval/predicate_mask.h"
#include "sql/execution/services/services.h"
#include "sql/execution/services/write_stores.h"
#include "storage/table_write/row_locator.h"
#include "storage/table_write/table_writer.h"
#include "storage/table_write/txn_writer.h"

namespace korvel::sql::execution::txn_dml {

namespace delete_bitmap = storage::table_write::delete_bitmap;

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kTxnUpdateLogTarget = "korvel::sql::execution::txn_dml";

[[noreturn]] void throw_target_left_pending() {
    throw DbError::internal("transactional UPDATE target left pending state");
}

// Both the budget check and the charge transfer take this figure, so what was checked for own rows
// is also what gets charged.
std::uint64_t own_image_bytes(const UpdateViewLists& lists) {
    std::uint64_t bytes = 0;
    for (const OwnRowRewrite& r : lists.own_rewrites) {
        bytes = base::saturating_add(bytes, dml_delete::image_bytes(*r.updated, *r.batch_before));
    }
    return bytes;
}

// The statement's rows and buffer entries go whatever happens: nothing ever commits or rolls back a
// statement id, so whatever stayed under it would linger until restart and keep the table looking
// written by a transaction. A failed discard is logged and its error returned.
void discard_statement(const TxnUpdateInputs& in, std::uint64_t statement_id) {
    // The error is kept until the buffer entries are discarded too; throwing at once would leave
    // those entries behind under the id.
    std::optional<DbError> failed;
    try {
        in.engine.files().crash_point(kTxnUpdateBeforeDiscard);
        storage::table_write::rollback_statement_rows(engine::write_stores(in.engine), statement_id);
    } catch (const DbError& e) {
        common::log::error(kTxnUpdateLogTarget,
                           "transactional UPDATE staging rollback failed; staged images may linger invisibly",
                           {{"db", in.database}, {"table", in.table}, {"txn_id", statement_id}, {"error", e.display()}});
        failed = e;
    }
    storage::table_write::discard_statement_entries(engine::write_stores(in.engine), statement_id);
    if (failed) throw *failed;
}

}  // namespace

void stage_segment_row_updates(const TxnUpdateInputs& in, std::span<const fs::path> segments,
                               StagedTxnUpdate& staged) {
    const storage::table_write::WriteStores stores = engine::write_stores(in.engine);
    const std::vector<types::ColumnDef>& schema = in.plan.schema;
    const auto catalog_schema = std::make_shared<const types::Schema>(types::Schema{schema});
    // Schema positions the ranges refer to; a segment is asked whether it holds them before its
    // ranges are resolved.
    std::vector<std::uint64_t> range_columns;
    if (in.plan.column_ranges) {
        for (const ColumnRange& r : *in.plan.column_ranges) range_columns.push_back(r.column);
    }
    const eval::BoundPredicate* predicate = in.plan.bound_predicate.get();

    for (const fs::path& path : segments) {
        const storage::table_write::SegmentRows segment(stores, path);
        const std::uint64_t rows = segment.total_rows();
        if (rows == 0) continue;
        if (in.plan.column_ranges && !segment_may_match(segment, schema, *in.plan.column_ranges)) continue;
        // Rows the transaction has already marked for deletion in this segment. The binary search
        // below needs them ascending.
        const std::vector<std::uint64_t> deferred = storage::table_write::deferred_segment_rows(stores, in.txn, path);
        std::vector<ColumnRange> resolved;
        if (in.plan.column_ranges && segment.holds_columns(schema, range_columns)) {
            try {
                resolved = segment.resolve(schema, *in.plan.column_ranges);
            } catch (const DbError&) {
                // Without resolved ranges every row group is read: slower, never wrong.
                resolved.clear();
            }
        }
        // Read once per segment: the same copy picks the open groups, filters the rows and goes
        // into the recorded entry.
        const std::vector<std::uint8_t> bitmap = segment.delete_bitmap();
        std::vector<std::uint64_t> selected;
        std::vector<types::RecordBatch> images;
        // Row numbers within a group and within the segment are kept apart: `positions` index the
        // batch just read, `selected` holds segment rows. In a group starting at 1000, a match at
        // index 5 is position 5 and segment row 1005.
        for (const storage::table_write::GroupSpan& s : segment.open_groups(bitmap, resolved)) {
            const std::uint64_t first = s.first;
            const std::uint64_t count = s.count;
            const types::RecordBatch batch = segment.read_catalog(s.group, schema, catalog_schema);
            const eval::Mask mask = predicate == nullptr ? eval::Mask(batch.num_rows(), 1)
                                                         : predicate->mask(batch, schema);
            std::vector<std::uint32_t> positions;
            // Bounded by the mask, the group's row count and the batch, so the shortest of the
            // three decides and none is read past its end.
            for (std::size_t i = 0; i < mask.size() && i < count && i < batch.num_rows(); ++i) {
                const std::uint64_t row = first + i;
                // The old version of a row an earlier statement updated is deferred already; only its new
                // version, among the transaction's pending rows, may match again.
                if (mask[i] == 0 || delete_bitmap::delete_bit(bitmap, row) ||
                    std::binary_search(deferred.begin(), deferred.end(), row)) {
                    continue;
                }
                positions.push_back(static_cast<std::uint32_t>(i));
            }
            if (positions.empty()) continue;
            types::RecordBatch versions = dml_update::apply_assignments_to_batch(batch, in.assignments, positions);
            // Charged group by group, so an UPDATE matching a huge segment stops with
            // `ResourceBusy` at the group that crosses the budget instead of building every image
            // first.
            charge_materialized_images(staged.materialized_bytes, versions);
            for (const std::uint32_t p : positions) selected.push_back(first + p);
            images.push_back(std::move(versions));
        }
        // A segment without a match leaves no entry, so nothing is recorded against it.
        if (selected.empty()) continue;
        staged.segments.push_back({path, bitmap, std::move(selected), rows});
        // The new version goes where the old row lived: the partition its file is named for.
        const std::string key = storage::table_write::segment_partition_key(path).value_or("");
        // One re-insert batch per row group, all under the segment's key. The batches move out
        // here, so their rows are counted first.
        for (types::RecordBatch& b : images) {
            staged.updated_rows = base::saturating_add(staged.updated_rows, b.num_rows());
            staged.memtables.new_versions.push_back({key, std::move(b)});
        }
    }
}

// New versions count once here but twice in `materialized_bytes`, which covers the image and its
// later memtable copy: a 1000-byte batch adds 2000 there and 1000 here. Must run before the
// write-back, which moves the batches out of the lists.
std::uint64_t txn_update_total_charge(engine::EngineServices& engine, std::uint64_t txn,
                                      const StagedTxnUpdate& staged) {
    const UpdateViewLists& lists = staged.memtables;
    std::uint64_t total = storage::table_write::txn_charged_bytes(engine::write_stores(engine), txn);
    for (const NewVersions& v : lists.new_versions) {
        total = base::saturating_add(total, storage::table_write::batch_memory_bytes(v.batch));
    }
    total = base::saturating_add(total, own_image_bytes(lists));
    total = base::saturating_add(total, estimate_deferred_charge(lists.deferred_deletes, staged.segments));
    return total;
}

// The order matters: the steps that touch only the statement id come first, and the transaction's
// own state changes after them. Consumes the batches in `staged`, so it can't be repeated with the
// same lists.
void apply_staged_update(const TxnUpdateInputs& in, StagedTxnUpdate& staged, std::uint64_t statement_id) {
    engine::EngineServices& engine = in.engine;
    const storage::table_write::WriteStores stores = engine::write_stores(engine);
    UpdateViewLists& lists = staged.memtables;

    bool appended = false;
    for (NewVersions& v : lists.new_versions) {
        if (v.batch.num_rows() == 0) continue;
        storage::table_write::append_statement_rows(stores, in.database, in.table, v.partition, std::move(v.batch),
                                                    in.plan.schema, statement_id);
        appended = true;
    }
    if (appended) engine.files().crash_point(kTxnUpdateAfterNewVersions);

    // Checked before the charge moves or a deletion is recorded, so a failure here leaves only the
    // statement id's rows to discard.
    for (const OwnRowRewrite& r : lists.own_rewrites) {
        if (!r.memtable->is_live()) throw_target_left_pending();
    }

    // The returned amount is what both failure paths below release again; own-row images go in as
    // an extra because they were never appended under the statement id.
    const std::uint64_t moved = storage::table_write::transfer_txn_charge(stores, statement_id, in.txn, in.database,
                                                                          in.table, own_image_bytes(lists));
    const std::optional<std::vector<std::string>> scope = partitions_to_lock(in.plan);
    // Recording withdraws its own partial work on an error, so only the moved charge is left to
    // give back here.
    try {
        record_deferred_deletes(engine, in.txn, in.database, in.table, scope, staged.segments, lists.deferred_deletes);
    } catch (...) {
        storage::table_write::release_txn_charge(stores, in.txn, moved);
        throw;
    }

    // The check above rules this out; should it happen all the same, the old rows must not stay deferred
    // while their new versions are thrown away with the statement's rows.
    const storage::segment::StorageContext& ctx = *engine.context();
    for (const OwnRowRewrite& r : lists.own_rewrites) {
        if (r.memtable->replace_pending_batch(ctx, r.updated)) continue;
        withdraw_deferred_deletes(engine, in.txn, in.database, in.table, staged.segments, lists.deferred_deletes);
        storage::table_write::release_txn_charge(stores, in.txn, moved);
        throw_target_left_pending();
    }
    // Last on purpose: until this call the new versions belong to the statement id, and the
    // caller's discard can still find them by it.
    storage::table_write::hand_statement_rows(stores, statement_id, in.txn);
}

// The caller must already hold the statement's lock scope, since the segments listed here are
// sealed and read under it. A return of 0 means nothing was staged and no statement id was taken.
std::uint64_t stage_transactional_update(const TxnUpdateInputs& in) {
    engine::EngineServices& engine = in.engine;
    refuse_if_pinned_by_other(engine, in.txn, in.database, in.table);
    StagedTxnUpdate staged;
    // The view works on the counters and lists of `staged`, so the segment side continues the same
    // totals and one budget covers both.
    UpdateViewStaging view{.assignments = in.assignments,
                           .predicate = in.plan.bound_predicate.get(),
                           .matched_rows = staged.updated_rows,
                           .staged_bytes = staged.materialized_bytes,
                           .lists = staged.memtables};
    stage_update_view(engine, in.database, in.table, in.plan.schema, in.txn, in.plan.fixed_partition, view);
    const std::vector<fs::path> segments = txn_candidate_segments(engine, in.plan, in.table_dir);
    stage_segment_row_updates(in, segments, staged);
    if (staged.updated_rows == 0) return 0;

    // The limit during staging sees this statement alone; this one adds what earlier statements
    // left charged. With a budget of 100 and 60 charged already, new versions of 50 pass staging
    // (2 x 50 is not above 100) but fail here at 110 or more.
    const std::uint64_t budget = storage::table_write::mutation_budget_bytes();
    if (const std::uint64_t total = txn_update_total_charge(engine, in.txn, staged); total > budget) {
        throw DbError::resource_busy(
            fmt::format("transaction UPDATE would charge {} bytes against the {} byte in-memory mutation budget; "
                        "commit or roll back and split the work",
                        total, budget));
    }

    const std::uint64_t statement_id = storage::table_write::next_statement_id(engine::write_stores(engine));
    // Catches everything, not just `DbError`, because rows left under the id would have no other
    // owner. If the discard itself throws, the caller sees that error in place of the first.
    try {
        apply_staged_update(in, staged, statement_id);
    } catch (...) {
        discard_statement(in, statement_id);
        throw;
    }
    return staged.updated_rows;
}

}  // namespace korvel::sql::execution::txn_dml
