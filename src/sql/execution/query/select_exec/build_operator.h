#pragma once
// The physical operator tree of a prepared plan: one operator per plan node, children built before their
// parents, with the builder's own choices made on the way: memory budgets, row-limit hints, orders, top-N
// bounds and single-column DISTINCT pushed into scans, the build side of inner joins, computed aggregate
// arguments, and a folded aggregate where segment metadata may answer. With a profile every operator is
// registered before its children and wrapped so that its time and output are recorded.
//
//   OperatorPtr root = build_operator(std::move(plan), ctx, std::nullopt, nullptr, nullptr, nullptr, 0);
//
// Runs on the query's thread; the operators keep their own references to what they need.

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "sql/execution/base/operator.h"
#include "sql/execution/query/select_exec/exec_context.h"
#include "sql/execution/subquery_runtime/materialized.h"
#include "sql/planner/plan.h"
#include "types/record_batch.h"

namespace korvel::common {
class QueryProfile;
}  // namespace korvel::common

namespace korvel::sql::execution::query::select_exec {

// Table name as the plan names it -> the batches the materialised route loaded for it.
using MaterializedInputs = subquery_runtime::MaterializedInputs;

// What loading one materialised table cost; copied into its scan's profile.
struct InputLoadStat {
    std::uint64_t bytes = 0;
    std::chrono::nanoseconds elapsed{0};
};
using InputLoadStats = std::unordered_map<std::string, InputLoadStat>;

// Consumes `plan`. Fails only with `Internal` "missing table ref for '{}'", "missing schema for '{}'" or
// "missing metadata for '{}'" (the scan's table name) when the context does not match the plan.
operators::OperatorPtr build_operator(planner::LogicalPlan plan, const ExecContext& ctx,
                                      std::optional<std::uint64_t> row_limit_hint,
                                      const MaterializedInputs* materialized_inputs,
                                      const InputLoadStats* input_load_stats,
                                      const std::shared_ptr<common::QueryProfile>& profile, std::uint64_t depth);

// Plan preparation, then the tree, without hints, inputs or profile.
operators::OperatorPtr build_pipeline(planner::LogicalPlan plan, const ExecContext& ctx);

// ---- the rewrites the builder makes below a node

// The order reaches a Scan only through Filter, Project and Limit nodes, and through a Project only where
// each key is an output that is a plain input column; only keys that are the scan's columns are pushed. A
// Scan with an order keeps it.
planner::LogicalPlan push_sort_order(planner::LogicalPlan plan, const std::vector<planner::SortKey>& keys);
// The order replaces the Scan's, and its limit becomes at most k (plus the offset of each Limit passed);
// through Project and Limit nodes only, by the same key rule.
planner::LogicalPlan push_top_n(planner::LogicalPlan plan, const std::vector<planner::SortKey>& keys,
                                std::uint64_t k);
// A Scan without a projection reads only `positions`; through a Filter.
planner::LogicalPlan push_scan_projection(planner::LogicalPlan plan, const std::vector<std::uint64_t>& positions);
// The metadata answer of an aggregate straight over a scan, when its shape allows one; never fails.
std::optional<operators::OperatorPtr> try_folded_aggregate(const planner::AggregatePlan& aggregate,
                                                           const ExecContext& ctx);

// The name an operator is registered under in a profile.
std::string profile_name(const planner::LogicalPlan& plan);

}  // namespace korvel::sql::execution::query::select_exec
