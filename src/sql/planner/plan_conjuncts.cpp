/*
 * Flattens a predicate's tree of ANDs into a list of conjuncts, left side first: `(a AND b) AND c`
 * gives a, b, c.
 */
#include "sql/planner/plan.h"

namespace korvel::sql::planner {

namespace {

void plan_conjuncts_append(const PlanExpr& e, std::vector<PlanExpr>& out) {
    check_walk_stack();
    const auto* b = e.as_if<PlanExpr::BinaryOp>();
    // An AND lacking an operand stays whole as one conjunct.
    if (b != nullptr && b->op == BinaryOperator::And && b->left && b->right) {
        plan_conjuncts_append(*b->left, out);
        plan_conjuncts_append(*b->right, out);
        return;
    }
    out.push_back(e);
}

}  // namespace

std::vector<PlanExpr> PlanExpr::split_conjuncts(const PlanExpr& predicate) {
    std::vector<PlanExpr> out;
    plan_conjuncts_append(predicate, out);
    return out;
}

}  // namespace korvel::sql::planner
