#pragma once
// Decorrelation: correlated subqueries of WHERE conjuncts become joins over the snapshots of their tables.
// Stand-in until correlated subqueries are built: the plan comes back as it was, with no generated inputs.

#include <memory>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "sql/planner/plan.h"
#include "types/record_batch.h"

namespace korvel::sql::execution::subquery_runtime {
class SubqueryRegistry;
}  // namespace korvel::sql::execution::subquery_runtime

namespace korvel::sql::execution::decorrelate {

// A generated table name -> the batches decorrelation prepared for it.
using CorrelatedInputs = std::unordered_map<std::string, std::vector<std::shared_ptr<types::RecordBatch>>>;

struct Decorrelated {
    planner::LogicalPlan plan;
    CorrelatedInputs inputs;
};

Decorrelated decorrelate_plan(planner::LogicalPlan plan,
                              const std::shared_ptr<subquery_runtime::SubqueryRegistry>& registry);

}  // namespace korvel::sql::execution::decorrelate
