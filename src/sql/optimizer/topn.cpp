/*
 * Turns a Limit over a Sort into one TopN, then uses TopN nodes to cut rows earlier. The first
 * rule runs to_topn_walk. The second runs push_walk, which hands a TopN to topn_step to fill the
 * pushed fields of a scan or to place another TopN on a LEFT join's left input; it looks for TopN
 * nodes, so the first rule should run before it. The upper TopN still fixes the final order, count
 * and offset. Scan fields already set and an equivalent TopN already below keep a repeated run
 * from pushing again.
 */
#include "sql/optimizer/topn.h"

#include "base/saturating.h"
#include "sql/optimizer/limit_sort_pushdown.h"
#include "sql/optimizer/rule_util.h"
#include "sql/planner/expr_info.h"

namespace korvel::sql::optimizer {

namespace {

using planner::BinaryOperator;
using planner::Box;
using E = PlanExpr;
using P = LogicalPlan;

// The Limit at `p` over a Sort becomes one TopN. Apart, so that its temporaries stay out of the walk's
// frame, which a chain of joins repeats.
[[gnu::noinline]] void limit_sort_to_topn(LogicalPlan& p, planner::LimitPlan& l) {
    // The order matters: `l` lives inside `p`, so the sort, the limit and the offset are all taken
    // out before the assignment to `p` destroys the Limit.
    Box<LogicalPlan> sort_box = std::move(l.input);
    auto& sort = *sort_box->as_if<P::Sort>();
    planner::TopNPlan t{std::move(sort.sort_keys), l.limit, l.offset, std::move(sort.input)};
    p = std::move(t);
}

bool to_topn_walk(LogicalPlan& p) {
    planner::check_walk_stack();
    if (auto* l = p.as_if<P::Limit>()) {
        if (!l->input->is<P::Sort>()) return to_topn_walk(*l->input);
        limit_sort_to_topn(p, *l);
        // The search ends at the new TopN; what lies under it is not visited in this call.
        return true;
    }
    if (p.is<P::Filter>() || p.is<P::Project>() || p.is<P::Aggregate>() || p.is<P::Sort>()) {
        return to_topn_walk(**detail::unary_input(p));
    }
    if (auto* j = p.as_if<P::Join>()) {
        // Kept in a local so that the right input is walked even when the left one changed.
        const bool l = to_topn_walk(*j->left);
        return to_topn_walk(*j->right) || l;
    }
    return false;
}

bool push_walk(LogicalPlan& p);

// Puts a copy of the TopN, as one cut of limit + offset rows, over the join's left input.
[[gnu::noinline]] void cut_left_input(planner::JoinPlan& j, const planner::TopNPlan& t, std::uint64_t rows) {
    // The offset is 0 because only the upper TopN may skip rows. For limit 10 and offset 5 this
    // node keeps 15; skipping here too would lose rows the upper one needs.
    j.left = planner::box_plan(planner::TopNPlan{t.sort_keys, rows, 0, std::move(j.left)});
}

// Only the right input is walked on, not the new TopN on the left. The result is dropped because
// the callers report a change in either case.
void cut_left(planner::JoinPlan& j, const planner::TopNPlan& t, std::uint64_t rows) {
    cut_left_input(j, t, rows);
    push_walk(*j.right);
}

bool topn_step(planner::TopNPlan& t) {
    // Saturates because a wrapped sum would be a tiny row count and would cut away rows the TopN
    // still needs.
    const std::uint64_t rows = base::saturating_add(t.limit, t.offset);
    LogicalPlan& in = *t.input;
    if (auto* s = in.as_if<P::Scan>()) {
        // Order and limit go down together or not at all, and only onto a scan with none of the
        // three fields set.
        if (s->pushed_filter || s->pushed_limit || s->pushed_order || !all_pushable(t.sort_keys, *s)) return false;
        s->pushed_order = t.sort_keys;
        s->pushed_limit = rows;
        return true;
    }
    if (auto* f = in.as_if<P::Filter>()) {
        if (auto* s = f->input->as_if<P::Scan>()) {
            // Only the filter: a row budget without the order would stop the scan at rows in storage
            // order, and a correlated predicate is one a scan cannot evaluate.
            if (!can_push_topn_into_filtered_scan(t.sort_keys, f->predicate, *s) ||
                planner::contains_correlated_subquery(f->predicate)) {
                return false;
            }
            // Copied, not moved: the Filter stays above the scan and still decides which rows
            // pass.
            s->pushed_filter = f->predicate;
            return true;
        }
        if (auto* j = f->input->as_if<P::Join>(); j && can_push_topn_through_filter(t.sort_keys, f->predicate, *j, rows)) {
            cut_left(*j, t, rows);
            return true;
        }
        return push_walk(*f->input);
    }
    if (auto* j = in.as_if<P::Join>(); j && can_push_topn_into_left_join(t.sort_keys, *j, rows)) {
        cut_left(*j, t, rows);
        return true;
    }
    return push_walk(in);
}

bool push_walk(LogicalPlan& p) {
    planner::check_walk_stack();
    // A TopN has to be caught before the unary branch below, which would walk past it without
    // trying to push it.
    if (auto* t = p.as_if<P::TopN>()) return topn_step(*t);
    if (auto* j = p.as_if<P::Join>()) {
        const bool l = push_walk(*j->left);
        return push_walk(*j->right) || l;
    }
    if (auto* j = p.as_if<P::SemiJoin>()) {
        const bool l = push_walk(*j->left);
        return push_walk(*j->right) || l;
    }
    if (auto* in = detail::unary_input(p)) return push_walk(**in);
    return false;
}

// A join's output lists the left columns first. With 3 left columns, a key reading position 2
// passes and one reading position 3 belongs to the right input.
bool keys_below(const SortKeys& keys, std::uint64_t bound) {
    for (const auto& k : keys) {
        if (!columns_below(k.expr, bound)) return false;
    }
    return true;
}

bool same_keys(const SortKeys& a, const SortKeys& b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        if (a[i].desc != b[i].desc || !a[i].expr.eq(b[i].expr)) return false;
    }
    return true;
}

}  // namespace

