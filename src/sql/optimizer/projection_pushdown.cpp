#include "sql/optimizer/projection_pushdown.h"

#include <algorithm>

#include "sql/optimizer/rule_util.h"
#include "sql/planner/expr_info.h"

namespace korvel::sql::optimizer {

namespace {

using P = LogicalPlan;
using Cols = std::vector<std::uint64_t>;

bool narrow_ip(LogicalPlan& node, Cols list, std::uint64_t width);

// Hands each input of the join its share of `list` plus what the condition reads.
bool split_join(planner::JoinPlan& j, const Cols& list) {
    const std::uint64_t lw = j.left_schema.size();
    const std::uint64_t rw = j.right_schema.size();
    Cols refs;
    planner::collect_column_refs(j.condition, refs);
    Cols left = left_input_columns(list, lw);
    Cols right = right_input_columns(list, lw);
    for (std::uint64_t r : refs) {
        if (r < lw) left.push_back(r);
        else right.push_back(r - lw);
    }
    const bool lc = narrow_ip(*j.left, std::move(left), lw);
    const bool rc = narrow_ip(*j.right, std::move(right), rw);
    return lc || rc;
}

bool narrow_ip(LogicalPlan& node, Cols list, std::uint64_t width) {
    planner::check_walk_stack();
    std::sort(list.begin(), list.end());
    list.erase(std::unique(list.begin(), list.end()), list.end());
    if (list.empty() || list.size() >= width) return false;
    if (auto* s = node.as_if<P::Scan>()) {
        if (s->projection) return false;
        s->projection = std::move(list);
        return true;
    }
    if (auto* f = node.as_if<P::Filter>()) {
        planner::collect_column_refs(f->predicate, list);
        return narrow_ip(*f->input, std::move(list), width);
    }
    if (auto* j = node.as_if<P::Join>()) return split_join(*j, list);
    return false;
}

// True when the join's output is its left columns followed by its right ones, name for name.
bool plain_concatenation(const planner::JoinPlan& j) {
    const auto out = j.output_schema.columns();
    const auto l = j.left_schema.columns();
    const auto r = j.right_schema.columns();
    if (out.size() != l.size() + r.size()) return false;
    for (std::size_t i = 0; i < out.size(); ++i) {
        const auto& src = i < l.size() ? l[i] : r[i - l.size()];
        if (out[i].name != src.name) return false;
    }
    return true;
}

bool push_required_ip(LogicalPlan& node, Cols list) {
    planner::check_walk_stack();
    if (auto* f = node.as_if<P::Filter>()) {
        planner::collect_column_refs(f->predicate, list);
        return push_required_ip(*f->input, std::move(list));
    }
    if (auto* j = node.as_if<P::Join>()) {
        if (!plain_concatenation(*j)) return false;
        return split_join(*j, list);
    }
    return false;
}

// Under a select list, a chain of TopN, Sort and Limit over Filters over a scan: the scan reads what the
// list, the sort keys and the filters use. The sort operators are given the scan's full width back (the
// columns it does not read are NULL there), so their plan positions hold.
bool narrow_through_order_ip(LogicalPlan& node, Cols needed) {
    LogicalPlan* at = &node;
    bool ordered = false;
    for (;;) {
        if (auto* t = at->as_if<P::TopN>()) {
            for (const planner::SortKey& k : t->sort_keys) planner::collect_column_refs(k.expr, needed);
            at = t->input.get();
            ordered = true;
        } else if (auto* s = at->as_if<P::Sort>()) {
            for (const planner::SortKey& k : s->sort_keys) planner::collect_column_refs(k.expr, needed);
            at = s->input.get();
            ordered = true;
        } else if (auto* l = at->as_if<P::Limit>()) {
            at = l->input.get();
        } else {
            break;
        }
    }
    if (!ordered) return false;
    const LogicalPlan* leaf = at;
    while (const auto* f = leaf->as_if<P::Filter>()) leaf = f->input.get();
    const auto* scan = leaf->as_if<P::Scan>();
    if (scan == nullptr || scan->projection) return false;
    return narrow_ip(*at, std::move(needed), scan->schema.columns.size());
}

bool apply_ip(LogicalPlan& p) {
    planner::check_walk_stack();
    if (auto* pr = p.as_if<P::Project>()) {
        Cols needed = planner::referenced_columns(pr->expressions);
        if (auto* s = pr->input->as_if<P::Scan>()) {
            if (needed.empty()) return false;
            const bool changed = !s->projection || *s->projection != needed;
            s->projection = std::move(needed);
            return changed;
        }
        if (push_required_ip(*pr->input, needed)) return true;
        if (narrow_through_order_ip(*pr->input, std::move(needed))) return true;
        return apply_ip(*pr->input);
    }
    if (auto* a = p.as_if<P::Aggregate>()) {
        // The group keys and the aggregates' arguments are all a join below reads for it: the other
        // columns of its inputs are neither decoded nor copied into its rows.
        Cols needed = planner::referenced_columns(a->group_by);
        for (const planner::AggregateExpr& e : a->aggregates) {
            if (e.arg) planner::collect_column_refs(*e.arg, needed);
        }
        if (push_required_ip(*a->input, std::move(needed))) return true;
        return apply_ip(*a->input);
    }
    if (p.is<P::Filter>() || p.is<P::Sort>() || p.is<P::Limit>() || p.is<P::TopN>()) {
        return apply_ip(**detail::unary_input(p));
    }
    return false;
}

}  // namespace

std::vector<std::uint64_t> left_input_columns(const std::vector<std::uint64_t>& list, std::uint64_t width) {
    Cols out;
    for (std::uint64_t c : list) {
        if (c < width) out.push_back(c);
    }
    return out;
}

std::vector<std::uint64_t> right_input_columns(const std::vector<std::uint64_t>& list, std::uint64_t width) {
    Cols out;
    for (std::uint64_t c : list) {
        if (c >= width) out.push_back(c - width);
    }
    return out;
}

std::pair<LogicalPlan, bool> push_required_columns(LogicalPlan node, std::vector<std::uint64_t> required) {
    const bool changed = push_required_ip(node, std::move(required));
    return {std::move(node), changed};
}

std::pair<LogicalPlan, bool> narrow_join_input(LogicalPlan node, std::vector<std::uint64_t> required,
                                               std::uint64_t width) {
    const bool changed = narrow_ip(node, std::move(required), width);
    return {std::move(node), changed};
}

RuleResult ProjectionPushdown::apply(LogicalPlan plan) { return detail::run_in_place<&apply_ip>(std::move(plan)); }

}  // namespace korvel::sql::optimizer
