#pragma once
// TEMP local stub
#include "sql/execution/query/select_exec/exec_context.h"
#include "sql/planner/plan.h"
namespace korvel::sql::execution::query::select_exec {
planner::LogicalPlan reorder_joins(planner::LogicalPlan plan, const ExecContext& ctx);
}
