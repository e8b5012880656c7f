#include "sql/execution/dml_delete/execute_delete.h"

#include <algorithm>
#include <cstring>
#include <exception>
#include <numeric>
#include <optional>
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
#include "storage/batch_writer/batch_writer.h"
#include "storage/durable_tail/commit_intent.h"
#include "storage/durable_tail/statement_guard.h"
#include "storage/index/index_manager.h"
#include "storage/memtable/txn_mutations.h"
#include "storage/segment/delete_journal.h"
#include "storage/segment/file_names.h"
#include "storage/segment/reader.h"
#include "storage/segment/snapshot.h"
#include "storage/segment_manager/manager_core.h"
#include "storage/segment_writer/write_helpers.h"

namespace korvel::sql::execution::dml_delete {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kDeleteLogTarget = "korvel::sql::execution::dml_delete";

struct SegmentDeletion {
    fs::path path;
    std::vector<std::uint8_t> bitmap;
    std::uint64_t deleted_before = 0;
    std::uint64_t deleted_after = 0;
};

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

namespace delete_bitmap {

bool delete_bit(std::span<const std::uint8_t> bitmap, std::uint64_t row) {
    const std::uint64_t byte = row >> 3;
    return byte < bitmap.size() && ((bitmap[static_cast<std::size_t>(byte)] >> (row & 7)) & 1U) != 0;
}

void set_delete_bit(std::vector<std::uint8_t>& bitmap, std::uint64_t row) {
    bitmap[static_cast<std::size_t>(row >> 3)] |= static_cast<std::uint8_t>(1U << (row & 7));
}

bool all_set(const std::vector<std::uint8_t>& bitmap, std::uint64_t first, std::uint64_t count) {
    std::uint64_t row = first;
    const std::uint64_t end = first + count;
    // A segment grows past its stored bitmap when appends resume it: rows beyond the end are live.
    if (count != 0 && end > static_cast<std::uint64_t>(bitmap.size()) * 8) return false;
    while (row < end && (row & 7) != 0) {
        if (!delete_bit(bitmap, row)) return false;
        ++row;
    }
    while (end - row >= 64) {
        std::uint64_t word = 0;
        std::memcpy(&word, bitmap.data() + (row >> 3), sizeof word);
        if (word != ~std::uint64_t{0}) return false;
        row += 64;
    }
    for (; row < end; ++row) {
        if (!delete_bit(bitmap, row)) return false;
    }
    return true;
}

}  // namespace delete_bitmap

std::uint64_t execute_delete(engine::EngineServices& engine, std::string_view database,
                             std::string_view table, const parser::Expr* where, std::uint64_t txn,
                             std::optional<std::string_view> alias) {
    // Every road to a DELETE passes here, prepared statements and replays included.
    engine::read_only_gate::check_standby(engine.read_only(), "DELETE");
    if (txn != 0) return delete_in_transaction(engine, database, table, where, txn, alias);

    const txn_dml::DmlPlan plan = txn_dml::plan_dml(engine, database, table, where, alias);
    if (engine.txn_mutations()->is_table_pinned(database, table)) throw_pinned(database, table);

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
    if (auto partitions = txn_dml::partitions_to_lock(plan)) {
        engine.batch_writer()->with_partition_locks(database, table, std::move(*partitions), body);
    } else {
        engine.batch_writer()->with_table_locks(database, table, body);
    }

    if (ctx.rows_deleted > 0) {
        if (maintained) {
            engine.index_manager()->evict_table_states(database, table);
        } else {
            common::log::warn(kDeleteLogTarget, "DELETE fell back to unique-index snapshot invalidation",
                              {{"db", database}, {"table", table}, {"deleted_rows", ctx.rows_deleted}});
            invalidate_dml_indexes(engine, ctx.database, ctx.table, plan);
        }
    }
    return ctx.rows_deleted;
}

bool delete_rows_locked(DeleteContext& ctx, const storage::batch_writer::HeldTableLocks& locks) {
    engine::EngineServices& engine = ctx.engine;
    const txn_dml::DmlPlan& plan = ctx.plan;
    const std::vector<types::ColumnDef>& schema = plan.schema;
    const parser::Expr* predicate = plan.predicate ? &*plan.predicate : nullptr;
    const eval::BoundPredicate* bound = plan.bound_predicate.get();
    IndexKeyTracker& tracker = ctx.tracker;
    const std::uint64_t budget = storage::memtable::txn_mutations::mutation_budget_bytes();

    if (engine.txn_mutations()->is_table_pinned(ctx.database, ctx.table)) throw_pinned(ctx.database, ctx.table);
    // An ALTER while the statement waited would have memtable rows and keys read by a layout they no longer have.
    txn_dml::refuse_if_layout_changed(engine, ctx.database, ctx.table, plan, "DELETE");
    // A flush that claimed memtables before the locks has rows in neither the memtables nor the segments
    // until it lands: both are read only after it.
    engine.batch_writer()->wait_claimed_flushes(locks);
    change_events::ChangeEventCollector events = change_events::new_collector("delete", ctx.database, ctx.table);
    const bool subscribers = delete_has_subscribers(engine, ctx.database, ctx.table);

    // ---- collect: nothing changes until every match is known
    // The memtable images are charged once, as they are collected.
    std::uint64_t staged = 0;
    const std::vector<MemtableDeletion> memtable_matches = collect_memtable_matches(
        engine, ctx.database, ctx.table, bound, schema, plan.fixed_partition, ctx.txn, budget, &staged);
    for (const MemtableDeletion& d : memtable_matches) {
        for (const std::uint32_t p : d.deleted_positions) {
            if (!tracker.collecting()) break;
            tracker.track_memtable_row(*d.batch_before, p);
        }
        if (subscribers) change_events::capture_row_images(events, *d.batch_before, d.deleted_positions);
    }

    const fs::path table_dir = storage::segment_manager::join_table_dir(engine.data_dir(), ctx.database, ctx.table);
    const std::vector<fs::path> segments =
        candidate_segments(engine, table_dir, ctx.database, ctx.table, predicate, schema, plan);

    std::vector<std::uint64_t> all_columns(schema.size());
    std::iota(all_columns.begin(), all_columns.end(), 0);
    std::vector<std::uint64_t> chosen;
    if (subscribers) {
        chosen = all_columns;
    } else {
        chosen = plan.predicate_columns;
        for (const IndexKeyTracker::TrackedIndex& t : tracker.indexes()) {
            chosen.insert(chosen.end(), t.positions.begin(), t.positions.end());
        }
        std::sort(chosen.begin(), chosen.end());
        chosen.erase(std::unique(chosen.begin(), chosen.end()), chosen.end());
        if (chosen.empty()) chosen = all_columns;
    }
    const std::vector<std::vector<std::size_t>> chosen_keys = delete_key_positions(tracker, chosen);
    const std::vector<std::vector<std::size_t>> all_keys = delete_key_positions(tracker, all_columns);


    std::vector<std::uint64_t> range_columns;
    if (plan.column_ranges) {
        for (const txn_dml::ColumnRange& r : *plan.column_ranges) range_columns.push_back(r.column);
    }

    // One segment being matched: its reader, the bitmap being built and the ranges in its own positions.
    struct Candidate {
        std::shared_ptr<const storage::segment::SegmentReader> reader;
        SegmentDeletion deletion;
        std::vector<txn_dml::ColumnRange> resolved;
        bool narrow = false;
        // Holds every catalog column: a segment written before an ADD COLUMN reads the new one as its default.
        bool complete = true;
        std::uint32_t source = 0;
        std::uint64_t newly = 0;
    };
    const auto group_may_match = [](const Candidate& c, std::size_t g, std::uint64_t first, std::uint64_t count) {
        return dml_delete::group_may_match(*c.reader, c.deletion.bitmap, c.resolved, g, first, count);
    };
    const auto catalog_schema = std::make_shared<const types::Schema>(types::Schema{schema});
    // The group's rows read and tested: the batch and the positions matching and not yet deleted. Reads
    // the bitmap only, so groups of several segments may run at once.
    const auto match_group = [&](const Candidate& c, std::size_t g, std::uint64_t first, std::uint64_t count) {
        types::RecordBatch batch = c.narrow || c.complete ? c.reader->read_rows(g, schema, c.narrow ? chosen : all_columns)
                                                          : read_catalog_group(*c.reader, g, schema, catalog_schema);
        const eval::Mask mask =
            bound == nullptr ? eval::Mask(batch.num_rows(), 1) : bound->mask(batch, batch.schema().columns);
        std::vector<std::uint32_t> positions;
        for (std::size_t i = 0; i < mask.size() && i < count; ++i) {
            if (mask[i] != 0 && !delete_bitmap::delete_bit(c.deletion.bitmap, first + i)) positions.push_back(static_cast<std::uint32_t>(i));
        }
        return std::make_pair(std::move(batch), std::move(positions));
    };
    // Nothing but the rows' bits is kept when no key is tracked and nobody subscribes: the groups are then
    // matched on the data-parallel pool and their bits merged in order.
    const bool parallel = !subscribers && !(tracker.has_indexes() && tracker.collecting());
    struct GroupTask {
        std::size_t candidate = 0;
        std::size_t group = 0;
        std::uint64_t first = 0;
        std::uint64_t count = 0;
    };
    std::vector<GroupTask> tasks;

    std::vector<Candidate> candidates;
    candidates.reserve(segments.size());
    for (const fs::path& path : segments) {
        Candidate c;
        c.reader = engine.segment_manager()->cached_segment_reader(path);
        const storage::segment::SegmentReader& reader = *c.reader;
        const std::uint64_t rows = reader.total_rows();
        if (rows == 0) continue;
        if (plan.column_ranges && !txn_dml::segment_may_match(reader, schema, *plan.column_ranges)) continue;
        c.narrow = !chosen.empty() &&
                   !storage::segment::SegmentReader::lacks_catalog_columns(schema, reader.columns(), chosen);
        c.complete = !storage::segment::SegmentReader::lacks_catalog_columns(schema, reader.columns(), all_columns);
        if (plan.column_ranges &&
            !storage::segment::SegmentReader::lacks_catalog_columns(schema, reader.columns(), range_columns)) {
            c.resolved = reader.resolve_columns(schema, *plan.column_ranges);
        }
        if (tracker.collecting()) c.source = tracker.source_id(path.string());
        c.deletion = SegmentDeletion{path, std::vector<std::uint8_t>(static_cast<std::size_t>((rows + 7) / 8), 0),
                                     reader.deleted_count(), reader.deleted_count()};
        const std::vector<std::uint8_t>& stored = reader.delete_bitmap();
        std::copy_n(stored.begin(), std::min(stored.size(), c.deletion.bitmap.size()), c.deletion.bitmap.begin());

        const std::vector<std::uint64_t>& starts = reader.row_group_starts();
        for (std::size_t g = 0; g < reader.row_group_count(); ++g) {
            const std::uint64_t first = starts[g];
            const std::uint64_t count = std::min<std::uint64_t>(reader.row_group_rows(g), rows - std::min(rows, first));
            if (!group_may_match(c, g, first, count)) continue;
            const bool tracking = tracker.has_indexes() && tracker.collecting();
            if (predicate == nullptr && !tracking && !subscribers) {
                for (std::uint64_t row = first; row < first + count; ++row) {
                    if (!delete_bitmap::delete_bit(c.deletion.bitmap, row)) {
                        delete_bitmap::set_delete_bit(c.deletion.bitmap, row);
                        ++c.newly;
                    }
                }
                continue;
            }
            if (parallel) {
                tasks.push_back({candidates.size(), g, first, count});
                continue;
            }
            auto [batch, deleted_here] = match_group(c, g, first, count);
            if (deleted_here.empty()) continue;
            for (const std::uint32_t i : deleted_here) delete_bitmap::set_delete_bit(c.deletion.bitmap, first + i);
            c.newly += deleted_here.size();
            if (subscribers) change_events::capture_row_images(events, batch, deleted_here);
            if (tracker.collecting()) {
                for (const std::uint32_t i : deleted_here) {
                    tracker.track_segment_row(c.source, first + i, batch, i, c.narrow ? chosen_keys : all_keys);
                }
            }
        }
        candidates.push_back(std::move(c));
    }
    if (!tasks.empty()) {
        const std::vector<std::vector<std::uint32_t>> matched = common::exec_pool::map(tasks.size(), [&](std::size_t t) {
            const GroupTask& task = tasks[t];
            return match_group(candidates[task.candidate], task.group, task.first, task.count).second;
        });
        for (std::size_t t = 0; t < tasks.size(); ++t) {
            Candidate& c = candidates[tasks[t].candidate];
            for (const std::uint32_t i : matched[t]) delete_bitmap::set_delete_bit(c.deletion.bitmap, tasks[t].first + i);
            c.newly += matched[t].size();
        }
    }

    std::vector<SegmentDeletion> segment_deletions;
    for (Candidate& c : candidates) {
        if (c.newly == 0) continue;
        staged = staging_add(staged, c.deletion.bitmap.size());
        if (staged > budget) throw_staging_budget(staged, budget);
        c.deletion.deleted_after = c.deletion.deleted_before + c.newly;
        segment_deletions.push_back(std::move(c.deletion));
    }

    // ---- apply: memtables first, then segment by segment
    // Changes in several places wait on an anchor, an id no memtable has, until all of them are in: a
    // restart before takes every one back, and the intent written once they are keeps them all.
    const bool anchored = memtable_matches.size() + segment_deletions.size() > 1;
    const storage::segment::MemtableId anchor = anchored ? storage::segment::new_random_uuid() : storage::segment::MemtableId{};
    const std::vector<replace::StagedMemtable> anchor_legs =
        anchored ? std::vector<replace::StagedMemtable>{{anchor, "", 1}} : std::vector<replace::StagedMemtable>{};
    const std::optional<std::vector<storage::segment::StatementJournalEntry>> journal_entries =
        anchored ? std::optional(std::vector<storage::segment::StatementJournalEntry>{{"", anchor, 1}}) : std::nullopt;
    std::vector<storage::segment::MemtableId> guarded;
    if (!memtable_matches.empty()) {
        const replace::RowDeleteRecord record =
            replace::delete_conflicts(engine, locks, ctx.database, ctx.table, memtable_matches, anchor_legs);
        ctx.rows_deleted += record.rows_removed;
        for (const replace::MemtableRestore& r : record.memtable_restores) {
            if (!r.guard.empty()) guarded.push_back(r.memtable->id());
        }
    }
    // Each segment's rewrite is journaled on its own and mostly waits for its syncs, so the segments are
    // rewritten side by side; every one is attempted and the first failure in list order is the answer.
    struct SegmentOutcome {
        std::optional<DbError> error;
        std::exception_ptr fault;  // anything else, e.g. a broken invariant: rethrown as it is
    };
    const std::vector<SegmentOutcome> outcomes =
        common::exec_pool::map(segment_deletions.size(), [&](std::size_t i) -> SegmentOutcome {
            const SegmentDeletion& d = segment_deletions[i];
            try {
                seal_if_active(engine, ctx.database, ctx.table, d.path);
                engine.segment_manager()->apply_segment_deletes(d.path, d.bitmap, d.deleted_after, journal_entries);
                return {};
            } catch (const DbError& e) {
                return {e, nullptr};
            } catch (...) {
                return {std::nullopt, std::current_exception()};
            }
        });
    std::optional<DbError> first_error;
    std::exception_ptr first_fault;
    std::vector<const SegmentDeletion*> applied;
    for (std::size_t i = 0; i < segment_deletions.size(); ++i) {
        if (outcomes[i].error || outcomes[i].fault) {
            if (outcomes[i].fault && !first_fault) first_fault = outcomes[i].fault;
            if (outcomes[i].error && !first_error) first_error = outcomes[i].error;
            continue;
        }
        ctx.rows_deleted += segment_deletions[i].deleted_after - segment_deletions[i].deleted_before;
        ++ctx.segments_changed;
        applied.push_back(&segment_deletions[i]);
    }
    if (anchored) {
        const storage::segment::StorageContext& sctx = *engine.context();
        namespace commit_intent = storage::durable_tail::commit_intent;
        commit_intent::PendingCommit intent;
        if (!first_error && !first_fault) {
            try {
                intent = commit_intent::PendingCommit::write(sctx, engine.data_dir(), {{ctx.database, ctx.table, anchor, 0}});
            } catch (const DbError& e) {
                // Every change is in and shown: they are settled without it, and only a crash meanwhile
                // keeps part of them.
                common::log::warn(kDeleteLogTarget, "DELETE could not write its intent; its changes are settled without",
                                  {{"db", ctx.database}, {"table", ctx.table}, {"error", e.display()}});
            }
        }
        // What did apply is what the server shows from now on, also after a restart: each change stops waiting
        // on the anchor. After a failure that is all of it; a crash meanwhile keeps whichever were settled.
        bool settled = true;
        for (const SegmentDeletion* d : applied) {
            try {
                storage::segment::reader::replay_delete_journal(sctx, table_dir, d->path, d->bitmap, d->deleted_after);
            } catch (const DbError&) {
            }
            settled = settled && !sctx.files().exists(storage::segment::delete_journal_path(d->path));
        }
        for (const storage::segment::MemtableId& id : guarded) {
            storage::durable_tail::sidecar::remove_statement_guards(sctx, table_dir, id);
            settled = settled && !storage::durable_tail::sidecar::has_pending_statement_guard(sctx, table_dir, id);
        }
        intent.settle(settled);
    }

    if (first_error || first_fault) {
        // What did apply is durable: the caches must not keep serving the removed rows.
        invalidate_dml_indexes(engine, ctx.database, ctx.table, plan);
        if (ctx.rows_deleted > 0) {
            engine.invalidate_hot_store(ctx.database, ctx.table);
            record_deleted_best_effort(engine, ctx.database, ctx.table, ctx.rows_deleted);
        }
        if (first_fault) std::rethrow_exception(first_fault);
        throw *first_error;
    }
    if (ctx.rows_deleted > 0) {
        engine.invalidate_hot_store(ctx.database, ctx.table);
        if (subscribers) {
            for (types::RecordBatch& b : events.batches) {
                engine.pubsub()->publish_row_changes(storage::pubsub::ChangeKind::Deleted, ctx.database,
                                                     ctx.table, std::move(b));
            }
        }
        record_deleted_best_effort(engine, ctx.database, ctx.table, ctx.rows_deleted);
    }
    return tracker.maintain_indexes(engine, ctx.database, ctx.table);
}

}  // namespace korvel::sql::execution::dml_delete
