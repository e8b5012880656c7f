/*
 * Walks a plan and, where a Filter sits directly on a scan, turns the predicate into hints stored
 * on that scan. The three rules share one plan walk and one visitor for conjuncts; they differ in
 * the annotate function passed as a template argument. Each annotate function collects into a
 * fresh list, then replaces the scan's field instead of appending to it. Applying a rule again to
 * an unchanged plan therefore reports no change.
 */
#include "sql/optimizer/scan_annotations.h"

#include <algorithm>

#include "sql/optimizer/rule_util.h"
#include "sql/planner/decimal_scale.h"

namespace korvel::sql::optimizer {

namespace {

using planner::BinaryOperator;
using E = PlanExpr;
using P = LogicalPlan;

// Visits the AND-conjuncts that compare a schema column (on the left) with something.
template <class Fn>
void each_column_comparison(const PlanExpr& e, const types::Schema& schema, Fn&& fn) {
    planner::check_walk_stack();
    const auto* b = e.as_if<E::BinaryOp>();
    if (!b) return;
    // Both sides of an AND must hold for a row to pass, so a hint from one side alone is valid. An
    // OR is not descended into: under a = 1 OR b = 2, a row with a = 5 can still pass.
    if (b->op == BinaryOperator::And) {
        each_column_comparison(*b->left, schema, fn);
        each_column_comparison(*b->right, schema, fn);
        return;
    }
    const auto* c = b->left->as_if<E::Column>();
    // Callbacks may index schema.columns with this column again without a check of their own, as
    // the zone-map one does. A comparison with the column on the right, such as 5 = a, is skipped.
    if (!c || c->index >= schema.columns.size()) return;
    fn(*b, schema.columns[c->index].name);
}

// The walk of the three rules: through Filter, Project, Aggregate, Sort and Limit; a Filter directly on a
// scan annotates it.
template <bool (*Annotate)(const PlanExpr&, planner::ScanPlan&)>
bool annotate_walk(LogicalPlan& p) {
    planner::check_walk_stack();
    if (auto* f = p.as_if<P::Filter>()) {
        const bool c = annotate_walk<Annotate>(*f->input);
        // With two Filters stacked over a scan, only the lower one's predicate is used.
        if (auto* s = f->input->as_if<P::Scan>()) return Annotate(f->predicate, *s) || c;
        return c;
    }
    if (p.is<P::Project>() || p.is<P::Aggregate>() || p.is<P::Sort>() || p.is<P::Limit>()) {
        return annotate_walk<Annotate>(**detail::unary_input(p));
    }
    return false;
}

bool zone_maps(const PlanExpr& pred, planner::ScanPlan& s) {
    std::vector<planner::ZoneMapFilter> found;
    zone_map_filters_from_predicate(pred, s.schema, found);
    if (found.empty()) return false;
    // Must be computed before the move below, which replaces the old list and gives up the new
    // one.
    const bool grew = found.size() > s.zone_map_filters.size();
    s.zone_map_filters = std::move(found);
    return grew;
}

bool replace_names(std::vector<std::string> found, std::vector<std::string>& field) {
    // Sorting and removing repeats gives one fixed form, so the order-sensitive comparison with
    // the field works: names b, a, b become a, b and match an earlier a, b.
    std::sort(found.begin(), found.end());
    found.erase(std::unique(found.begin(), found.end()), found.end());
    if (found.empty() || found == field) return false;
    field = std::move(found);
    return true;
}

bool bloom(const PlanExpr& pred, planner::ScanPlan& s) {
    std::vector<std::string> found;
    bloom_candidate_columns(pred, s.schema, found);
    return replace_names(std::move(found), s.bloom_filter_columns);
}

bool index(const PlanExpr& pred, planner::ScanPlan& s) {
    std::vector<std::string> found;
    index_candidate_columns(pred, s.schema, found);
    return replace_names(std::move(found), s.index_columns);
}

}  // namespace

void zone_map_filters_from_predicate(const PlanExpr& predicate, const types::Schema& schema,
                                     std::vector<planner::ZoneMapFilter>& out) {
    each_column_comparison(predicate, schema, [&](const E::BinaryOp& b, const std::string& name) {
        if (b.op != BinaryOperator::Eq) return;
        const auto* l = b.right->as_if<E::Literal>();
        // A DECIMAL literal with a scale of its own bounds the stored integers only at that scale.
        if (l == nullptr || !planner::literal_reads_at(*l, schema.columns[b.left->as_if<E::Column>()->index])) return;
        // The one literal fills both value slots, so a = 5 yields a, 5, 5.
        out.push_back({name, l->value, l->value});
    });
}

void bloom_candidate_columns(const PlanExpr& predicate, const types::Schema& schema, std::vector<std::string>& out) {
    // The right side is not examined, so a = b lists a as well. Repeats are left for replace_names
    // to drop.
    each_column_comparison(predicate, schema, [&](const E::BinaryOp& b, const std::string& name) {
        if (b.op == BinaryOperator::Eq) out.push_back(name);
    });
}

void index_candidate_columns(const PlanExpr& predicate, const types::Schema& schema, std::vector<std::string>& out) {
    each_column_comparison(predicate, schema, [&](const E::BinaryOp& b, const std::string& name) {
        switch (b.op) {
            case BinaryOperator::Eq:
            case BinaryOperator::Lt:
            case BinaryOperator::Gt:
            case BinaryOperator::Lte:
            case BinaryOperator::Gte: out.push_back(name); break;
            default: break;
        }
    });
}

RuleResult ZoneMapPushdown::apply(LogicalPlan plan) {
    return detail::run_in_place<&annotate_walk<&zone_maps>>(std::move(plan));
}
RuleResult BloomColumnSelection::apply(LogicalPlan plan) {
    return detail::run_in_place<&annotate_walk<&bloom>>(std::move(plan));
}
RuleResult IndexColumnSelection::apply(LogicalPlan plan) {
    return detail::run_in_place<&annotate_walk<&index>>(std::move(plan));
}

}  // namespace korvel::sql::optimizer
