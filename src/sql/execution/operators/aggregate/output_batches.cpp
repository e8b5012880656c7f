/*
 * Turns aggregate state into a result batch and drops the rows that HAVING rejects. Both grouped
 * entry points feed one shared template and differ only in how a group's accumulators are reached:
 * through the hash index by key, or straight from the group itself. The row without GROUP BY is
 * built apart, because single calls in it can be replaced by precomputed results. Each path
 * assembles all columns first and filters last, since the predicate reads finished aggregate
 * columns.
 */
#include "sql/execution/operators/aggregate/output_batches.h"

#include "base/error.h"
#include "sql/execution/filter/evaluate_predicate.h"
#include "sql/execution/filter/filter_batch.h"
#include "sql/execution/filter/rebind_expr.h"
#include "sql/planner/aggregate_output.h"
#include "types/column_array.h"

namespace korvel::sql::execution::operators::aggregate {

namespace {

// Bounds-checked access, so that a value beyond the planned output columns raises an internal
// error instead of writing past the end of `columns`.
types::ColumnArray& ob_column(std::vector<types::ColumnArray>& columns, std::size_t i) {
    if (i >= columns.size()) throw DbError::internal("aggregate column missing");
    return columns[i];
}

// Without a predicate the whole batch is returned. Otherwise `having.bound_columns` goes along,
// because the predicate was bound to those columns and not to the output columns in `defs`.
types::RecordBatch ob_finish(const Having& having, std::vector<types::ColumnDef> defs,
                             std::vector<types::ColumnArray> columns) {
    types::RecordBatch batch = types::RecordBatch::try_new(types::Schema{std::move(defs)}, std::move(columns));
    if (having.predicate == nullptr) return batch;
    return apply_having(std::move(batch), *having.predicate, having.bound_columns);
}

}  // namespace

types::RecordBatch apply_having(types::RecordBatch batch, const planner::PlanExpr& predicate,
                                std::span<const types::ColumnDef> bound_columns) {
    const types::Schema bound{std::vector<types::ColumnDef>(bound_columns.begin(), bound_columns.end())};
    // The predicate refers to planned input columns, while `batch` holds group and aggregate
    // columns, so it is rebound before it is evaluated. `batch` may be moved only in the last
    // step, after the rebinding and the mask have read it.
    const planner::PlanExpr rebound = filter::rebind_expr(predicate, bound, batch);
    const std::vector<std::uint8_t> mask = filter::evaluate_predicate(rebound, batch, nullptr);
    return filter::filter_batch_by_mask(std::move(batch), mask);
}

namespace {

// One row per group: its key values, then each call's accumulator finished. `accumulators_of(g)` is null
// for a group whose accumulators are missing; its row then keeps only its keys, as before.
template <class Group, class AccumulatorsOf>
types::RecordBatch ob_emit(const Having& having, std::span<const types::ColumnDef> input,
                           std::span<const planner::PlanExpr> group_exprs, std::span<const Group> groups,
                           std::span<const planner::AggregateExpr> calls, AccumulatorsOf accumulators_of) {
    std::vector<types::ColumnDef> defs = planner::output_schema(group_exprs, calls, input);
    std::vector<types::ColumnArray> columns = types::Schema::arrays_with_capacity(defs, groups.size());
    std::vector<ArgType> args;
    args.reserve(calls.size());
    // An argument type depends only on the call and the input columns, so it is worked out once
    // per call and reused for every group.
    for (const planner::AggregateExpr& c : calls) args.push_back(arg_type(c, input));
    const std::size_t k = group_exprs.size();
    for (const Group& g : groups) {
        for (std::size_t i = 0; i < g.values.size(); ++i) ob_column(columns, i).push_scalar(g.values[i]);
        const auto* accumulators = accumulators_of(g);
        if (accumulators == nullptr) continue;
        const std::size_t n = std::min(calls.size(), accumulators->size());
        // Call columns come after the `k` group columns: with two group columns, call 0 goes to
        // column 2 and call 1 to column 3.
        for (std::size_t j = 0; j < n; ++j) ob_column(columns, k + j).push_scalar((*accumulators)[j].finish(args[j]));
    }
    return ob_finish(having, std::move(defs), std::move(columns));
}

}  // namespace

types::RecordBatch emit_groups(const Having& having, std::span<const types::ColumnDef> input,
                               std::span<const planner::PlanExpr> group_exprs, std::span<const GroupEntry> groups,
                               const GroupIndex& index, std::span<const planner::AggregateExpr> calls) {
    // Row order comes from `groups`, as the hash index has no dependable order; the key serves
    // only to find the accumulators.
    return ob_emit(having, input, group_exprs, groups, calls, [&](const GroupEntry& g) {
        const auto it = index.find(g.key);
        return it == index.end() ? nullptr : &it->second;
    });
}

types::RecordBatch emit_group_refs(const Having& having, std::span<const types::ColumnDef> input,
                                   std::span<const planner::PlanExpr> group_exprs,
                                   std::span<const SpillGroupRef> groups,
                                   std::span<const planner::AggregateExpr> calls) {
    // The pointer leads into the caller's `groups`, taken by reference, so it stays valid while
    // the row is written.
    return ob_emit(having, input, group_exprs, groups, calls,
                   [](const SpillGroupRef& g) { return &g.accumulators; });
}

types::RecordBatch emit_global_row(const Having& having, std::span<const Accumulator> accumulators,
                                   std::span<const planner::AggregateExpr> calls,
                                   std::span<const types::ColumnDef> input,
                                   std::span<const std::optional<types::ScalarValue>> precomputed) {
    std::vector<types::ColumnDef> defs;
    defs.reserve(calls.size());
    for (const planner::AggregateExpr& c : calls) defs.push_back(planner::output_column(c, input));
    std::vector<types::ColumnArray> columns = types::Schema::arrays_with_capacity(defs, 1);
    const std::size_t n = std::min(calls.size(), accumulators.size());
    for (std::size_t j = 0; j < n; ++j) {
        // The size test comes first because `precomputed` is empty by default and may be shorter
        // than `calls`. With three calls and `precomputed` holding {none, 7}, call 1 outputs 7,
        // while calls 0 and 2 are finished from their accumulators.
        if (j < precomputed.size() && precomputed[j]) {
            ob_column(columns, j).push_scalar(*precomputed[j]);
        } else {
            ob_column(columns, j).push_scalar(accumulators[j].finish(arg_type(calls[j], input)));
        }
    }
    return ob_finish(having, std::move(defs), std::move(columns));
}

}  // namespace korvel::sql::execution::operators::aggregate
