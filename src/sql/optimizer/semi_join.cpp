#include "sql/optimizer/semi_join.h"

#include <algorithm>

#include "sql/optimizer/rule_util.h"

namespace korvel::sql::optimizer {

namespace {

using planner::JoinType;
using E = PlanExpr;
using P = LogicalPlan;

// The Semi or Anti join at `p` becomes a SemiJoin node. Apart, so that its temporaries stay out of the
// walk's frame, which a chain of joins repeats.
[[gnu::noinline]] void to_semi_join(LogicalPlan& p, planner::JoinPlan& j) {
    planner::SemiJoinPlan s{std::move(j.left),        std::move(j.right),          std::move(j.condition),
                            std::move(j.left_schema), std::move(j.right_schema), j.join_type == JoinType::Anti};
    p = LogicalPlan(std::move(s));
}

// Inner semi and anti joins are converted in the same application as the outer one: the conversion
// leaves the plan's size score equal, so no further pass would be run just for them.
bool semi_convert_in_place(LogicalPlan& p) {
    planner::check_walk_stack();
    if (auto* j = p.as_if<P::Join>()) {
        const bool l = semi_convert_in_place(*j->left);
        const bool r = semi_convert_in_place(*j->right);
        if (j->join_type != JoinType::Semi && j->join_type != JoinType::Anti) return l || r;
        to_semi_join(p, *j);
        return true;
    }
    if (auto* s = p.as_if<P::SemiJoin>()) {
        const bool l = semi_convert_in_place(*s->left);
        const bool r = semi_convert_in_place(*s->right);
        return l || r;
    }
    if (auto* in = detail::unary_input(p)) return semi_convert_in_place(**in);
    return false;  // Scan, Empty
}

bool prune_scan_in_place(LogicalPlan& input, const std::vector<std::uint64_t>& needed) {
    // Without a projection the scan reads all its columns, so the needed ones always narrow it.
    auto* scan = input.as_if<P::Scan>();
    if (needed.empty() || scan == nullptr) return false;
    if (scan->projection) {
        const auto& have = *scan->projection;
        const bool all = std::all_of(needed.begin(), needed.end(), [&](std::uint64_t c) {
            return std::find(have.begin(), have.end(), c) != have.end();
        });
        if (all) return false;
    }
    std::vector<std::uint64_t> list = needed;
    std::sort(list.begin(), list.end());
    list.erase(std::unique(list.begin(), list.end()), list.end());
    scan->projection = std::move(list);
    return true;
}

bool widen_scan_in_place(LogicalPlan& input, const std::vector<std::uint64_t>& needed) {
    auto* scan = input.as_if<P::Scan>();
    if (needed.empty() || scan == nullptr || !scan->projection) return false;
    std::vector<std::uint64_t>& have = *scan->projection;
    bool grew = false;
    for (const std::uint64_t c : needed) {
        if (std::find(have.begin(), have.end(), c) == have.end()) {
            have.push_back(c);
            grew = true;
        }
    }
    if (grew) std::sort(have.begin(), have.end());
    return grew;
}

// The scans right under the SemiJoin learn the columns its condition reads.
[[gnu::noinline]] bool prune_semi_join_inputs(planner::SemiJoinPlan& s) {
    std::vector<std::uint64_t> cols;
    collect_column_indices(s.condition, cols);
    std::sort(cols.begin(), cols.end());
    cols.erase(std::unique(cols.begin(), cols.end()), cols.end());
    const std::uint64_t k = s.left_schema.size();
    std::vector<std::uint64_t> left_cols, right_cols;
    for (const std::uint64_t c : cols) {
        if (c < k) left_cols.push_back(c);
        else right_cols.push_back(c - k);
    }
    const bool lc = widen_scan_in_place(*s.left, left_cols);
    const bool rc = prune_scan_in_place(*s.right, right_cols);
    return lc || rc;
}

bool semi_prune_in_place(LogicalPlan& p) {
    planner::check_walk_stack();
    if (auto* s = p.as_if<P::SemiJoin>()) {
        const bool c = prune_semi_join_inputs(*s);
        const bool lv = semi_prune_in_place(*s->left);
        const bool rv = semi_prune_in_place(*s->right);
        return c || lv || rv;
    }
    if (auto* j = p.as_if<P::Join>()) {
        const bool l = semi_prune_in_place(*j->left);
        const bool r = semi_prune_in_place(*j->right);
        return l || r;
    }
    if (auto* in = detail::unary_input(p)) return semi_prune_in_place(**in);
    return false;
}

}  // namespace

void collect_column_indices(const PlanExpr& e, std::vector<std::uint64_t>& out) {
    planner::check_walk_stack();
    if (const auto* c = e.as_if<E::Column>()) {
        out.push_back(c->index);
        return;
    }
    // The subquery forms read no column of this plan.
    if (e.is<E::InSubquery>() || e.is<E::CorrelatedSubquery>()) return;
    e.for_each_child([&out](const PlanExpr& c) { collect_column_indices(c, out); });
}

std::pair<LogicalPlan, bool> prune_scan_projection(LogicalPlan input, const std::vector<std::uint64_t>& needed,
                                                   std::uint64_t /*column_count*/) {
    const bool changed = prune_scan_in_place(input, needed);
    return {std::move(input), changed};
}

std::pair<LogicalPlan, bool> widen_scan_projection(LogicalPlan input, const std::vector<std::uint64_t>& needed) {
    const bool changed = widen_scan_in_place(input, needed);
    return {std::move(input), changed};
}

RuleResult SemiJoinConversion::apply(LogicalPlan plan) {
    return detail::run_in_place<&semi_convert_in_place>(std::move(plan));
}

RuleResult SemiJoinColumnPruning::apply(LogicalPlan plan) {
    return detail::run_in_place<&semi_prune_in_place>(std::move(plan));
}

}  // namespace korvel::sql::optimizer
