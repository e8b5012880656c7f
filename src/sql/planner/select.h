#pragma once
// SELECT planning: a parsed SELECT becomes an unoptimised logical plan. Pure; any thread.

#include "sql/planner/context.h"
#include "sql/planner/plan.h"

namespace korvel::sql::parser {
struct Statement;
}

namespace korvel::sql::planner {

// Throws `Internal` "plan_select called with non-SELECT" for another statement kind, `Sql` errors for the
// rest.
LogicalPlan plan_select(const parser::Statement& stmt, const PlanContext& ctx);

}  // namespace korvel::sql::planner
