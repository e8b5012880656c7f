#include "sql/execution/dml_delete/execute_delete.h"

#include <algorithm>
#include <cstring>
#include <exception>
#include <numeric>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "base/error.h"
#include "base/log.h"
#include "common/exec_pool.h"
#include "common/query_cancel.h"
#include "sql/execution/change_events/change_events.h"
#include "sql/execution/dml_delete/conflict_delete.h"
#include "sql/execution/dml_delete/image_bytes.h"
#include "sql/execution/dml_delete/row_matching.h"
#include "sql/execution/dml_insert/constraint_lock.h"
#include "sql/execution/eval/predicate_mask.h"
#include "sql/execution/scan/aggregate_meta/grouping.h"
#include "sql/execution/services/read_only_gate.h"
#include "sql/execution/services/services.h"
#include "sql/execution/services/write_stores.h"
#include "storage/table_write/row_locator.h"
#include "storage/table_write/table_writer.h"

namespace korvel::sql::execution::dml_delete {

namespace delete_bitmap = storage::table_write::delete_bitmap;

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kDeleteLogTarget = "korvel::sql::execution::dml_delete";

bool delete_has_subscribers(const engine::EngineServices& engine, std::string_view database,
                            std::string_view table) {
    const auto& hub = engine.pubsub();
    return hub && hub->wants_changes(database, table);
}

// The rows are gone by now: a failed catalog save must not undo the statement's success, and the count
// reaches the file with the next save.
void record_deleted_best_effort(engine::EngineServices& engine, const std::string& database,
                                const std::string& table, std::uint64_t rows) {
    try {
        engine.record_deleted_rows(database, table, static_cast<std::int64_t>(std::min<std::uint64_t>(
                                                        rows, static_cast<std::uint64_t>(INT64_MAX))),
                                   true);
    } catch (const DbError& e) {
        common::log::warn(kDeleteLogTarget, "catalog row_count save after DELETE deferred (best-effort)",
                          {{"db", database}, {"table", table}, {"error", e.display()}});
    }
}

// Positions `columns` map to within a batch of the listed schema positions; a column the list lacks
// maps beyond the batch, which reads as NULL.
std::vector<std::vector<std::size_t>> delete_key_positions(const IndexKeyTracker& tracker,
                                                           std::span<const std::uint64_t> read) {
    std::vector<std::vector<std::size_t>> out;
    for (const IndexKeyTracker::TrackedIndex& t : tracker.indexes()) {
        std::vector<std::size_t> positions;
        for (const std::uint64_t p : t.positions) {
            const auto at = std::find(read.begin(), read.end(), p);
            positions.push_back(at == read.end() ? SIZE_MAX : static_cast<std::size_t>(at - read.begin()));
        }
        out.push_back(std::move(positions));
    }
    return out;
}

}  // namespace

std::uint64_t execute_delete(engine::EngineServices& engine, std::string_view database,
                             std::string_view table, const parser::Expr* where, std::uint64_t txn,
                             std::optional<std::string_view> alias) {
    // Every road to a DELETE passes here, prepared statements and replays included.
    engine::read_only_gate::check_standby(engine.read_only(), "DELETE");
    if (txn != 0) return delete_in_transaction(engine, database, table, where, txn, alias);

    const txn_dml::DmlPlan plan = txn_dml::plan_dml(engine, database, table, where, alias);
    if (storage::table_write::table_pinned(engine::write_stores(engine), database, table)) {
        throw_pinned(database, table);
    }

    const dml_insert::ConstraintInsertGuard constraint = dml_insert::constraint_insert_lock(database, table);
    common::query_cancel::disable_current();

    IndexKeyTracker tracker(plan, plan.schema);
    DeleteContext ctx{.engine = engine,
                      .database = std::string(database),
                      .table = std::string(table),
                      .plan = plan,
                      .tracker = tracker};
    bool maintained = true;
    const auto body = [&](const storage::batch_writer::HeldTableLocks& locks) {
        maintained = delete_rows_locked(ctx, locks);
    };
    storage::table_write::with_mutation_locks(engine::write_stores(engine), database, table,
                                              txn_dml::partitions_to_lock(plan), body);

    if (ctx.rows_deleted > 0) {
        if (maintained) {
            storage::table_write::evict_index_states(*engine.index_manager(), database, table);
        } else {
            common::log::warn(kDeleteLogTarget, "DELETE fell back to unique-index snapshot invalidation",
                              {{"db", database}, {"table", table}, {"deleted_rows", ctx.rows_deleted}});
            invalidate_dml_indexes(engine, ctx.database, ctx.table, plan);
        }
    }
    return ctx.rows_deleted;
}

