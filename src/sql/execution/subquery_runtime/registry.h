#pragma once
// The per-query registry of correlated-subquery snapshots as the row operators' evaluator sees it: one
// call that answers a correlated subquery for every row of a batch. SELECT execution owns the registry
// and shares it with the filters and projections of its operator tree; outside SELECT there is none.
// Driven by the query's thread only.

#include <vector>

#include "sql/planner/plan.h"
#include "types/record_batch.h"
#include "types/scalar_value.h"

namespace korvel::sql::execution::subquery_runtime {

class SubqueryRegistry {
  public:
    SubqueryRegistry() = default;
    SubqueryRegistry(const SubqueryRegistry&) = delete;
    SubqueryRegistry& operator=(const SubqueryRegistry&) = delete;
    virtual ~SubqueryRegistry() = default;

    // ---- evaluation
    // One value per row of `batch`; errors are thrown as `DbError`.
    virtual std::vector<types::ScalarValue> eval_correlated(const planner::CorrelatedSubqueryPlan& subquery,
                                                            const types::RecordBatch& batch) = 0;
};

// The subquery's value for every row of the batch, from the registry. Without one, the `Sql` error
// "correlated subquery cannot be evaluated in this context (no subquery registry); correlated subqueries
// are only supported in SELECT queries".
std::vector<types::ScalarValue> eval_correlated(const planner::CorrelatedSubqueryPlan& subquery,
                                                const types::RecordBatch& batch, SubqueryRegistry* registry);

}  // namespace korvel::sql::execution::subquery_runtime
