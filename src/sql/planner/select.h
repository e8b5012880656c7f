#pragma once
// SELECT planning: a parsed SELECT becomes an unoptimised logical plan. Pure; any thread.

#include "sql/planner/context.h"
#include "sql/planner/plan.h"
#include "types/column_def.h"

namespace korvel::sql::parser {
struct Statement;
}

namespace korvel::sql::planner {

// Throws `Internal` "plan_select called with non-SELECT" for another statement kind, `Sql` errors for the
// rest.
LogicalPlan plan_select(const parser::Statement& stmt, const PlanContext& ctx);

// The first column of the SELECT's plan, an INT64 column when the plan gives none: how a scalar
// subquery's value is typed before anything runs. Fails as `plan_select` fails.
types::ColumnDef first_column(const parser::Statement& stmt, const PlanContext& ctx);

}  // namespace korvel::sql::planner
