/*
 * Moves the caller's plan into the result and pairs it with an empty input map; the registry is
 * not consulted.
 */
#include "sql/execution/decorrelate/decorrelate.h"

#include "sql/execution/subquery_runtime/registry.h"

namespace korvel::sql::execution::decorrelate {

Decorrelated decorrelate_plan(planner::LogicalPlan plan,
                              const std::shared_ptr<subquery_runtime::SubqueryRegistry>& registry) {
    (void)registry;
    return Decorrelated{std::move(plan), {}};
}

}  // namespace korvel::sql::execution::decorrelate
