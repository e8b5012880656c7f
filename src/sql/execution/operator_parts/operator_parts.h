#pragma once
// The operator makers both plan builders share, the streaming one over storage and the in-memory
// evaluator over registered batches: what an operator receives besides its plan node. Budgets are read
// from the settings in force when the operator is made; memory is reserved from, and spills go through,
// the storage context given. The join makers build their inputs through the caller, left then right.
//
//   OperatorPtr sort = make_sort(std::move(keys), input_schema, std::move(child), storage);
//
// Plain functions of the building thread; the operators keep their own references to what they need.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include "sql/execution/base/operator.h"
#include "sql/execution/scan/top_n_cut.h"
#include "sql/planner/plan.h"
#include "storage/segment/context.h"
#include "types/record_batch.h"

namespace korvel::sql::execution::query::select_exec {

// Builds one input plan of a join into its operator.
using BuildInput = std::function<operators::OperatorPtr(planner::LogicalPlan)>;

// The operator budget in bytes of the settings in force now: no limit for 0 or a figure past 2^44 MB.
std::uint64_t operator_memory_limit();

// ---- leaves
// The columns of the scan the plan's rows come from, through Filters, Limits and sorts, when it reads only
// part of its table: its batches then hold those columns alone, in this order.
std::optional<std::vector<std::uint64_t>> narrowed_scan_columns(const planner::LogicalPlan& plan);
// `child` with every batch given `columns` by name, those it lacks all NULL.
operators::OperatorPtr reshape_to(const types::Schema& columns, operators::OperatorPtr child);
// A sort or top-N over the batches of a narrowed scan (`columns`, from `narrowed_scan_columns`): its input
// becomes those columns of `schema` and `keys` point at them. Keys that are not plain columns of the scan
// leave it sorting whole rows, its input given the full `schema` back.
void narrow_sort_input(std::vector<planner::SortKey>& keys, types::Schema& schema,
                       const std::vector<std::uint64_t>& columns, operators::OperatorPtr& child);
// The leaf of an Empty node: it ends at once.
operators::OperatorPtr empty_scan();

// ---- joins
// Each input is wrapped in an adapter to the join's own columns for that side. `build_left` overrides the
// join's choice of build side (true).
operators::OperatorPtr make_join(planner::JoinPlan join, const BuildInput& build,
                                 const storage::segment::StorageContextPtr& storage, std::optional<bool> build_left);
operators::OperatorPtr make_semi_join(planner::SemiJoinPlan join, const BuildInput& build,
                                      const storage::segment::StorageContextPtr& storage);

// ---- operators over one input, whose planned columns are `input_schema`
// The hash aggregate under `max_aggregate_groups` and the budget, `having` filtering its output.
operators::OperatorPtr make_hash_aggregate(std::vector<planner::PlanExpr> group_by,
                                           std::vector<planner::AggregateExpr> aggregates,
                                           std::optional<planner::PlanExpr> having, types::Schema input_schema,
                                           operators::OperatorPtr input,
                                           const storage::segment::StorageContextPtr& storage);
// A sort always has a byte to hold, so a budget of 0 bytes becomes 1.
operators::OperatorPtr make_sort(std::vector<planner::SortKey> keys, types::Schema input_schema,
                                 operators::OperatorPtr input, const storage::segment::StorageContextPtr& storage);
// Keeps limit + offset rows (saturating); under a limit that skips the offset when there is one. `cut`, when
// given, is the one the scan below reads (`TopNExec::share_cut`).
operators::OperatorPtr make_top_n(std::vector<planner::SortKey> keys, types::Schema input_schema,
                                  operators::OperatorPtr input, std::uint64_t limit, std::uint64_t offset,
                                  const storage::segment::StorageContextPtr& storage,
                                  std::shared_ptr<scan::TopNCut> cut = nullptr);
operators::OperatorPtr make_window(std::vector<planner::WindowFuncPlan> funcs, types::Schema input_schema,
                                   operators::OperatorPtr input, const storage::segment::StorageContextPtr& storage);
operators::OperatorPtr make_distinct(operators::OperatorPtr input, const storage::segment::StorageContextPtr& storage);

}  // namespace korvel::sql::execution::query::select_exec