namespace {

// The columns a segment group is read with: every column for the change feed, else the predicate's and
// the tracked keys' (every column when that leaves none).
std::vector<std::uint64_t> delete_read_columns(const txn_dml::DmlPlan& plan, const IndexKeyTracker& tracker,
                                               bool subscribers) {
    std::vector<std::uint64_t> all_columns(plan.schema.size());
    std::iota(all_columns.begin(), all_columns.end(), 0);
    if (subscribers) return all_columns;
    std::vector<std::uint64_t> chosen = plan.predicate_columns;
    for (const IndexKeyTracker::TrackedIndex& t : tracker.indexes()) {
        chosen.insert(chosen.end(), t.positions.begin(), t.positions.end());
    }
    std::sort(chosen.begin(), chosen.end());
    chosen.erase(std::unique(chosen.begin(), chosen.end()), chosen.end());
    return chosen.empty() ? all_columns : chosen;
}

// One segment being matched: its reader, the bitmap being built and the ranges in its own positions.
struct Candidate {
    std::optional<storage::table_write::SegmentRows> segment;
    storage::table_write::SegmentDeletion deletion;
    std::vector<txn_dml::ColumnRange> resolved;
    bool narrow = false;
    // Holds every catalog column: a segment written before an ADD COLUMN reads the new one as its default.
    bool complete = true;
    std::uint32_t source = 0;
    std::uint64_t newly = 0;
    // The change-event batches its matches added, as positions in the statement's collector.
    std::size_t events_begin = 0;
    std::size_t events_end = 0;
};

// The segment side of a DELETE's matching: every candidate segment's bitmap with its matches set, their
// keys tracked and their images captured. Nothing changes here.
class SegmentMatcher {
  public:
    SegmentMatcher(DeleteContext& ctx, const storage::table_write::TableWriter& writer,
                   change_events::ChangeEventCollector& events, bool subscribers)
        : ctx_(ctx),
          writer_(writer),
          events_(events),
          subscribers_(subscribers),
          schema_(ctx.plan.schema),
          predicate_(ctx.plan.predicate ? &*ctx.plan.predicate : nullptr),
          bound_(ctx.plan.bound_predicate.get()),
          chosen_(delete_read_columns(ctx.plan, ctx.tracker, subscribers)),
          all_columns_(delete_read_columns(ctx.plan, ctx.tracker, true)),
          chosen_keys_(delete_key_positions(ctx.tracker, chosen_)),
          all_keys_(delete_key_positions(ctx.tracker, all_columns_)),
          catalog_schema_(std::make_shared<const types::Schema>(types::Schema{schema_})),
          // Nothing but the rows' bits is kept when no key is tracked and nobody subscribes: the groups
          // are then matched on the data-parallel pool and their bits merged in order.
          parallel_(!subscribers && !(ctx.tracker.has_indexes() && ctx.tracker.collecting())) {
        if (ctx.plan.column_ranges) {
            for (const txn_dml::ColumnRange& r : *ctx.plan.column_ranges) range_columns_.push_back(r.column);
        }
    }

    // The segments with new matches, charged to `staged` against `budget`.
    std::vector<storage::table_write::SegmentDeletion> match(std::span<const fs::path> segments,
                                                             std::uint64_t& staged, std::uint64_t budget) {
        candidates_.reserve(segments.size());
        for (const fs::path& path : segments) add_candidate(path);
        run_parallel_tasks();
        std::vector<storage::table_write::SegmentDeletion> out;
        for (Candidate& c : candidates_) {
            if (c.newly == 0) continue;
            staged = staging_add(staged, c.deletion.bitmap.size());
            if (staged > budget) throw_staging_budget(staged, budget);
            c.deletion.deleted_after = c.deletion.deleted_before + c.newly;
            out.push_back(std::move(c.deletion));
            event_ranges_.emplace_back(c.events_begin, c.events_end);
        }
        return out;
    }

    // Beside each deletion `match` returned: the collector's batches of its rows.
    const std::vector<std::pair<std::size_t, std::size_t>>& event_ranges() const { return event_ranges_; }

  private:
    void add_candidate(const fs::path& path) {
        Candidate c;
        const storage::table_write::SegmentRows& segment = c.segment.emplace(writer_.segment_reader(path), path);
        const std::uint64_t rows = segment.total_rows();
        if (rows == 0) return;
        const auto& ranges = ctx_.plan.column_ranges;
        if (ranges && !txn_dml::segment_may_match(segment, schema_, *ranges)) return;
        c.narrow = !chosen_.empty() && segment.holds_columns(schema_, chosen_);
        c.complete = segment.holds_columns(schema_, all_columns_);
        if (ranges && segment.holds_columns(schema_, range_columns_)) c.resolved = segment.resolve(schema_, *ranges);
        if (ctx_.tracker.collecting()) c.source = ctx_.tracker.source_id(path.string());
        c.deletion = storage::table_write::SegmentDeletion{path, segment.sized_bitmap(), segment.deleted_count(),
                                                           segment.deleted_count()};

        c.events_begin = events_.batches.size();
        for (const storage::table_write::GroupSpan& s : segment.groups()) {
            if (!storage::table_write::group_may_match(segment.reader(), c.deletion.bitmap, c.resolved, s.group,
                                                       s.first, s.count)) {
                continue;
            }
            match_group_into(c, s.group, s.first, s.count);
        }
        c.events_end = events_.batches.size();
        candidates_.push_back(std::move(c));
    }

