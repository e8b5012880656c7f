/*
 * Runs the rule table over a plan until it settles, and measures plans to tell when that is. Each
 * rule takes the plan by move and hands it back, and a pass counts as changed only if some rule
 * both claims a change and leaves a different size score. The score comes from two mutually
 * recursive functions, one over plan nodes and one over expressions, which meet where an
 * expression holds a subquery. It counts nodes and scan annotations, so a rewrite that only
 * rearranges a plan can leave it equal.
 */
#include "sql/optimizer/optimizer.h"

#include <array>

#include "sql/optimizer/conjunct_reordering.h"
#include "sql/optimizer/constant_folding.h"
#include "sql/optimizer/limit_sort_pushdown.h"
#include "sql/optimizer/predicate_pushdown.h"
#include "sql/optimizer/projection_pushdown.h"
#include "sql/optimizer/scan_annotations.h"
#include "sql/optimizer/semi_join.h"
#include "sql/optimizer/time_range.h"
#include "sql/optimizer/topn.h"

namespace korvel::sql::optimizer {

namespace {

using planner::LogicalPlan;

// Order is meaning: a rule's position is its number.
constexpr std::array<OptimizerRule, 16> kRules{{
    {"ConstantFolding", &ConstantFolding::apply},
    {"PredicatePushdown", &PredicatePushdown::apply},
    {"ProjectionPushdown", &ProjectionPushdown::apply},
    {"ZoneMapPushdown", &ZoneMapPushdown::apply},
    {"BloomColumnSelection", &BloomColumnSelection::apply},
    {"LimitPushdown", &LimitPushdown::apply},
    {"SortPushdown", &SortPushdown::apply},
    {"SortLimitToTopN", &SortLimitToTopN::apply},
    {"TopNPushdown", &TopNPushdown::apply},
    {"ConjunctReordering", &ConjunctReordering::apply},
    {"IndexColumnSelection", &IndexColumnSelection::apply},
    {"TimeRangePushdown", &TimeRangePushdown::apply},
    {"NoOpRule", &NoOpRule::apply},
    {"SemiJoinConversion", &SemiJoinConversion::apply},
    {"SemiJoinColumnPruning", &SemiJoinColumnPruning::apply},
    {"ExpressionRewrite", &ExpressionRewrite::apply},
}};

// Only the key expressions count; nothing else in a sort key moves the score.
std::uint64_t keys_size(const std::vector<planner::SortKey>& keys) {
    std::uint64_t n = 0;
    for (const auto& k : keys) n += expr_size(k.expr);
    return n;
}

// One for the scan itself plus something for each annotation present, so that filling in a field
// shows up as a change. Three projected columns and a pushed limit of 15 give 1 + 3 + 1 = 5. The
// limit's amount does not matter, except that a limit of 0 adds nothing.
std::uint64_t scan_size(const planner::ScanPlan& s) {
    std::uint64_t n = 1;
    if (s.projection) n += s.projection->size();
    if (s.pushed_filter) n += expr_size(*s.pushed_filter);
    n += s.zone_map_filters.size();
    if (s.pushed_limit && *s.pushed_limit != 0) n += 1;
    if (s.pushed_order) n += keys_size(*s.pushed_order);
    n += s.index_columns.size();
    if (s.time_range) n += 1;
    n += s.bloom_filter_columns.size();
    n += s.minmax_index_columns.size();
    n += s.set_index_columns.size();
    if (s.partition_filter) n += 1;
    return n;
}

}  // namespace

std::span<const OptimizerRule> default_rules() { return kRules; }

RuleResult NoOpRule::apply(LogicalPlan plan) { return RuleResult{std::move(plan), false}; }
RuleResult ExpressionRewrite::apply(LogicalPlan plan) { return RuleResult{std::move(plan), false}; }

OptimizeOutcome optimize_counted(LogicalPlan plan, std::span<const OptimizerRule> rules) {
    std::uint32_t passes = 0;
    for (;;) {
        ++passes;
        bool changed = false;
        for (const auto& rule : rules) {
            // Has to be taken before the call, which moves the plan away; `plan` is usable again
            // only after the result is assigned back.
            const std::uint64_t before = plan_size_score(plan);
            RuleResult r = rule.apply(std::move(plan));
            plan = std::move(r.plan);
            // A claim alone is not enough. Moving a Filter below a Sort keeps the same nodes and
            // therefore the same score, so it does not by itself ask for another pass. The second
            // measurement is skipped when the rule claims nothing.
            if (r.changed && plan_size_score(plan) != before) changed = true;
        }
        // The cap ends the loop even if rules keep altering each other's results. A plan that no
        // rule changes still takes one pass.
        if (!changed || passes >= kMaxPasses) break;
    }
    return OptimizeOutcome{std::move(plan), passes};
}

LogicalPlan optimize(LogicalPlan plan, std::span<const OptimizerRule> rules) {
    return optimize_counted(std::move(plan), rules).plan;
}

// Counts the nodes of the expression, including the whole plan of a scalar, EXISTS or IN subquery,
// so a rewrite inside a subquery is noticed as well. The comparison a = 1 scores 3: itself and its
// two operands.
std::uint64_t expr_size(const PlanExpr& e) {
    planner::check_walk_stack();
    using E = PlanExpr;
    std::uint64_t n = 1;
    if (const auto* s = e.as_if<E::ScalarSubquery>()) n += s->plan ? plan_size_score(*s->plan) : 0;
    if (const auto* s = e.as_if<E::ExistsSubquery>()) n += s->plan ? plan_size_score(*s->plan) : 0;
    if (const auto* s = e.as_if<E::InSubquery>()) n += s->subquery ? plan_size_score(*s->subquery) : 0;
    e.for_each_child([&n](const PlanExpr& c) { n += expr_size(c); });
    return n;
}

// For a Filter a = 1 over a bare scan the score is 1 + 3 + 1 = 5. Once the predicate is copied
// into the scan it is 1 + 3 + (1 + 3) = 8, which is how the pushdown is recognised as a real
// change.
std::uint64_t plan_size_score(const LogicalPlan& p) {
    planner::check_walk_stack();
    using P = LogicalPlan;
    // An input that is not set counts as 0.
    auto in = [](const planner::Box<LogicalPlan>& b) -> std::uint64_t { return b ? plan_size_score(*b) : 0; };
    if (const auto* s = p.as_if<P::Scan>()) return scan_size(*s);
    if (const auto* f = p.as_if<P::Filter>()) return 1 + expr_size(f->predicate) + in(f->input);
    if (const auto* pr = p.as_if<P::Project>()) {
        std::uint64_t n = 1 + in(pr->input);
        for (const auto& e : pr->expressions) n += expr_size(e);
        return n;
    }
    if (const auto* a = p.as_if<P::Aggregate>()) {
        std::uint64_t n = 1 + in(a->input);
        for (const auto& e : a->group_by) n += expr_size(e);
        // An aggregate without an argument adds nothing, not even for itself.
        for (const auto& agg : a->aggregates) n += agg.arg ? expr_size(*agg.arg) : 0;
        if (a->having) n += expr_size(*a->having);
        return n;
    }
    if (const auto* s = p.as_if<P::Sort>()) return 1 + keys_size(s->sort_keys) + in(s->input);
    if (const auto* l = p.as_if<P::Limit>()) return 1 + in(l->input);
    if (const auto* d = p.as_if<P::Distinct>()) return 1 + in(d->input);
    if (const auto* j = p.as_if<P::Join>()) return 1 + expr_size(j->condition) + in(j->left) + in(j->right);
    if (const auto* j = p.as_if<P::SemiJoin>()) return 1 + expr_size(j->condition) + in(j->left) + in(j->right);
    if (const auto* t = p.as_if<P::TopN>()) return 1 + keys_size(t->sort_keys) + in(t->input);
    if (const auto* w = p.as_if<P::Window>()) {
        std::uint64_t n = 1 + in(w->input);
        for (const auto& f : w->funcs) {
            for (const auto& e : f.partition_by) n += expr_size(e);
            n += keys_size(f.order_by);
        }
        return n;
    }
    return 1;  // Empty
}

}  // namespace korvel::sql::optimizer
