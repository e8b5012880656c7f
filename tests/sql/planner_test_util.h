#pragma once
// Helpers of the SELECT planning tests: a compact text form of plans, and a catalog of small tables to
// plan against.

#include <string>
#include <string_view>

#include "sql/planner/context.h"
#include "sql/planner/plan.h"

namespace korvel::sql::planner::testing {

// #0 for a column, (#0 + 1), sum(#1), count(*), NULL, 'x' ...
std::string show_expr(const PlanExpr& e);
// Project(#0, #1 AS total | Filter((#0 > 1) | Scan(t))), one node per level, the input after " | ".
std::string show_plan(const LogicalPlan& p);

// t(a INT64, b INT64, c INT64, name VARCHAR), u(k INT64, z INT64), v(k INT64), w(k INT64), e.t(x INT64,
// y INT64).
TableSchemaMap planner_test_tables();

// The plan of a SELECT text over `planner_test_tables`.
LogicalPlan plan_of(std::string_view sql);
// The message of the error that planning the text throws, or "<no error>".
std::string plan_error(std::string_view sql);

}  // namespace korvel::sql::planner::testing
