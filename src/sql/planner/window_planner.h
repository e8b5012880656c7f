#pragma once
// One window call of the select list as a `WindowFuncPlan`: its arguments and keys planned over the
// SELECT's input, and the name of the column it adds. Pure; any thread.

#include <string>

#include "sql/parser/expr.h"
#include "sql/planner/context.h"
#include "sql/planner/plan.h"
#include "types/record_batch.h"

namespace korvel::sql::planner {

// Fails with "unsupported window aggregate function '{}'", "window aggregate '{}' takes at most one
// argument" or an error of planning an argument or key.
WindowFuncPlan plan_window_function(const parser::Expr::WindowFunction& call, const types::Schema& input,
                                    const FromBindings& bindings, const PlanContext& ctx);

// "ROW_NUMBER() OVER (PARTITION BY a ORDER BY b)": arguments of LEAD and LAG, directions and the frame
// are not shown.
std::string window_output_name(const parser::Expr::WindowFunction& call);

}  // namespace korvel::sql::planner
