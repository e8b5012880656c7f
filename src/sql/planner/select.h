#pragma once
// SELECT planning: a parsed SELECT becomes an unoptimised logical plan. Pure; any thread.

#include "sql/planner/context.h"
#include "sql/planner/plan.h"
#include "types/data_type.h"

namespace korvel::sql::parser {
struct Statement;
}

namespace korvel::sql::planner {

// Throws `Internal` "plan_select called with non-SELECT" for another statement kind, `Sql` errors for the
// rest.
LogicalPlan plan_select(const parser::Statement& stmt, const PlanContext& ctx);

// The type of the first column of the SELECT's plan, INT64 when the plan gives none: how a scalar
// subquery's value is typed before anything runs. Fails as `plan_select` fails.
types::DataType first_column_type(const parser::Statement& stmt, const PlanContext& ctx);

}  // namespace korvel::sql::planner
