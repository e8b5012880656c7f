/*
 * Turns a logical plan into a tree of pull operators whose scans read shared batches from memory.
 * One visitor consumes the plan from the root down, building a node's inputs and then the node's
 * own operator, while a second visitor only reads a subtree to work out which columns it hands up.
 * The two are interleaved: a node's column question is asked while its input is still whole, since
 * building moves that input away. Both recursions check the stack depth on entry.
 */
#include "sql/execution/subquery_runtime/materialized.h"

#include <utility>

#include "base/error.h"
#include "sql/execution/base/subquery_registry.h"
#include "sql/execution/operator_parts/operator_parts.h"
#include "sql/execution/operators/filter.h"
#include "sql/execution/operators/limit.h"
#include "sql/execution/operators/project.h"
#include "sql/execution/operators/scan.h"
#include "sql/execution/operators/window/output_column.h"
#include "storage/segment/context.h"

namespace korvel::sql::execution::subquery_runtime {

// Each batch is moved into a shared pointer of its own, so several scans can later hold the same
// batch by copying pointers alone. Order is kept, and an empty list gives an empty list.
std::vector<std::shared_ptr<types::RecordBatch>> into_shared_batches(std::vector<types::RecordBatch> batches) {
    std::vector<std::shared_ptr<types::RecordBatch>> out;
    out.reserve(batches.size());
    for (types::RecordBatch& b : batches) out.push_back(std::make_shared<types::RecordBatch>(std::move(b)));
    return out;
}

using operators::OperatorPtr;
using planner::LogicalPlan;
using storage::segment::StorageContextPtr;
namespace ops = operators;
namespace parts = query::select_exec;

// Copies the list of pointers out of the map rather than moving it, so the same table can be
// scanned again by this plan or by a later build. A table name that is not in the map leaves the
// list empty, which makes a scan without rows instead of an error.
OperatorPtr loaded_scan(const planner::ScanPlan& scan, const MaterializedInputs& inputs) {
    std::vector<ops::ScanExec::QueuedBatch> batches;
    if (const auto it = inputs.find(scan.table_name); it != inputs.end()) batches = it->second;
    ops::ScanExec loaded = ops::ScanExec::preloaded(std::move(batches));
    if (scan.projection) {
        loaded = std::move(loaded).with_output_positions(*scan.projection);
    } else {
        // The route may have loaded fewer columns than this scan reads (what the whole plan uses): the
        // positions then find them by name, and the rest read as NULL, never a batch narrower than planned.
        std::vector<std::uint64_t> all(scan.schema.columns.size());
        // Position i stands for the scan's own column i: a schema of three columns asks for 0, 1,
        // 2.
        for (std::size_t i = 0; i < all.size(); ++i) all[i] = i;
        loaded = std::move(loaded).with_output_positions(std::move(all));
    }
    // The schema's columns are attached last, after either branch has chosen the positions.
    return std::make_unique<ops::ScanExec>(std::move(loaded).with_output_columns(scan.schema.columns));
}

namespace {

// Project and Aggregate ask the plan itself for its schema, so `plan` has to be the very node
// being visited. Nodes that pass rows on recurse into their input: a Limit over a Filter over a
// scan of (a, b) answers (a, b).
struct MeColumns {
    const LogicalPlan& plan;

    types::Schema operator()(const planner::ScanPlan& s) const { return s.schema; }
    types::Schema operator()(const planner::ProjectPlan&) const { return plan.output_schema(); }
    types::Schema operator()(const planner::AggregatePlan&) const { return plan.output_schema(); }
    types::Schema operator()(const planner::JoinPlan& j) const { return j.output_schema.to_schema(); }
    // A semi-join hands up its left side's columns alone; the right side adds none.
    types::Schema operator()(const planner::SemiJoinPlan& s) const { return s.left_schema.to_schema(); }
    types::Schema operator()(const planner::EmptyPlan&) const { return {}; }
    types::Schema operator()(const planner::FilterPlan& f) const { return materialized_input_columns(*f.input); }
    types::Schema operator()(const planner::SortPlan& s) const { return materialized_input_columns(*s.input); }
    types::Schema operator()(const planner::LimitPlan& l) const { return materialized_input_columns(*l.input); }
    types::Schema operator()(const planner::TopNPlan& t) const { return materialized_input_columns(*t.input); }
    types::Schema operator()(const planner::DistinctPlan& d) const { return materialized_input_columns(*d.input); }
    types::Schema operator()(const planner::WindowPlan& w) const {
        types::Schema out = materialized_input_columns(*w.input);
        // Kept apart from `out`, which grows in the loop, so each function's column is derived
        // from the input columns and not from the results of functions before it. Three input
        // columns and two functions give five columns, the last two in function order.
        const types::Schema input = out;
        for (const planner::WindowFuncPlan& f : w.funcs) out.columns.push_back(planner::output_column(f, input));
        return out;
    }
};

// One node per call, its inputs first (left before right); what no operator takes is released with the
// plan. The columns an operator is told are read before its input's plan is consumed.
struct MeBuild {
    // These are references to the parameters of `execute_materialized`, so a builder may not
    // outlive that call.
    const MaterializedInputs& inputs;
    const std::shared_ptr<SubqueryRegistry>& registry;
    const StorageContextPtr& storage_context;

