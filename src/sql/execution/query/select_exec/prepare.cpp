#include "sql/execution/query/select_exec/prepare.h"
#include "sql/optimizer/join_order.h"
namespace korvel::sql::execution::query::select_exec {
planner::LogicalPlan reorder_joins(planner::LogicalPlan plan, const ExecContext& ctx) { return optimizer::join_order::reorder_plan(std::move(plan), ctx); }
}
