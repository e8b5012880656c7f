#pragma once
// Decorrelation: correlated subqueries of WHERE conjuncts become joins over the snapshots their tables
// were read into, so that a subquery runs once as a set instead of once per outer row. A scalar aggregate
// subquery becomes a Left join with the subquery grouped by its correlation columns; EXISTS, NOT EXISTS
// and IN become a semi (anti) join. Whatever does not fit stays in place for the per-row runtime, so the
// step never fails a statement. The Scans of a rewritten subquery read generated tables "__corr_{id}__{key}"
// whose batches come back in `CorrelatedInputs`, shared with the snapshots.
//
//   Decorrelated d = decorrelate_plan(std::move(plan), &source);
//   // feed d.inputs to the materialised inputs, then run d.plan
//
// Runs on the statement's thread; the source is asked only for one snapshot's schemas or batch list at a
// time, never while planning, and not at all for a plan without correlated subqueries.

#include <cstdint>
#include <memory>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "sql/optimizer/decorrelate/source.h"
#include "sql/planner/plan.h"
#include "types/record_batch.h"

namespace korvel::sql::optimizer::decorrelate {

// A generated table name -> the batches decorrelation prepared for it.
using CorrelatedInputs = std::unordered_map<std::string, std::vector<std::shared_ptr<types::RecordBatch>>>;

struct Decorrelated {
    planner::LogicalPlan plan;
    CorrelatedInputs inputs;
};

// What the walk carries; the source may be null for a statement without correlated subqueries, which
// then keeps them all.
struct DecorrelateContext {
    const DecorrelationSource* source = nullptr;
    CorrelatedInputs inputs;
};

Decorrelated decorrelate_plan(planner::LogicalPlan plan, const DecorrelationSource* source);

// The walk: every Filter is rewritten after its own input; expressions outside Filter predicates are not.
planner::LogicalPlan decorrelate_node(planner::LogicalPlan plan, DecorrelateContext& context);

// One Filter: its rewritable conjuncts become joins stacked over the input in conjunct order; the others
// stay in a Filter above them. A predicate without correlated subqueries comes back as it was.
planner::LogicalPlan rewrite_correlated_filter(planner::LogicalPlan input, planner::PlanExpr predicate,
                                               DecorrelateContext& context);

// Every Scan of a planned subquery reads "__corr_{id}__{table}"; the snapshot's batches of that table, when
// it has them, are registered under the name.
planner::LogicalPlan rename_correlated_scans(planner::LogicalPlan plan, std::uint64_t id, DecorrelateContext& context);

// The generated table name of subquery `id`'s table `table`.
std::string correlated_table_name(std::uint64_t id, const std::string& table);

}  // namespace korvel::sql::optimizer::decorrelate
