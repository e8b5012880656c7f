/*
 * Finds the rows an UPDATE matches and builds their new versions in memory, changing neither the
 * memtables nor the segments. A memtable match yields a full replacement batch for that memtable,
 * while a segment match yields new rows to be written elsewhere and a bitmap that marks the old
 * ones deleted. Both paths add to one staging state: the budget, the old index keys, the change
 * events and the count of matched rows. Segment groups are matched in parallel but merged one
 * after another, because that state has no locking here.
 */
#include "sql/execution/dml_update/row_rewrite.h"

#include <algorithm>
#include <numeric>

#include "base/error.h"
#include "base/saturating.h"
#include "common/exec_pool.h"
#include "sql/execution/base/dml_plan.h"
#include "sql/execution/dml_delete/execute_delete.h"
#include "sql/execution/dml_delete/image_bytes.h"
#include "sql/execution/dml_delete/row_matching.h"
#include "sql/execution/eval/predicate_mask.h"
#include "sql/execution/services/services.h"
#include "sql/execution/services/write_stores.h"
#include "storage/table_write/row_locator.h"
#include "types/gathered_view.h"

namespace korvel::sql::execution::dml_update {

namespace delete_bitmap = storage::table_write::delete_bitmap;

namespace {

// Per tracked index, its key columns when the SET list assigns one of them, else none.
std::vector<std::vector<std::size_t>> touched_key_positions(const dml_delete::IndexKeyTracker& tracker,
                                                            const AssignmentMap& assignments) {
    // One entry per tracked index, in the tracker's order, even where the entry is empty: callers
    // pass the list on by index position, so leaving out an untouched index would shift the rest.
    std::vector<std::vector<std::size_t>> out;
    for (const dml_delete::IndexKeyTracker::TrackedIndex& t : tracker.indexes()) {
        const bool touched = std::any_of(t.positions.begin(), t.positions.end(),
                                         [&](std::uint64_t p) { return assignments.contains(p); });
        out.emplace_back(touched ? std::vector<std::size_t>(t.positions.begin(), t.positions.end())
                                 : std::vector<std::size_t>{});
    }
    return out;
}

std::vector<std::vector<std::size_t>> all_key_positions(const dml_delete::IndexKeyTracker& tracker) {
    std::vector<std::vector<std::size_t>> out;
    for (const dml_delete::IndexKeyTracker::TrackedIndex& t : tracker.indexes()) {
        out.emplace_back(t.positions.begin(), t.positions.end());
    }
    return out;
}

}  // namespace

void charge_statement_budget(StatementBudget& budget, std::uint64_t bytes) {
    // The total is tested before it is stored, so a refused charge leaves the budget as it was.
    // With a limit of 100 and 90 charged, 10 more is accepted and 20 more throws with 90 still
    // charged.
    const std::uint64_t total = dml_delete::staging_add(budget.charged, bytes);
    if (total > budget.limit) dml_delete::throw_staging_budget(total, budget.limit);
    budget.charged = total;
}

StatementBudget statement_budget() { return StatementBudget{0, storage::table_write::mutation_budget_bytes()}; }

types::RecordBatch apply_assignments_to_batch(const types::RecordBatch& batch, const AssignmentMap& assignments,
                                              std::span<const std::uint32_t> positions) {
    // Row k of the result is row positions[k] of the input, so positions {2, 5} give a batch of
    // two rows. Assignments are keyed by column position, which requires the batch to be in table
    // layout.
    const std::size_t n = positions.size();
    const std::vector<std::uint8_t> every_row(n, 1);
    std::vector<types::ColumnArray> columns;
    columns.reserve(batch.columns().size());
    for (std::size_t i = 0; i < batch.columns().size(); ++i) {
        const types::ColumnArray& old = batch.columns()[i];
        const auto value = assignments.find(i);
        if (value == assignments.end()) {
            columns.push_back(old.take(positions));
        } else {
            // No old value is read when every row takes the new one.
            columns.push_back(storage::table_write::splice_assigned_values(old, value->second, every_row, n));
        }
    }
    return types::RecordBatch::try_new_with_rows(batch.schema_ptr(), std::move(columns), n);
}

std::optional<MatchedMemtableBatch> match_memtable_batch(const AssignmentMap& assignments,
                                                         const eval::BoundPredicate* predicate,
                                                         std::span<const types::ColumnDef> schema,
                                                         std::shared_ptr<const types::RecordBatch> batch) {
    const types::RecordBatch& rows = *batch;
    eval::Mask mask;
    // Without a WHERE clause every row matches.
    if (predicate == nullptr) {
        mask.assign(rows.num_rows(), 1);
    } else {
        try {
            mask = predicate->mask(rows, rows.schema().columns);
        } catch (const DbError&) {
            // A batch still under a column's former name resolves under the table's names.
            mask = predicate->mask(rows, schema);
        }
    }
    // A row the mask does not cover counts as not matched, and positions beyond the batch cannot
    // arise.
    mask.resize(rows.num_rows(), 0);
    std::vector<std::uint32_t> positions = types::selection::true_positions(mask);
    if (positions.empty()) return std::nullopt;

    // Unlike apply_assignments_to_batch, this keeps all rows, matched or not, in their old places,
    // because the result stands in for the memtable's whole batch.
    std::vector<types::ColumnArray> columns;
    columns.reserve(rows.columns().size());
    for (std::size_t i = 0; i < rows.columns().size(); ++i) {
        const auto value = assignments.find(i);
        if (value == assignments.end()) {
            columns.push_back(rows.columns()[i]);  // a view's copy shares its chunks
        } else {
            // Only rows set in the mask take the new value; the others keep theirs within the same
            // column.
            columns.push_back(types::assign_scalar_where(rows.columns()[i], mask, value->second));
        }
    }
    MatchedMemtableBatch match;
    match.positions = std::move(positions);
    match.updated = std::make_shared<types::RecordBatch>(
        types::RecordBatch::try_new_with_rows(rows.schema_ptr(), std::move(columns), rows.num_rows()));
    match.assignments.assign(assignments.begin(), assignments.end());
    return match;
}

void stage_memtable_updates(engine::EngineServices& engine, std::string_view database, std::string_view table,
                            std::span<const types::ColumnDef> schema, std::uint64_t txn,
                            const std::optional<std::string>& fixed_partition, UpdateStaging& staging,
                            std::vector<MemtableUpdate>& updates) {
    dml_delete::IndexKeyTracker& tracker = staging.tracker;
    // Memtable rows are rewritten where they are, so an index entry goes stale only when one of
    // its key columns is assigned. Segment rows move, which is why the segment path tracks all
    // indexes.
    const std::vector<std::vector<std::size_t>> key_positions = touched_key_positions(tracker, staging.assignments);
    const bool tracks_any = std::any_of(key_positions.begin(), key_positions.end(),
                                        [](const std::vector<std::size_t>& k) { return !k.empty(); });
    const auto stage = [&](storage::table_write::MemtableView& v) {
        // The updated batch replaces the memtable's whole batch: a view missing rows would drop them.
        if (v.positions) throw InternalFault("UPDATE staged a memtable with rows hidden by a transaction");
        std::shared_ptr<const types::RecordBatch> view = std::move(v.visible);
        // The old batch is kept alongside the match, since the image cost and the old keys below
        // are both read from it.
        std::optional<MatchedMemtableBatch> match =
            match_memtable_batch(staging.assignments, staging.predicate, schema, view);
        if (!match) return;
        // Each position is a 32-bit number and counts as 4 bytes, so 1000 matched rows add 4000
        // bytes to the cost of the new image. The charge comes before the tracker, the events and
        // the list of updates are touched.
        charge_statement_budget(staging.budget,
                                base::saturating_add(dml_delete::image_bytes(*match->updated, *view),
                                                     4 * static_cast<std::uint64_t>(match->positions.size())));
        if (tracks_any) {
            // Keys are taken from the old view: they are the ones the indexes hold now. The
            // tracker can stop collecting part way, and the remaining rows are then not offered to
            // it.
            for (const std::uint32_t p : match->positions) {
                if (!tracker.collecting()) break;
                tracker.track_memtable_row(*view, p, key_positions);
            }
        }
        staging.matched_rows = base::saturating_add(staging.matched_rows, match->positions.size());
        // The batches captured for this memtable are those from events_begin up to the size read
        // after the capture. The range is empty when change events are off.
        const std::size_t events_begin = staging.events.batches.size();
        if (staging.change_events) change_events::capture_row_images(staging.events, *match->updated, match->positions);
        // The match is moved out here, so the count, the key tracking and the capture above have
        // to read it first.
        updates.push_back({std::move(match->positions), std::move(v.memtable), std::move(match->updated),
                           std::move(match->assignments), events_begin, staging.events.batches.size()});
    };
    storage::table_write::for_each_memtable_view(engine::write_stores(engine), database, table, txn, schema,
                                                 fixed_partition, stage);
}

namespace {

// A segment whose groups may match, with the bitmap its matched rows grow into.
struct UpdateCandidate {
    std::optional<storage::table_write::SegmentRows> segment;
    StagedSegmentDelete staged;
    // The tracker's number for this segment, or 0 when no keys are being collected.
    std::uint32_t source = 0;
    // Rows matched by this statement alone, without those deleted earlier.
    std::uint64_t newly = 0;
};

struct UpdateGroupMatch {
    // The group's old rows, kept after matching only because the merge reads the old index keys
    // from them.
    std::optional<types::RecordBatch> batch;
    // Row numbers within the group, ascending; row k of the versions is the new form of
    // positions[k]. The versions are unset when nothing matched.
    std::vector<std::uint32_t> positions;
    std::optional<types::RecordBatch> versions;
};

struct UpdateGroups {
    // Tasks refer to candidates by index, so entries must not be removed or reordered once tasks
    // exist.
    std::vector<UpdateCandidate> candidates;
    std::vector<dml_delete::GroupTask> tasks;
};

// The segments with rows and the groups of them the plan's ranges and the stored bitmaps leave.
UpdateGroups list_update_groups(const storage::table_write::WriteStores& stores,
                                std::span<const types::ColumnDef> schema,
                                std::span<const std::filesystem::path> segments, const txn_dml::DmlPlan& plan,
                                dml_delete::IndexKeyTracker& tracker) {
    std::vector<std::uint64_t> range_columns;
    if (plan.column_ranges) {
        for (const txn_dml::ColumnRange& r : *plan.column_ranges) range_columns.push_back(r.column);
    }
    UpdateGroups out;
    for (const std::filesystem::path& path : segments) {
        UpdateCandidate c;
        const storage::table_write::SegmentRows& segment = c.segment.emplace(stores, path);
        const std::uint64_t rows = segment.total_rows();
        if (rows == 0) continue;
        if (plan.column_ranges && !txn_dml::segment_may_match(segment, schema, *plan.column_ranges)) continue;
        // Left empty when the segment does not hold all the columns the ranges speak of, so that
        // no range takes part in choosing its groups.
        std::vector<txn_dml::ColumnRange> resolved;
        if (plan.column_ranges && segment.holds_columns(schema, range_columns)) {
            resolved = segment.resolve(schema, *plan.column_ranges);
        }
        StagedSegmentDelete& staged = c.staged;
        staged.path = path;
        // Two bitmaps are kept: the previous one stays as stored and tells which rows were live,
        // while the new one gains a bit for each matched row.
        staged.previous_bitmap = segment.delete_bitmap();
        staged.deleted_before = segment.deleted_count();
        staged.new_bitmap = segment.sized_bitmap();
        c.source = tracker.has_indexes() && tracker.collecting() ? tracker.source_id(path.string()) : 0;
        // A group sets only its own rows' bits: the stored bitmap answers for it.
        for (const storage::table_write::GroupSpan& s : segment.open_groups(staged.new_bitmap, resolved)) {
            // The candidate is appended only after its groups, so the current size is the index it
            // is about to get: with two candidates listed, these tasks carry 2. Nothing may be
            // appended or skipped between here and the push below.
            out.tasks.push_back({out.candidates.size(), s.group, s.first, s.count});
        }
        out.candidates.push_back(std::move(c));
    }
    return out;
}

// The group's live matched rows and their new versions; nothing is changed.
UpdateGroupMatch match_update_group(const UpdateCandidate& c, const dml_delete::GroupTask& task,
                                    std::span<const types::ColumnDef> schema,
                                    const std::shared_ptr<const types::Schema>& catalog_schema,
                                    const UpdateStaging& staging) {
    UpdateGroupMatch m;
    // The group is read in the catalog's layout and under its names, so assignment positions fit
    // and no second try under other names is needed, as it is for memtables.
    m.batch.emplace(c.segment->read_catalog(task.group, schema, catalog_schema));
    const types::RecordBatch& batch = *m.batch;
    const eval::Mask mask = staging.predicate == nullptr ? eval::Mask(batch.num_rows(), 1)
                                                         : staging.predicate->mask(batch, batch.schema().columns);
    for (std::size_t i = 0; i < mask.size() && i < task.count; ++i) {
        // The test reads the previous bitmap, which no one writes to. Rows deleted earlier are
        // passed over even if the predicate accepts them, or the UPDATE would bring them back as
        // new versions.
        if (mask[i] != 0 && !delete_bitmap::delete_bit(c.staged.previous_bitmap, task.first + i)) {
            m.positions.push_back(static_cast<std::uint32_t>(i));
        }
    }
    if (!m.positions.empty()) m.versions.emplace(apply_assignments_to_batch(batch, staging.assignments, m.positions));
    return m;
}

// Gathers new versions into batches of about one row group, in the order they are added.
class VersionBatches {
  public:
    VersionBatches(std::shared_ptr<const types::Schema> schema, std::uint64_t group_rows, SegmentUpdateStaging& out)
        : schema_(std::move(schema)), group_rows_(group_rows), out_(out) {}

