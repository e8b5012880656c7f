#include "sql/execution/query/select_exec/prepare.h"

#include <algorithm>
#include <utility>
#include <vector>

#include "sql/optimizer/join_order.h"

namespace korvel::sql::execution::query::select_exec {

namespace {

using planner::LogicalPlan;
using planner::PlanExpr;
using P = LogicalPlan;
using Op = planner::BinaryOperator;

bool pr_column_and_literal(const PlanExpr& a, const PlanExpr& b) {
    return a.is<PlanExpr::Column>() && b.is<PlanExpr::Literal>();
}

// The node's single input when the filter walk descends into it.
planner::Box<LogicalPlan>* pr_walked_input(LogicalPlan& p) {
    if (auto* n = p.as_if<P::Filter>()) return &n->input;
    if (auto* n = p.as_if<P::Project>()) return &n->input;
    if (auto* n = p.as_if<P::Aggregate>()) return &n->input;
    if (auto* n = p.as_if<P::Sort>()) return &n->input;
    if (auto* n = p.as_if<P::Limit>()) return &n->input;
    if (auto* n = p.as_if<P::TopN>()) return &n->input;
    return nullptr;
}

bool pr_covered_by_scan(const planner::FilterPlan& f) {
    const auto* s = f.input->as_if<P::Scan>();
    return s != nullptr && s->pushed_filter && is_simple_predicate(*s->pushed_filter) &&
           conjuncts_covered(f.predicate, *s->pushed_filter);
}

}  // namespace

LogicalPlan reorder_joins(LogicalPlan plan, const ExecContext& ctx) {
    plan = drop_covered_filters(std::move(plan));
    return optimizer::join_order::reorder_plan(std::move(plan), ctx);
}

LogicalPlan drop_covered_filters(LogicalPlan plan) {
    // The walk follows single inputs only, so a loop serves: bottom-up, a Filter dropped lets the one above
    // it meet the scan.
    std::vector<LogicalPlan*> chain;
    for (LogicalPlan* node = &plan; node != nullptr;) {
        chain.push_back(node);
        planner::Box<LogicalPlan>* in = pr_walked_input(*node);
        node = in != nullptr ? in->get() : nullptr;
    }
    for (auto it = chain.rbegin(); it != chain.rend(); ++it) {
        auto* f = (*it)->as_if<P::Filter>();
        if (f == nullptr || !pr_covered_by_scan(*f)) continue;
        LogicalPlan scan = std::move(*f->input);
        **it = std::move(scan);
    }
    return plan;
}

bool is_simple_predicate(const PlanExpr& expr) {
    std::vector<const PlanExpr*> pending{&expr};
    while (!pending.empty()) {
        const PlanExpr& e = *pending.back();
        pending.pop_back();
        if (const auto* b = e.as_if<PlanExpr::BinaryOp>()) {
            switch (b->op) {
                case Op::And:
                    pending.push_back(b->left.get());
                    pending.push_back(b->right.get());
                    continue;
                case Op::Eq:
                case Op::Lt:
                case Op::Gt:
                case Op::Lte:
                case Op::Gte:
                    if (pr_column_and_literal(*b->left, *b->right) || pr_column_and_literal(*b->right, *b->left))
                        continue;
                    return false;
                default: return false;
            }
        }
        if (const auto* in = e.as_if<PlanExpr::In>()) {
            if (in->expr->is<PlanExpr::Column>()) continue;
            return false;
        }
        if (const auto* bt = e.as_if<PlanExpr::Between>()) {
            if (bt->expr->is<PlanExpr::Column>() && bt->low->is<PlanExpr::Literal>() &&
                bt->high->is<PlanExpr::Literal>())
                continue;
            return false;
        }
        return false;
    }
    return true;
}

bool conjuncts_covered(const PlanExpr& predicate, const PlanExpr& pushed_filter) {
    const std::vector<PlanExpr> pushed = PlanExpr::split_conjuncts(pushed_filter);
    for (const PlanExpr& c : PlanExpr::split_conjuncts(predicate)) {
        if (std::find(pushed.begin(), pushed.end(), c) == pushed.end()) return false;
    }
    return true;
}

}  // namespace korvel::sql::execution::query::select_exec
