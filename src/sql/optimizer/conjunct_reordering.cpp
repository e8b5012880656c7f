#include "sql/optimizer/conjunct_reordering.h"

#include <algorithm>
#include <vector>

#include "sql/optimizer/rule_util.h"
#include "sql/parser/parser.h"

namespace korvel::sql::optimizer {

namespace {

using planner::BinaryOperator;
using E = PlanExpr;
using P = LogicalPlan;

bool reorder_conjuncts_in_place(LogicalPlan& p);

const E::BinaryOp* as_and(const PlanExpr& e) {
    const auto* b = e.as_if<E::BinaryOp>();
    return b != nullptr && b->op == BinaryOperator::And && b->left && b->right ? b : nullptr;
}

void conjunct_ranks(const PlanExpr& e, std::vector<std::uint32_t>& out) {
    planner::check_walk_stack();
    if (const auto* b = as_and(e)) {
        conjunct_ranks(*b->left, out);
        conjunct_ranks(*b->right, out);
        return;
    }
    out.push_back(conjunct_rank(e));
}

// The conjuncts moved out of `e`, left operand's first, as `PlanExpr::split_conjuncts` lists them.
void take_conjuncts(PlanExpr& e, std::vector<PlanExpr>& out) {
    planner::check_walk_stack();
    if (auto* b = e.as_if<E::BinaryOp>(); b && b->op == BinaryOperator::And && b->left && b->right) {
        take_conjuncts(*b->left, out);
        take_conjuncts(*b->right, out);
        return;
    }
    out.push_back(std::move(e));
}

// Already the left-deep chain the rebuild would make.
bool is_left_deep(const PlanExpr& e) {
    for (const E::BinaryOp* b = as_and(e); b != nullptr; b = as_and(*b->left)) {
        if (as_and(*b->right)) return false;
    }
    return true;
}

bool reorder_one_filter(planner::FilterPlan& f) {
    const bool input_changed = reorder_conjuncts_in_place(*f.input);
    // The ranks are read in place, and a predicate already in order and in shape is left as it is, so
    // that no conjunct is copied.
    std::vector<std::uint32_t> ranks;
    conjunct_ranks(f.predicate, ranks);
    if (ranks.size() < 2) return input_changed;
    const bool order_changed = !std::is_sorted(ranks.begin(), ranks.end());
    if (!order_changed && ranks.size() <= parser::kMaxNesting && is_left_deep(f.predicate)) return input_changed;
    std::vector<PlanExpr> list;
    list.reserve(ranks.size());
    take_conjuncts(f.predicate, list);
    std::stable_sort(list.begin(), list.end(),
                     [](const PlanExpr& a, const PlanExpr& b) { return conjunct_rank(a) < conjunct_rank(b); });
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
