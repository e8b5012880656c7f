// Kept apart from the converter: it is the one place expression planning calls back into SELECT planning.
#include "sql/planner/expr.h"
#include "sql/planner/select.h"

namespace korvel::sql::planner {

PlanExpr plan_select_expr(const parser::Expr& e, const types::Schema& input, const FromBindings& bindings,
                          const PlanContext& ctx) {
    return detail::plan_select_expr_with(e, input, bindings, ctx, &plan_select);
}

}  // namespace korvel::sql::planner