    void add(types::RecordBatch versions) {
        if (!pending_) {
            pending_.emplace(std::move(versions));
        } else {
            // The row count is taken before the pending batch gives up its columns.
            const std::size_t rows = pending_->num_rows() + versions.num_rows();
            std::vector<types::ColumnArray> merged = std::move(*pending_).into_columns();
            for (std::size_t col = 0; col < merged.size(); ++col) merged[col].extend(versions.columns()[col]);
            pending_.emplace(types::RecordBatch::try_new_with_rows(schema_, std::move(merged), rows));
        }
        // Batches are not split. With a group size of 1000, a pending 900 joined by 300 goes out
        // as one batch of 1200, while 900 alone waits for more.
        if (pending_->num_rows() >= group_rows_) {
            out_.new_versions.push_back(std::move(*pending_));
            pending_.reset();
        }
    }

    void finish() {
        // The last, partly filled batch leaves only through here, so this must follow the last add
        // or its rows would be lost.
        if (pending_ && pending_->num_rows() > 0) out_.new_versions.push_back(std::move(*pending_));
        pending_.reset();
    }

  private:
    std::shared_ptr<const types::Schema> schema_;
    std::uint64_t group_rows_;
    SegmentUpdateStaging& out_;
    std::optional<types::RecordBatch> pending_;
};

// One group's match taken in: its rows' bits set, their old keys tracked, their images captured and the
// new versions charged and batched.
void take_update_group(UpdateGroupMatch& m, const dml_delete::GroupTask& task, UpdateCandidate& c,
                       std::span<const std::vector<std::size_t>> key_positions, UpdateStaging& staging,
                       VersionBatches& batches) {
    dml_delete::IndexKeyTracker& tracker = staging.tracker;
    for (const std::uint32_t i : m.positions) {
        // Bits and tracked locations use the row's number in the segment: row 3 of a group that
        // starts at 1000 is 1003. The old key is still read from the group's batch at 3.
        const std::uint64_t row = task.first + i;
        delete_bitmap::set_delete_bit(c.staged.new_bitmap, row);
        if (tracker.has_indexes() && tracker.collecting()) {
            tracker.track_segment_row(c.source, row, *m.batch, i, key_positions);
        }
    }
    c.newly += m.positions.size();
    // The old rows are not needed once their keys are tracked, so their memory is freed before the
    // new versions are gathered.
    m.batch.reset();
    types::RecordBatch versions = std::move(*m.versions);
    m.versions.reset();
    if (staging.change_events) {
        // The versions contain matched rows only, so all of them are captured. On the memtable
        // path the batch also has unmatched rows, and the positions pick out the right ones.
        std::vector<std::uint32_t> every(versions.num_rows());
        std::iota(every.begin(), every.end(), 0U);
        change_events::capture_row_images(staging.events, versions, every);
    }
    // Twice the size of the versions is charged, so 1 MB of new rows uses up 2 MB of the budget. A
    // refusal throws before they are added to a batch.
    charge_statement_budget(staging.budget,
                            base::saturating_mul(storage::table_write::batch_memory_bytes(versions), 2));
    batches.add(std::move(versions));
}

}  // namespace

SegmentUpdateStaging stage_segment_updates(engine::EngineServices& engine,
                                           std::span<const types::ColumnDef> schema,
                                           std::span<const std::filesystem::path> segments,
                                           const txn_dml::DmlPlan& plan, UpdateStaging& staging) {
    SegmentUpdateStaging out;
    const storage::table_write::WriteStores stores = engine::write_stores(engine);
    // A rewritten segment row gets a new location whatever was assigned, so the old entry of every
    // tracked index is affected, not just those with an assigned column.
    const std::vector<std::vector<std::size_t>> key_positions = all_key_positions(staging.tracker);
    const auto catalog_schema = std::make_shared<const types::Schema>(types::Schema{
        std::vector<types::ColumnDef>(schema.begin(), schema.end())});
    VersionBatches batches(catalog_schema, storage::table_write::SegmentRows::written_group_rows(stores), out);

    // The groups that may match, listed first; they are read, matched and rewritten on the data-parallel
    // pool a window at a time, and merged in order, so that the bitmaps, the tracked keys, the events and
    // the batches come out as a serial pass makes them and the budget is charged every window.
    UpdateGroups groups = list_update_groups(stores, schema, segments, plan, staging.tracker);
    const std::vector<dml_delete::GroupTask>& tasks = groups.tasks;
    // Two groups per pool thread, and at least one so that the loop moves on. At a concurrency of
    // 8 a window is 16 groups, and 40 tasks run as 16, 16 and 8. The window also limits how many
    // unmerged groups are in memory at once.
    const std::size_t window = std::max<std::size_t>(1, 2 * common::exec_pool::concurrency());
    for (std::size_t from = 0; from < tasks.size(); from += window) {
        const std::size_t n = std::min(window, tasks.size() - from);
        // The workers only read the candidates and the staging state. Both are changed below,
        // after map has returned all results of the window.
        std::vector<UpdateGroupMatch> matches = common::exec_pool::map(n, [&](std::size_t t) {
            const dml_delete::GroupTask& task = tasks[from + t];
            return match_update_group(groups.candidates[task.candidate], task, schema, catalog_schema, staging);
        });
        for (std::size_t t = 0; t < n; ++t) {
            // A group without matches has no versions, and take_update_group would read an unset
            // optional.
            if (matches[t].positions.empty()) continue;
            const dml_delete::GroupTask& task = tasks[from + t];
            take_update_group(matches[t], task, groups.candidates[task.candidate], key_positions, staging, batches);
        }
    }
    // This waits for all windows, since the groups of one segment can be spread over several and
    // its bitmap and count are final only then.
    for (UpdateCandidate& c : groups.candidates) {
        // No bit was added, so the segment needs no new bitmap and is left out of the deletes.
        if (c.newly == 0) continue;
        charge_statement_budget(staging.budget,
                                base::saturating_add(c.staged.previous_bitmap.size(), c.staged.new_bitmap.size()));
        // Matching skipped rows already deleted, so the two counts do not overlap: 10 deleted
        // before and 3 matched now make 13.
        c.staged.deleted_after = c.staged.deleted_before + c.newly;
        out.matched_rows += c.newly;
        out.deletes.push_back(std::move(c.staged));
    }
    // The remaining rows must be in the new versions before the result is returned, or the deletes
    // would cover rows that have no replacement.
    batches.finish();
    // The result counts segment rows only, while the staging total also includes what the memtable
    // pass added.
    staging.matched_rows = base::saturating_add(staging.matched_rows, out.matched_rows);
    return out;
}

}  // namespace korvel::sql::execution::dml_update
