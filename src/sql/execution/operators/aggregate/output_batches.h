#pragma once
// The result batches of the hash aggregation: every group of an in-memory table in first-seen order, or
// the single row of an aggregate without GROUP BY, each through the HAVING predicate. The spill merge
// filters its batches with the same `apply_having`.

#include <optional>
#include <span>

#include "sql/execution/operators/aggregate/accumulator.h"
#include "sql/execution/operators/aggregate/group_table.h"
#include "sql/execution/operators/aggregate/spill_runs.h"
#include "sql/planner/plan.h"
#include "types/record_batch.h"

namespace korvel::sql::execution::operators::aggregate {

// The HAVING predicate and the planned input columns it was bound to; no predicate keeps every row.
// Both must outlive the call they are given to.
struct Having {
    const planner::PlanExpr* predicate = nullptr;
    std::span<const types::ColumnDef> bound_columns;
};

// Keeps the rows of `batch` for which the predicate is a non-NULL true; aggregate calls in it find their
// columns by output name.
types::RecordBatch apply_having(types::RecordBatch batch, const planner::PlanExpr& predicate,
                                std::span<const types::ColumnDef> bound_columns);

// One batch of every group in `groups` order: the group columns, then one finished column per call.
// `input` is the input column definitions (the first batch's, else the planned ones).
types::RecordBatch emit_groups(const Having& having, std::span<const types::ColumnDef> input,
                               std::span<const planner::PlanExpr> group_exprs, std::span<const GroupEntry> groups,
                               const GroupIndex& index, std::span<const planner::AggregateExpr> calls);

// The same over groups that carry their accumulators.
types::RecordBatch emit_group_refs(const Having& having, std::span<const types::ColumnDef> input,
                                   std::span<const planner::PlanExpr> group_exprs,
                                   std::span<const SpillGroupRef> groups,
                                   std::span<const planner::AggregateExpr> calls);

// The one row of an aggregate without GROUP BY; a present `precomputed[j]` replaces call j's finish.
types::RecordBatch emit_global_row(const Having& having, std::span<const Accumulator> accumulators,
                                   std::span<const planner::AggregateExpr> calls,
                                   std::span<const types::ColumnDef> input,
                                   std::span<const std::optional<types::ScalarValue>> precomputed = {});

}  // namespace korvel::sql::execution::operators::aggregate
