#pragma once
// The in-memory plan evaluator: a plan built into an operator tree whose scans read batches already in
// memory, registered under their table names. Serves the materialised SELECT route and the correlated
// runtime, which builds one tree per parameter binding over the same shared batches.
//
//   OperatorPtr root = execute_materialized(std::move(plan), inputs, registry, ctx.storage_context);
//   while (auto batch = root->next_batch()) ...
//
// Unlike the streaming builder it makes no physical choices of its own: no pushdown, no folded aggregate,
// no row estimates; every join builds its left input. Each operator is told its input's columns as the plan
// node below it produces them, an Empty node none. Batches are never copied at build time. Runs on the
// calling thread and only reads `inputs`; concurrent builds over one map are safe.

#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include "sql/execution/base/operator.h"
#include "sql/planner/plan.h"
#include "types/record_batch.h"

namespace korvel::storage::segment {
class StorageContext;
}  // namespace korvel::storage::segment

namespace korvel::sql::execution::subquery_runtime {

class SubqueryRegistry;

// Table name -> its batches, in the order a scan hands them out. Shared, never copied.
using MaterializedInputs = std::unordered_map<std::string, std::vector<std::shared_ptr<types::RecordBatch>>>;

// `batches` as shared batches, in order: the form the inputs hold.
std::vector<std::shared_ptr<types::RecordBatch>> into_shared_batches(std::vector<types::RecordBatch> batches);

// Consumes `plan`; the tree has produced nothing yet and keeps its own references to the batches. A table
// without registered batches is an empty input. `registry`, when given, answers the correlated subqueries
// of filters and projections. Sorts, joins, aggregates, windows, top-N and DISTINCT reserve their memory
// from `storage`'s pool and spill through it; it must outlive the tree. Errors of the query arise only
// while the tree is pulled, as `DbError`.
operators::OperatorPtr execute_materialized(planner::LogicalPlan plan, const MaterializedInputs& inputs,
                                            std::shared_ptr<SubqueryRegistry> registry,
                                            std::shared_ptr<const storage::segment::StorageContext> storage);

// A scan over batches already in memory: new references to those registered under the scan's table name
// (matched byte for byte; none when absent), handed out in order, each reduced to the scan's projection
// and labelled with its schema. Its other pushdowns are not applied: the batches are read as registered.
operators::OperatorPtr loaded_scan(const planner::ScanPlan& scan, const MaterializedInputs& inputs);
// The columns an operator over `plan` is told its input has: the node's output, except that an Empty node
// has none, and the nodes that pass their input's rows on (Filter, Sort, Limit, TopN, Distinct, Window) take
// their input's columns by this same rule.
types::Schema materialized_input_columns(const planner::LogicalPlan& plan);

}  // namespace korvel::sql::execution::subquery_runtime