    // Taking the plan by value lets the overloads below move expressions and child plans out of
    // the node they visit. Once this returns, the node is gone and only what was moved into an
    // operator remains.
    OperatorPtr build(LogicalPlan plan) const {
        planner::check_walk_stack();
        return plan.visit(*this);
    }

    // Asked for only by the operators that need it, so a tree of scans, filters, projections and
    // limits can be built with a null context. Anything else fails here, while building, rather
    // than at the first pull.
    const StorageContextPtr& storage() const {
        if (!storage_context) throw InternalFault("an in-memory operator tree built without a storage context");
        return storage_context;
    }
    // The callback captures this builder by pointer, so it has to be used before the build returns
    // and must not be stored in an operator.
    parts::BuildInput input_builder() const {
        return [this](LogicalPlan plan) { return build(std::move(plan)); };
    }

    OperatorPtr operator()(planner::ScanPlan& s) const { return loaded_scan(s, inputs); }
    OperatorPtr operator()(planner::EmptyPlan&) const { return parts::empty_scan(); }
    OperatorPtr operator()(planner::FilterPlan& f) const {
        types::Schema columns = materialized_input_columns(*f.input);
        OperatorPtr child = build(std::move(*f.input));
        return std::make_unique<ops::FilterExec>(std::move(columns), std::move(f.predicate), std::move(child), registry);
    }
    OperatorPtr operator()(planner::ProjectPlan& p) const {
        types::Schema columns = materialized_input_columns(*p.input);
        OperatorPtr child = build(std::move(*p.input));
        return std::make_unique<ops::ProjectExec>(std::move(p.expressions), std::move(p.aliases), std::move(columns),
                                                  std::move(child), registry);
    }
    // Arguments stay as planned: no projection computes them below the aggregate.
    OperatorPtr operator()(planner::AggregatePlan& a) const {
        types::Schema columns = materialized_input_columns(*a.input);
        OperatorPtr child = build(std::move(*a.input));
        return parts::make_hash_aggregate(std::move(a.group_by), std::move(a.aggregates), std::move(a.having),
                                          std::move(columns), std::move(child), storage());
    }
    OperatorPtr operator()(planner::SortPlan& s) const {
        types::Schema columns = materialized_input_columns(*s.input);
        // Has to be worked out before the next line, which moves the input plan away.
        const auto narrowed = parts::narrowed_scan_columns(*s.input);
        OperatorPtr child = build(std::move(*s.input));
        // The keys, columns and child are adjusted together and before the sort takes them, so
        // that all three describe the same input. Without a narrowed scan they stay as they were
        // read.
        if (narrowed) parts::narrow_sort_input(s.sort_keys, columns, *narrowed, child);
        return parts::make_sort(std::move(s.sort_keys), std::move(columns), std::move(child), storage());
    }
    OperatorPtr operator()(planner::LimitPlan& l) const {
        return std::make_unique<ops::LimitExec>(build(std::move(*l.input)), l.limit, l.offset);
    }
    OperatorPtr operator()(planner::TopNPlan& t) const {
        types::Schema columns = materialized_input_columns(*t.input);
        // Same sequence as for a Sort: inspect the input plan, build it, then adjust keys, columns
        // and child before they are moved on.
        const auto narrowed = parts::narrowed_scan_columns(*t.input);
        OperatorPtr child = build(std::move(*t.input));
        if (narrowed) parts::narrow_sort_input(t.sort_keys, columns, *narrowed, child);
        return parts::make_top_n(std::move(t.sort_keys), std::move(columns), std::move(child), t.limit, t.offset,
                                 storage());
    }
    OperatorPtr operator()(planner::DistinctPlan& d) const {
        return parts::make_distinct(build(std::move(*d.input)), storage());
    }
    // The operator adds its own result columns to the input's it is told.
    OperatorPtr operator()(planner::WindowPlan& w) const {
        types::Schema columns = materialized_input_columns(*w.input);
        OperatorPtr child = build(std::move(*w.input));
        return parts::make_window(std::move(w.funcs), std::move(columns), std::move(child), storage());
    }
    // No estimates here: the join builds its left input, whatever the join type.
    OperatorPtr operator()(planner::JoinPlan& j) const {
        // The node is handed over with its inputs unbuilt, along with the callback that turns a
        // child plan into an operator.
        return parts::make_join(std::move(j), input_builder(), storage(), std::nullopt);
    }
    OperatorPtr operator()(planner::SemiJoinPlan& s) const {
        return parts::make_semi_join(std::move(s), input_builder(), storage());
    }
};

}  // namespace

// Each operator that needs columns asks afresh, so a chain of nodes that pass rows on is walked
// again from every such operator above it. The depth check is needed because that walk recurses
// once per node.
types::Schema materialized_input_columns(const LogicalPlan& plan) {
    planner::check_walk_stack();
    return plan.visit(MeColumns{plan});
}

OperatorPtr execute_materialized(LogicalPlan plan, const MaterializedInputs& inputs,
                                 std::shared_ptr<SubqueryRegistry> registry, StorageContextPtr storage) {
    return MeBuild{inputs, registry, storage}.build(std::move(plan));
}

}  // namespace korvel::sql::execution::subquery_runtime
