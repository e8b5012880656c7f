/*
 * Copies row counts and sort keys into a scan that sits directly below a Limit, Sort or TopN, by
 * two recursive walks that edit the plan in place. Both go down first and look at the node itself
 * on the way back up. The scan's pushed fields are the only state the walks share: a field once
 * set is not overwritten, so a repeated walk over the same plan reports no change.
 */
#include "sql/optimizer/limit_sort_pushdown.h"

#include "base/saturating.h"
#include "sql/optimizer/rule_util.h"

namespace korvel::sql::optimizer {

namespace {

using P = LogicalPlan;
using types::DataType;

bool limit_walk(LogicalPlan& p) {
    planner::check_walk_stack();
    if (auto* l = p.as_if<P::Limit>()) {
        const bool c = limit_walk(*l->input);
        auto* s = l->input->as_if<P::Scan>();
        if (!s || s->pushed_limit || s->pushed_filter) return c;
        // The Limit above still skips the offset rows, so the scan has to supply them too: LIMIT
        // 10 OFFSET 5 pushes 15. A sum that wrapped would become a small count and lose rows.
        s->pushed_limit = base::saturating_add(l->limit, l->offset);
        return true;
    }
    if (p.is<P::Filter>() || p.is<P::Project>() || p.is<P::Aggregate>() || p.is<P::Sort>()) {
        return limit_walk(**detail::unary_input(p));
    }
    return false;
}

bool sort_walk(LogicalPlan& p) {
    planner::check_walk_stack();
    if (auto* j = p.as_if<P::Join>()) {
        const bool l = sort_walk(*j->left);
        // The right side is called first in this expression because || would skip its walk
        // whenever the left had changed.
        return sort_walk(*j->right) || l;
    }
    if (auto* j = p.as_if<P::SemiJoin>()) {
        const bool l = sort_walk(*j->left);
        return sort_walk(*j->right) || l;
    }
    auto* in = detail::unary_input(p);
    if (!in) return false;
    const bool c = sort_walk(**in);
    auto* s = (*in)->as_if<P::Scan>();
    if (!s) return c;
    if (auto* sort = p.as_if<P::Sort>()) {
        // Keys go down all or none: one computed key such as a + 1 blocks the whole list.
        if (s->pushed_filter || s->pushed_order || !all_pushable(sort->sort_keys, *s)) return c;
        s->pushed_order = sort->sort_keys;
        return true;
    }
    if (auto* l = p.as_if<P::Limit>()) {
        if (s->pushed_limit) return c;
        s->pushed_limit = base::saturating_add(l->limit, l->offset);
        return true;
    }
    if (auto* t = p.as_if<P::TopN>()) {
        // Order and count are pushed together, since a count without the order would cut off the
        // wrong rows.
        if (s->pushed_filter || s->pushed_limit || s->pushed_order || !all_pushable(t->sort_keys, *s)) return c;
        s->pushed_order = t->sort_keys;
        s->pushed_limit = base::saturating_add(t->limit, t->offset);
        return true;
    }
    return c;
}

}  // namespace

bool is_pushable_sort_key(const planner::SortKey& key, const planner::ScanPlan& scan) {
    const auto* c = key.expr.as_if<PlanExpr::Column>();
    // The bound is tested before the index is used to read the column's type.
    if (!c || c->index >= scan.schema.columns.size()) return false;
    switch (scan.schema.columns[c->index].data_type) {
        case DataType::Int8:
        case DataType::Int16:
        case DataType::Int32:
        case DataType::Int64:
        case DataType::UInt8:
        case DataType::UInt16:
        case DataType::UInt32:
        case DataType::UInt64:
        case DataType::Float32:
        case DataType::Float64:
        case DataType::Date:
        case DataType::Time:
        case DataType::Timestamp:
        case DataType::VarChar: return true;
        default: return false;
    }
}

bool all_pushable(const std::vector<planner::SortKey>& keys, const planner::ScanPlan& scan) {
    for (const auto& k : keys) {
        if (!is_pushable_sort_key(k, scan)) return false;
    }
    return true;
}

RuleResult LimitPushdown::apply(LogicalPlan plan) { return detail::run_in_place<&limit_walk>(std::move(plan)); }
RuleResult SortPushdown::apply(LogicalPlan plan) { return detail::run_in_place<&sort_walk>(std::move(plan)); }

}  // namespace korvel::sql::optimizer
