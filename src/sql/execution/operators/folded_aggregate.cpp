/*
 * Answers an aggregate over one table either by folding segment metadata or by pulling a scan
 * through a hash aggregate. The first next_batch call resolves which: the fold runs under the
 * table's read gate, its outcome goes into the scan statistics, and the state becomes the finished
 * batch or the pipeline. Later calls only read that state, so a folded batch goes out once and the
 * stream then ends, while a pipeline is pulled until it is dry. The state is assigned last, so an
 * error on the way leaves the choice open.
 */
#include "sql/execution/operators/folded_aggregate.h"

#include <filesystem>
#include <utility>

#include "base/error.h"
#include "common/config/engine_settings.h"
#include "common/query_cancel.h"
#include "sql/execution/operators/scan.h"
#include "sql/execution/scan/aggregate_meta/grouping.h"
#include "sql/execution/scan/executor.h"
#include "sql/execution/scan/shortcuts.h"
#include "storage/segment_manager/content_gate.h"

namespace korvel::sql::execution::operators {

namespace fs = std::filesystem;
using types::RecordBatch;

FoldedAggregateExec::FoldedAggregateExec(scan::ScanSpec spec, scan::ScanStorage storage,
                                         storage::catalog::schema::TableMeta table_meta, std::string database,
                                         std::vector<planner::PlanExpr> group_exprs,
                                         std::vector<planner::AggregateExpr> aggregates,
                                         types::Schema input_schema, storage::spill::SpillPlace spill_place)
    : spec_(std::move(spec)),
      storage_(std::move(storage)),
      table_meta_(std::move(table_meta)),
      database_(std::move(database)),
      shape_{std::move(group_exprs), std::move(aggregates)},
      input_schema_(std::move(input_schema)),
      spill_place_(std::move(spill_place)) {}

std::optional<RecordBatch> FoldedAggregateExec::next_batch() {
    common::query_cancel::check_current();
    if (std::holds_alternative<Unresolved>(state_)) resolve();
    // The exchange leaves none behind, so the call after the one that hands out the batch reports
    // the end of the stream.
    if (auto* ready = std::get_if<Ready>(&state_)) return std::exchange(ready->batch, std::nullopt);
    if (auto* delegated = std::get_if<Delegated>(&state_)) return delegated->aggregate->next_batch();
    throw InternalFault("folded aggregate left unresolved");
}

void FoldedAggregateExec::resolve() {
    if (!storage_.segment_manager) throw InternalFault("folded aggregate without a segment manager");
    storage::segment_manager::SegmentManager& manager = *storage_.segment_manager;
    const std::string& table = scan::scan_spec::stored_table_name(table_meta_, spec_);
    const fs::path dir = storage_.data_dir / fs::path(database_) / fs::path(table);
    scan::aggregate_meta::FoldRoads roads;
    // The grouping question is put to AggregateExec itself, with the limits now in force, and the
    // answer travels to the fold inside roads.
    roads.decline_decoded_groups = aggregate::AggregateExec::groups_on_fast_road(
        shape_.group_by, shape_.aggregates, input_schema_,
        aggregate::AggregateLimits::from_limits(common::config::buffer_settings()));
    // The context carries a pointer to roads, which the fold fills in, so the counts copied to the
    // statistics mean something only after run has returned.
    const scan::ShortcutContext ctx{dir,
                                    spec_,
                                    table_meta_,
                                    input_schema_.columns,
                                    database_,
                                    table,
                                    manager,
                                    storage_.memtables.get(),
                                    storage_.hot_store.get(),
                                    &roads};
    const scan::FoldedAggregateShortcut fold(shape_);
    scan::ShortcutOutcome outcome =
        manager.with_table_read_gate(database_, table, [&] { return fold.run(ctx); });
    if (storage_.stats) {
        // Named as the materialized scan's shortcut list names it.
        scan::ScanStats tried;
        // Only asks which alternative is held; the batch itself is moved out further down, after
        // the statistics are written.
        if (std::holds_alternative<scan::ShortcutOutcome::Answer>(outcome.value)) {
            tried.answered_by = fold.name();
            // The segments it folded row group by row group, as a scan's lines count them: read are the
            // row groups whose chunks it read (decoded or folded from their runs).
            tried.segments = roads.segments_by_row_group;
            tried.row_groups_total = roads.row_groups_total;
            // Both kinds count as read: 3 row groups decoded and 5 folded from runs give 8.
            tried.row_groups_read = roads.row_groups_decoded + roads.row_groups_from_runs;
            tried.row_groups_pruned = roads.row_groups_pruned;
            tried.bytes_read = roads.bytes_read;
        } else {
            tried.declined_by.push_back(fold.name());
        }
        storage_.stats->add(spec_.table_name, tried);
    }

    if (auto* answer = std::get_if<scan::ShortcutOutcome::Answer>(&outcome.value)) {
        state_ = Ready{std::move(answer->batch)};
        return;
    }
    if (std::holds_alternative<scan::ShortcutOutcome::Rows>(outcome.value)) {
        throw InternalFault("the folded aggregate shortcut answered with rows");
    }
    // Declined. The scan takes the read gate itself when it opens, so it is built only now that this
    // thread holds it no longer. The limits are those in force now, not when the plan was built.
    const aggregate::AggregateLimits agg_limits =
        aggregate::AggregateLimits::from_limits(common::config::buffer_settings());
    // The members are passed without being moved out of: if building the pipeline throws, the
    // state stays Unresolved and the next call runs resolve again from the same spec, storage and
    // table description.
    auto scan = std::make_unique<ScanExec>(
        ScanExec::create(spec_, storage_, input_schema_.columns, table_meta_, database_));
    state_ = Delegated{std::make_unique<aggregate::AggregateExec>(
        shape_.group_by, shape_.aggregates, input_schema_, std::move(scan), agg_limits, spill_place_)};
}

}  // namespace korvel::sql::execution::operators
