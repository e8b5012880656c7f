#include "sql/optimizer/conjunct_reordering.h"

#include <algorithm>
#include <vector>

#include "sql/optimizer/rule_util.h"

namespace korvel::sql::optimizer {

namespace {

using planner::BinaryOperator;
using E = PlanExpr;
using P = LogicalPlan;

bool reorder_conjuncts_in_place(LogicalPlan& p);

bool reorder_one_filter(planner::FilterPlan& f) {
    const bool input_changed = reorder_conjuncts_in_place(*f.input);
    std::vector<PlanExpr> list = PlanExpr::split_conjuncts(f.predicate);
    if (list.size() < 2) return input_changed;
    const std::vector<PlanExpr> before = list;
    std::stable_sort(list.begin(), list.end(),
                     [](const PlanExpr& a, const PlanExpr& b) { return conjunct_rank(a) < conjunct_rank(b); });
    bool order_changed = false;
    for (std::size_t i = 0; i < list.size(); ++i) {
        if (!list[i].eq(before[i])) {
            order_changed = true;
            break;
        }
    }
    // Always rebuilt left-deep, so a bushy AND tree in the same order changes shape without a report; a
    // list too long for a chain comes back balanced.
    f.predicate = std::move(*planner::conjoin_conjuncts(std::move(list)));
    return input_changed || order_changed;
}

bool reorder_conjuncts_in_place(LogicalPlan& p) {
    planner::check_walk_stack();
    if (auto* f = p.as_if<P::Filter>()) return reorder_one_filter(*f);
    if (auto* j = p.as_if<P::Join>()) {
        const bool l = reorder_conjuncts_in_place(*j->left);
        const bool r = reorder_conjuncts_in_place(*j->right);
        return l || r;
    }
    if (p.is<P::Project>() || p.is<P::Aggregate>() || p.is<P::Sort>() || p.is<P::Limit>()) {
        return reorder_conjuncts_in_place(**detail::unary_input(p));
    }
    return false;  // Scan, SemiJoin, TopN, Distinct, Window, Empty: not visited
}

}  // namespace

std::uint32_t conjunct_rank(const PlanExpr& c) {
    if (const auto* b = c.as_if<E::BinaryOp>()) {
        switch (b->op) {
            case BinaryOperator::Eq: return 10;
            case BinaryOperator::Lt:
            case BinaryOperator::Gt:
            case BinaryOperator::Lte:
            case BinaryOperator::Gte: return 33;
            default: return 50;  // Neq and every other operator, IN written as an operator included
        }
    }
    if (c.is<E::In>()) return 10;
    if (c.is<E::Between>()) return 33;
    if (c.is<E::IsNull>() || c.is<E::IsNotNull>() || c.is<E::Like>()) return 50;
    if (c.is<E::Not>()) return 60;
    return 100;
}

RuleResult ConjunctReordering::apply(LogicalPlan plan) {
    return detail::run_in_place<&reorder_conjuncts_in_place>(std::move(plan));
}

}  // namespace korvel::sql::optimizer