    void match_group_into(Candidate& c, std::size_t g, std::uint64_t first, std::uint64_t count) {
        IndexKeyTracker& tracker = ctx_.tracker;
        const bool tracking = tracker.has_indexes() && tracker.collecting();
        if (predicate_ == nullptr && !tracking && !subscribers_) {
            for (std::uint64_t row = first; row < first + count; ++row) {
                if (!delete_bitmap::delete_bit(c.deletion.bitmap, row)) {
                    delete_bitmap::set_delete_bit(c.deletion.bitmap, row);
                    ++c.newly;
                }
            }
            return;
        }
        if (parallel_) {
            tasks_.push_back({candidates_.size(), g, first, count});
            return;
        }
        auto [batch, deleted_here] = match_group(c, g, first, count);
        if (deleted_here.empty()) return;
        for (const std::uint32_t i : deleted_here) delete_bitmap::set_delete_bit(c.deletion.bitmap, first + i);
        c.newly += deleted_here.size();
        if (subscribers_) change_events::capture_row_images(events_, batch, deleted_here);
        if (tracker.collecting()) {
            for (const std::uint32_t i : deleted_here) {
                tracker.track_segment_row(c.source, first + i, batch, i, c.narrow ? chosen_keys_ : all_keys_);
            }
        }
    }

    // The group's rows read and tested: the batch and the positions matching and not yet deleted. Reads
    // the bitmap only, so groups of several segments may run at once.
    std::pair<types::RecordBatch, std::vector<std::uint32_t>> match_group(const Candidate& c, std::size_t g,
                                                                          std::uint64_t first,
                                                                          std::uint64_t count) const {
        types::RecordBatch batch = c.narrow || c.complete
                                       ? c.segment->read(g, schema_, c.narrow ? chosen_ : all_columns_)
                                       : c.segment->read_catalog(g, schema_, catalog_schema_);
        const eval::Mask mask =
            bound_ == nullptr ? eval::Mask(batch.num_rows(), 1) : bound_->mask(batch, batch.schema().columns);
        std::vector<std::uint32_t> positions;
        for (std::size_t i = 0; i < mask.size() && i < count; ++i) {
            if (mask[i] != 0 && !delete_bitmap::delete_bit(c.deletion.bitmap, first + i)) {
                positions.push_back(static_cast<std::uint32_t>(i));
            }
        }
        return std::make_pair(std::move(batch), std::move(positions));
    }

    void run_parallel_tasks() {
        if (tasks_.empty()) return;
        const std::vector<std::vector<std::uint32_t>> matched = common::exec_pool::map(tasks_.size(), [&](std::size_t t) {
            const GroupTask& task = tasks_[t];
            return match_group(candidates_[task.candidate], task.group, task.first, task.count).second;
        });
        for (std::size_t t = 0; t < tasks_.size(); ++t) {
            Candidate& c = candidates_[tasks_[t].candidate];
            for (const std::uint32_t i : matched[t]) delete_bitmap::set_delete_bit(c.deletion.bitmap, tasks_[t].first + i);
            c.newly += matched[t].size();
        }
    }

