#pragma once
// The in-memory plan evaluator: a plan built into an operator tree whose scans read batches already in
// memory, registered under their table names. Serves the materialised SELECT route and the correlated
// runtime, which builds one tree per parameter binding over the same shared batches.

#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include "sql/execution/operators/operator.h"
#include "sql/planner/plan.h"
#include "types/record_batch.h"

namespace korvel::sql::execution::subquery_runtime {

class SubqueryRegistry;

// Table name -> its batches, in the order a scan hands them out. Shared, never copied.
using MaterializedInputs = std::unordered_map<std::string, std::vector<std::shared_ptr<types::RecordBatch>>>;

// Consumes `plan`; the tree has produced nothing yet.
operators::OperatorPtr execute_materialized(planner::LogicalPlan plan, const MaterializedInputs& inputs,
                                            std::shared_ptr<SubqueryRegistry> registry);

}  // namespace korvel::sql::execution::subquery_runtime