bool can_push_topn_into_filtered_scan(const SortKeys& keys, const PlanExpr& predicate, const planner::ScanPlan& scan) {
    return !scan.pushed_filter && !scan.pushed_order && !scan.pushed_limit && has_selective_conjunct(predicate) &&
           all_pushable(keys, scan);
}

// A LEFT join keeps each left row at least once, so the first `rows` left rows by these keys
// already give enough output. An inner join could drop some of them and leave too few, and keys on
// right columns cannot be evaluated on the left input.
bool can_push_topn_into_left_join(const SortKeys& keys, const planner::JoinPlan& join, std::uint64_t rows) {
    return join.join_type == planner::JoinType::Left && !has_equivalent_topn(*join.left, keys, rows) &&
           keys_below(keys, join.left_schema.size());
}

// A filter above the join could drop rows after the cut: of 15 kept, 4 filtered out would leave
// 11. So the left input must already have applied the same predicate, which leaves the filter
// nothing to drop.
bool can_push_topn_through_filter(const SortKeys& keys, const PlanExpr& predicate, const planner::JoinPlan& join,
                                  std::uint64_t rows) {
    return can_push_topn_into_left_join(keys, join, rows) && columns_below(predicate, join.left_schema.size()) &&
           plan_has_conjunct(*join.left, predicate);
}

bool has_equivalent_topn(const LogicalPlan& plan, const SortKeys& keys, std::uint64_t rows) {
    planner::check_walk_stack();
    if (const auto* t = plan.as_if<P::TopN>()) {
        // A tighter cut counts too: with rows at 15, a TopN of 10 matches and one of 20 does not.
        // A match only withholds another cut, so it cannot lose rows.
        if (t->offset == 0 && t->limit <= rows && same_keys(t->sort_keys, keys)) return true;
        return has_equivalent_topn(*t->input, keys, rows);
    }
    if (const auto* j = plan.as_if<P::Join>()) {
        return has_equivalent_topn(*j->left, keys, rows) || has_equivalent_topn(*j->right, keys, rows);
    }
    if (const auto* j = plan.as_if<P::SemiJoin>()) {
        return has_equivalent_topn(*j->left, keys, rows) || has_equivalent_topn(*j->right, keys, rows);
    }
    if (const auto* in = detail::unary_input(plan)) return has_equivalent_topn(**in, keys, rows);
    return false;
}

bool plan_has_conjunct(const LogicalPlan& plan, const PlanExpr& conjunct) {
    planner::check_walk_stack();
    // Only a Filter every output row has passed counts: not one in a join's right input, below a
    // Project or Aggregate (other positions), nor a scan's pushed filter, which is only an early copy.
    if (const auto* f = plan.as_if<P::Filter>()) {
        return has_conjunct(f->predicate, conjunct) || plan_has_conjunct(*f->input, conjunct);
    }
    if (const auto* j = plan.as_if<P::Join>()) return plan_has_conjunct(*j->left, conjunct);
    if (plan.is<P::Sort>() || plan.is<P::Limit>() || plan.is<P::TopN>() || plan.is<P::Distinct>() ||
        plan.is<P::Window>()) {
        return plan_has_conjunct(**detail::unary_input(plan), conjunct);
    }
    return false;
}

// The conjunct is matched whole and not split: `a AND b` is found in `(a AND b) AND c`, but not in
// `a AND (b AND c)`.
bool has_conjunct(const PlanExpr& e, const PlanExpr& conjunct) {
    planner::check_walk_stack();
    if (e.eq(conjunct)) return true;
    const auto* b = e.as_if<E::BinaryOp>();
    return b && b->op == BinaryOperator::And && (has_conjunct(*b->left, conjunct) || has_conjunct(*b->right, conjunct));
}

// Judges whether pushing the filter is worthwhile, not whether it is correct. Under AND one
// qualifying side is enough, so `x = 5 AND y <> 3` passes, while an OR or an IN of 101 values does
// not.
bool has_selective_conjunct(const PlanExpr& e) {
    planner::check_walk_stack();
    if (const auto* b = e.as_if<E::BinaryOp>()) {
        switch (b->op) {
            case BinaryOperator::And: return has_selective_conjunct(*b->left) || has_selective_conjunct(*b->right);
            case BinaryOperator::Eq:
            case BinaryOperator::Lt:
            case BinaryOperator::Gt: return true;
            default: return false;
        }
    }
    if (const auto* i = e.as_if<E::In>()) return i->values.size() <= 100;
    return e.is<E::Between>();
}

// An expression without columns, such as a literal, passes. Subqueries fail outright, since the
// columns they read are not examined here.
bool columns_below(const PlanExpr& e, std::uint64_t bound) {
    planner::check_walk_stack();
    if (const auto* c = e.as_if<E::Column>()) return c->index < bound;
    if (e.is<E::ScalarSubquery>() || e.is<E::ExistsSubquery>() || e.is<E::CorrelatedSubquery>()) return false;
    return !e.any_child([bound](const PlanExpr& c) { return !columns_below(c, bound); });
}

RuleResult SortLimitToTopN::apply(LogicalPlan plan) { return detail::run_in_place<&to_topn_walk>(std::move(plan)); }
RuleResult TopNPushdown::apply(LogicalPlan plan) { return detail::run_in_place<&push_walk>(std::move(plan)); }

}  // namespace korvel::sql::optimizer