    DeleteContext& ctx_;
    const storage::table_write::TableWriter& writer_;
    change_events::ChangeEventCollector& events_;
    const bool subscribers_;
    const std::vector<types::ColumnDef>& schema_;
    const parser::Expr* predicate_;
    const eval::BoundPredicate* bound_;
    const std::vector<std::uint64_t> chosen_;
    const std::vector<std::uint64_t> all_columns_;
    const std::vector<std::vector<std::size_t>> chosen_keys_;
    const std::vector<std::vector<std::size_t>> all_keys_;
    const std::shared_ptr<const types::Schema> catalog_schema_;
    const bool parallel_;
    std::vector<std::uint64_t> range_columns_;
    std::vector<Candidate> candidates_;
    std::vector<GroupTask> tasks_;
    std::vector<std::pair<std::size_t, std::size_t>> event_ranges_;
};

// The images of what the writer applied: the memtables' (the first `memtable_batches`; they are either
// all in or the writer threw) and those of each segment whose removal is in. After a failure that is
// all that stays removed, so it is all that subscribers hear of.
void publish_applied_deletes(DeleteContext& ctx, const storage::table_write::DeleteOutcome& outcome,
                             change_events::ChangeEventCollector& events, std::size_t memtable_batches,
                             std::span<const std::pair<std::size_t, std::size_t>> segment_batches) {
    const auto publish = [&](std::size_t begin, std::size_t end) {
        change_events::publish_deleted(*ctx.engine.pubsub(), ctx.database, ctx.table, events.batches, begin, end);
    };
    publish(0, memtable_batches);
    for (const std::size_t s : outcome.applied_segments) {
        if (s < segment_batches.size()) publish(segment_batches[s].first, segment_batches[s].second);
    }
}

// The statement's bookkeeping once the writer is done: the change feed of what applied, then, after a
// failure, what did apply is durable, so the caches must not keep serving the removed rows, and the
// failure is rethrown.
void finish_delete(DeleteContext& ctx, const storage::table_write::DeleteOutcome& outcome,
                   change_events::ChangeEventCollector& events, bool subscribers, std::size_t memtable_batches,
                   std::span<const std::pair<std::size_t, std::size_t>> segment_batches) {
    engine::EngineServices& engine = ctx.engine;
    ctx.rows_deleted += outcome.rows_deleted;
    ctx.segments_changed += outcome.applied_segments.size();
    if (subscribers && outcome.rows_deleted > 0) {
        publish_applied_deletes(ctx, outcome, events, memtable_batches, segment_batches);
    }
    if (outcome.failure) {
        invalidate_dml_indexes(engine, ctx.database, ctx.table, ctx.plan);
        if (ctx.rows_deleted > 0) {
            engine.invalidate_hot_store(ctx.database, ctx.table);
            record_deleted_best_effort(engine, ctx.database, ctx.table, ctx.rows_deleted);
        }
        std::rethrow_exception(outcome.failure);
    }
    if (ctx.rows_deleted == 0) return;
    engine.invalidate_hot_store(ctx.database, ctx.table);
    record_deleted_best_effort(engine, ctx.database, ctx.table, ctx.rows_deleted);
}

}  // namespace

bool delete_rows_locked(DeleteContext& ctx, const storage::batch_writer::HeldTableLocks& locks) {
    engine::EngineServices& engine = ctx.engine;
    const txn_dml::DmlPlan& plan = ctx.plan;
    IndexKeyTracker& tracker = ctx.tracker;
    const std::uint64_t budget = storage::table_write::mutation_budget_bytes();
    const storage::table_write::TableWriter writer(engine::write_stores(engine), locks, ctx.database, ctx.table);

    if (storage::table_write::table_pinned(engine::write_stores(engine), ctx.database, ctx.table)) {
        throw_pinned(ctx.database, ctx.table);
    }
    // An ALTER while the statement waited would have memtable rows and keys read by a layout they no longer have.
    txn_dml::refuse_if_layout_changed(engine, ctx.database, ctx.table, plan, "DELETE");
    writer.wait_claimed_flushes();
    change_events::ChangeEventCollector events = change_events::new_collector("delete", ctx.database, ctx.table);
    const bool subscribers = delete_has_subscribers(engine, ctx.database, ctx.table);

    // ---- collect: nothing changes until every match is known
    // The memtable images are charged once, as they are collected.
    std::uint64_t staged = 0;
    const std::vector<MemtableDeletion> memtable_matches =
        collect_memtable_matches(engine, ctx.database, ctx.table, plan.bound_predicate.get(), plan.schema,
                                 plan.fixed_partition, ctx.txn, budget, &staged);
    for (const MemtableDeletion& d : memtable_matches) {
        for (const std::uint32_t p : d.deleted_positions) {
            if (!tracker.collecting()) break;
            tracker.track_memtable_row(*d.batch_before, p);
        }
        if (subscribers) change_events::capture_row_images(events, *d.batch_before, d.deleted_positions);
    }
    const std::size_t memtable_batches = events.batches.size();
    const parser::Expr* predicate = plan.predicate ? &*plan.predicate : nullptr;
    const std::vector<fs::path> segments =
        candidate_segments(engine, writer.table_dir(), ctx.database, ctx.table, predicate, plan.schema, plan);
    SegmentMatcher matcher(ctx, writer, events, subscribers);
    const std::vector<storage::table_write::SegmentDeletion> segment_deletions = matcher.match(segments, staged, budget);

    // ---- apply: the writer's one crash order
    finish_delete(ctx, writer.delete_positions(memtable_matches, segment_deletions), events, subscribers,
                  memtable_batches, matcher.event_ranges());
    return tracker.maintain_indexes(engine, ctx.database, ctx.table);
}

}  // namespace korvel::sql::execution::dml_delete
