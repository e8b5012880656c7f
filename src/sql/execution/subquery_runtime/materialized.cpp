#include "sql/execution/subquery_runtime/materialized.h"

#include "base/error.h"
#include "sql/execution/subquery_runtime/registry.h"

// Stand-in until the in-memory evaluator is built.
namespace korvel::sql::execution::subquery_runtime {

operators::OperatorPtr execute_materialized(planner::LogicalPlan, const MaterializedInputs&,
                                            std::shared_ptr<SubqueryRegistry>) {
    throw DbError::internal("the in-memory plan evaluator is not built yet");
}

}  // namespace korvel::sql::execution::subquery_runtime
