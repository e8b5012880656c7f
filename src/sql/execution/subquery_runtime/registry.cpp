#include "sql/execution/subquery_runtime/registry.h"

#include "base/error.h"

namespace korvel::sql::execution::subquery_runtime {

std::vector<types::ScalarValue> eval_correlated(const planner::CorrelatedSubqueryPlan& subquery,
                                                const types::RecordBatch& batch, SubqueryRegistry* registry) {
    if (registry == nullptr) {
        throw common::DbError::sql(
            "correlated subquery cannot be evaluated in this context (no subquery registry); correlated "
            "subqueries are only supported in SELECT queries");
    }
    return registry->eval_correlated(subquery, batch);
}

}  // namespace korvel::sql::execution::subquery_runtime
