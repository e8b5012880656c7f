/*
 * Moves or copies filter conjuncts as near to the scans as the join types allow, editing the plan
 * in place. apply_ip walks the tree and hands Filters to push_into and joins to on_pushdown; these
 * attach Filters to the join inputs and then walk those inputs, so a conjunct can sink through
 * several levels in one pass. Column references are positions in the node's input, left columns
 * before right ones, so whatever enters a right input is renumbered first. Filters over scans and
 * joins keep their conjuncts, which is why each push compares against what is already below.
 */
#include "sql/optimizer/predicate_pushdown.h"

#include "sql/optimizer/rule_util.h"
#include "sql/planner/expr_info.h"

namespace korvel::sql::optimizer {

namespace predicate_pushdown {

namespace {

using planner::BinaryOperator;
using planner::Box;
using planner::JoinType;
using E = PlanExpr;
using P = LogicalPlan;

// Join types for which a left-only ON conjunct may go left and a right-only WHERE conjunct may go
// right. Left and Full are missing because they output unmatched left rows: an ON test applied to
// the left input would drop such rows, and a WHERE test applied to the right input would turn
// matched rows into unmatched ones.
bool in_s1(JoinType t) {
    return t == JoinType::Inner || t == JoinType::Right || t == JoinType::Cross || t == JoinType::Semi ||
           t == JoinType::Anti;
}
// The mirror case, for right-only ON conjuncts and left-only WHERE conjuncts: Right and Full
// output unmatched right rows.
bool in_s2(JoinType t) { return t != JoinType::Right && t != JoinType::Full; }

// Visiting left before right keeps the written order: (a AND b) AND c gives a, b, c.
void split_into(PlanExpr e, std::vector<PlanExpr>& out) {
    planner::check_walk_stack();
    if (auto* b = e.as_if<E::BinaryOp>(); b && b->op == BinaryOperator::And) {
        split_into(std::move(*b->left), out);
        split_into(std::move(*b->right), out);
        return;
    }
    out.push_back(std::move(e));
}

// Same order as split_into, but the results point into `e` and are valid only while it is neither
// moved nor changed.
void refs_into(const PlanExpr& e, std::vector<const PlanExpr*>& out) {
    planner::check_walk_stack();
    if (const auto* b = e.as_if<E::BinaryOp>(); b && b->op == BinaryOperator::And) {
        refs_into(*b->left, out);
        refs_into(*b->right, out);
        return;
    }
    out.push_back(&e);
}

bool apply_ip(LogicalPlan& p);

// False for a column below `offset`, an aggregate or a subquery, which cannot move with the columns.
bool shift_in_place(PlanExpr& e, std::uint64_t offset) {
    planner::check_walk_stack();
    if (auto* c = e.as_if<E::Column>()) {
        if (c->index < offset) return false;
        c->index -= offset;
        return true;
    }
    if (e.is<E::Aggregate>() || e.is<E::ScalarSubquery>() || e.is<E::ExistsSubquery>() || e.is<E::InSubquery>() ||
        e.is<E::CorrelatedSubquery>()) {
        return false;
    }
    // Stops at the first child that fails, by which time earlier children may already be shifted.
    // Callers must drop the expression on false.
    return !e.any_child([offset](PlanExpr& c) { return !shift_in_place(c, offset); });
}

// Puts a Filter of `list` over `slot`, leaving out what the Filter directly below already holds.
[[gnu::noinline]] void wrap_ip(Box<LogicalPlan>& slot, std::vector<PlanExpr> list) {
    // WHERE conjuncts are copied down again on every pass, because the Filter above keeps them.
    // Without this comparison each pass would add another copy.
    if (const auto* below = slot->as_if<P::Filter>()) list = retain_new_conjuncts(std::move(list), below->predicate);
    auto pred = conjoin(std::move(list));
    if (!pred) return;
    // The old plan becomes the new Filter's input before the slot is overwritten, so nothing is
    // lost.
    slot = planner::box_plan(planner::FilterPlan{std::move(*pred), std::move(slot)});
}

// A Filter over a scan: its conjuncts, less correlated ones and those already pushed, join the scan's
// pushed filter.
[[gnu::noinline]] bool into_scan(planner::FilterPlan& f, planner::ScanPlan& s) {
    // Read in place, so that only what the scan lacks is copied.
    std::vector<const PlanExpr*> have;
    if (s.pushed_filter) have = conjunct_refs(*s.pushed_filter);
    std::vector<PlanExpr> conjuncts;
    for (const PlanExpr* c : conjunct_refs(f.predicate)) {
        // apply_ip turns away Filters with such a subquery, but one can still arrive here through
        // a merged inner Filter or through push_filter.
        if (planner::contains_correlated_subquery(*c)) continue;
        bool found = false;
        for (const PlanExpr* h : have) found = found || h->eq(*c);
        if (!found) conjuncts.push_back(*c);
    }
    auto fresh = conjoin(std::move(conjuncts));
    // With a = 1 already pushed, a Filter a = 1 AND b = 2 adds only b = 2. The next time nothing
    // is fresh, and the scan reports no change.
    if (!fresh) return false;
    // The pointers in `have` are stale from here on, because the expression they point into is
    // moved.
    s.pushed_filter = s.pushed_filter ? and_expr(std::move(*s.pushed_filter), std::move(*fresh)) : std::move(*fresh);
    return true;
}

// Takes the ON conjuncts that may move out of the join's condition into `to_left` and `to_right`.
[[gnu::noinline]] bool split_on_condition(planner::JoinPlan& j, std::vector<PlanExpr>& to_left, std::vector<PlanExpr>& to_right) {
    const std::uint64_t lw = j.left_schema.size();
    const std::uint64_t ow = j.output_schema.size();
    std::vector<PlanExpr> kept;
    bool moved = false;
    // Works on a copy of the condition, which is rebuilt from `kept` at the end.
    for (auto& c : split_and(j.condition)) {
        if (planner::contains_correlated_subquery(c)) {
            kept.push_back(std::move(c));
            continue;
        }
        const JoinSide side = classify_side(c, lw, ow);
        // An anti join's left-only ON conjunct decides which rows count as unmatched, so it must stay.
        if (side == JoinSide::Left && in_s1(j.join_type) && j.join_type != JoinType::Anti) {
            // Left positions are the same in the join and in its left input, so no renumbering is
            // needed.
            to_left.push_back(std::move(c));
            moved = true;
            continue;
        }
        if (side == JoinSide::Right && in_s2(j.join_type)) {
            // With a left width of 3, join position 4 is position 1 of the right input. A conjunct
            // that cannot be shifted falls through and stays in the condition.
            if (auto shifted = shift_columns(c, lw)) {
                to_right.push_back(std::move(*shifted));
                moved = true;
                continue;
            }
        }
        kept.push_back(std::move(c));
    }
    auto cond = conjoin(std::move(kept));
    // When every conjunct has moved out, the join still needs a condition, and a literal true lets
    // all remaining pairs match.
    j.condition = cond ? std::move(*cond) : planner::true_literal();
    return moved;
}

// ON-condition pushdown of the join at `p`.
bool on_pushdown(planner::JoinPlan& j) {
    std::vector<PlanExpr> to_left, to_right;
    const bool moved = split_on_condition(j, to_left, to_right);
    // The moved conjuncts are attached before the inputs are walked, so the same walk carries them
    // further down.
    wrap_ip(j.left, std::move(to_left));
    wrap_ip(j.right, std::move(to_right));
    // Both results are stored before they are combined; calling inside the || would leave the
    // right input unwalked after a change on the left.
    const bool lc = apply_ip(*j.left);
    const bool rc = apply_ip(*j.right);
    return moved || lc || rc;
}

// A Filter directly over another becomes one, the outer predicate first, as the walk would merge them.
void merge_filters(Box<LogicalPlan>& slot) {
    auto* outer = slot->as_if<P::Filter>();
    if (!outer) return;
    while (auto* inner = outer->input->as_if<P::Filter>()) {
        outer->predicate = and_expr(std::move(outer->predicate), std::move(inner->predicate));
        // `inner` lives in the box that is about to be overwritten, so its input is lifted out
        // first.
        Box<LogicalPlan> below = std::move(inner->input);
        outer->input = std::move(below);
    }
}

bool push_into(LogicalPlan& p);

// The WHERE conjuncts over a join that reach its inputs, copied into `to_left` and `to_right`; the Filter
// keeps them all.
[[gnu::noinline]] bool split_where(planner::FilterPlan& f, const planner::JoinPlan& j, std::vector<PlanExpr>& to_left,
                                   std::vector<PlanExpr>& to_right) {
    const std::uint64_t lw = j.left_schema.size();
    const std::uint64_t ow = j.output_schema.size();
    std::vector<PlanExpr> kept;
    bool pushed = false;
    for (auto& c : split_and(std::move(f.predicate))) {
        if (!planner::contains_correlated_subquery(c)) {
            const JoinSide side = classify_side(c, lw, ow);
            if (side == JoinSide::Left && in_s2(j.join_type)) {
                // Copied, not moved, because the conjunct also goes into `kept`.
                to_left.push_back(c);
                if (auto d = derive_constant_equality(c, j.condition, lw, ow, Direction::LeftToRight)) {
                    to_right.push_back(std::move(*d));
                }
                // Set even if wrap_ip then finds the conjunct already present, so this claim can
                // repeat on each pass. The size score in optimize_counted is what lets the passes
                // end.
                pushed = true;
            } else if (side == JoinSide::Right && in_s1(j.join_type)) {
                if (auto shifted = shift_columns(c, lw)) {
                    to_right.push_back(std::move(*shifted));
                    // Takes `c` and not the shifted copy: the derivation matches positions of the
                    // whole join.
                    if (auto d = derive_constant_equality(c, j.condition, lw, ow, Direction::RightToLeft)) {
                        to_left.push_back(std::move(*d));
                    }
                    pushed = true;
                }
            }
        }
        kept.push_back(std::move(c));
    }
    // Every conjunct ends up in `kept` and split_and returns at least one, so the result of
    // conjoin can be dereferenced.
    f.predicate = std::move(*conjoin(std::move(kept)));
    return pushed;
}

// WHERE over a join: single-side conjuncts are copied into the inputs, the Filter keeps them all. The
// join's own movable ON conjuncts go above them in the same step, so that each input is walked once:
// walking it again after the ON pushdown would double the work with every join of a chain.
bool where_over_join(planner::FilterPlan& f, LogicalPlan& join_plan) {
    auto& j = *join_plan.as_if<P::Join>();
    std::vector<PlanExpr> to_left, to_right, on_left, on_right;
    const bool pushed = split_where(f, j, to_left, to_right);
    const bool moved = split_on_condition(j, on_left, on_right);
    wrap_ip(j.left, std::move(to_left));
    wrap_ip(j.right, std::move(to_right));
    // wrap_ip compares only with the Filter directly below. Merging the new Filter with any that
    // was there before lets the ON conjuncts be checked against all of them.
    merge_filters(j.left);
    merge_filters(j.right);
    wrap_ip(j.left, std::move(on_left));
    wrap_ip(j.right, std::move(on_right));
    const bool lc = apply_ip(*j.left);
    const bool rc = apply_ip(*j.right);
    return pushed || moved || lc || rc;
}

// The Filter below `f` joins it, its predicate after `f`'s.
[[gnu::noinline]] void merge_filter_below(planner::FilterPlan& f) {
    auto& inner = *f.input->as_if<P::Filter>();
    f.predicate = and_expr(std::move(f.predicate), std::move(inner.predicate));
    // Lifted out first, since `inner` is owned by the box assigned next.
    Box<LogicalPlan> below = std::move(inner.input);
    f.input = std::move(below);
}

// The Filter at `p` over a Sort goes below it.
[[gnu::noinline]] void move_below_sort(LogicalPlan& p) {
    auto& f = *p.as_if<P::Filter>();
    // The Sort is held outside `p` while `p` is overwritten with it. Filtering first leaves the
    // order of the surviving rows as it was, and fewer rows are sorted.
    Box<LogicalPlan> sort_box = std::move(f.input);
    auto& sort = *sort_box->as_if<P::Sort>();
    sort.input = planner::box_plan(planner::FilterPlan{std::move(f.predicate), std::move(sort.input)});
    detail::replace_with_child(p, sort_box);
}

// `p` is a Filter whose predicate goes as far down as it may.
bool push_into(LogicalPlan& p) {
    planner::check_walk_stack();
    auto& f = *p.as_if<P::Filter>();
    LogicalPlan& in = *f.input;
    if (auto* s = in.as_if<P::Scan>()) return into_scan(f, *s);
    if (in.is<P::Filter>()) {
        merge_filter_below(f);
        // The merged Filter has a new input, which may be another Filter, a Sort, a join or a
        // scan, so the choice is made again. The merge alone counts as a change, whatever the
        // second round returns.
        push_into(p);
        return true;
    }
    if (auto* s = in.as_if<P::Sort>()) {
        apply_ip(*s->input);
        move_below_sort(p);
        // `p` is now the Sort, and `f` and `in` must not be used any more. This walk passes
        // through the Sort to the Filter below it and takes the predicate on from there.
        return apply_ip(p);
    }
    if (in.is<P::Join>()) return where_over_join(f, in);
    // The predicate stops above other nodes. Below a Limit, for example, it would change which
    // rows are counted. Only the subtree is searched for further pushdowns.
    return apply_ip(in);
}

bool apply_ip(LogicalPlan& p) {
    planner::check_walk_stack();
    if (auto* f = p.as_if<P::Filter>()) {
        // Such a Filter ends the walk, and the subtree below it is left as it is.
        if (planner::contains_correlated_subquery(f->predicate)) return false;
        return push_into(p);
    }
    if (auto* j = p.as_if<P::Join>()) return on_pushdown(*j);
    if (auto* sj = p.as_if<P::SemiJoin>()) {
        const bool l = apply_ip(*sj->left);
        return apply_ip(*sj->right) || l;
    }
    if (auto* in = detail::unary_input(p)) return apply_ip(**in);
    return false;  // Scan, Empty
}

// The pair (left position, right position) of an equality of two columns across the join.
std::optional<std::pair<std::uint64_t, std::uint64_t>> equi_pair(const PlanExpr& c, std::uint64_t lw,
                                                                 std::uint64_t ow) {
    const auto* b = c.as_if<E::BinaryOp>();
    if (!b || b->op != BinaryOperator::Eq) return std::nullopt;
    const auto* x = b->left->as_if<E::Column>();
    const auto* y = b->right->as_if<E::Column>();
    if (!x || !y) return std::nullopt;
    // The operands may be written either way round: with lw = 3 and ow = 5, both #0 = #4 and #4 =
    // #0 give (0, 4). Two columns of the same side give no pair.
    if (x->index < lw) {
        if (y->index >= lw && y->index < ow) return std::pair{x->index, y->index};
        return std::nullopt;
    }
    if (x->index < ow && y->index < lw) return std::pair{y->index, x->index};
    return std::nullopt;
}

}  // namespace

std::vector<PlanExpr> split_and(PlanExpr e) {
    std::vector<PlanExpr> out;
    split_into(std::move(e), out);
    return out;
}

std::optional<PlanExpr> conjoin(std::vector<PlanExpr> list) { return planner::conjoin_conjuncts(std::move(list)); }

PlanExpr and_expr(PlanExpr left, PlanExpr right) {
    return PlanExpr::binary(std::move(left), BinaryOperator::And, std::move(right));
}

std::vector<const PlanExpr*> conjunct_refs(const PlanExpr& e) {
    std::vector<const PlanExpr*> out;
    refs_into(e, out);
    return out;
}

JoinSide classify_side(const PlanExpr& e, std::uint64_t left_width, std::uint64_t output_width) {
    const std::vector<std::uint64_t> pos = planner::referenced_columns(std::span<const PlanExpr>(&e, 1));
    // A constant conjunct such as 1 = 1 belongs to neither input, and the callers leave it where
    // it is.
    if (pos.empty()) return JoinSide::NoColumns;
    bool left = false, right = false;
    for (std::uint64_t p : pos) {
        if (p < left_width) left = true;
        else if (p < output_width) right = true;
    }
    if (left) return right ? JoinSide::Both : JoinSide::Left;
    // Positions that all lie at or past `output_width` set neither flag and count as Both, which
    // the callers do not move.
    return right ? JoinSide::Right : JoinSide::Both;
}

std::optional<PlanExpr> shift_columns(const PlanExpr& e, std::uint64_t offset) {
    // The shift can fail halfway with some columns already renumbered, so it runs on a copy.
    PlanExpr out = e;
    if (!shift_in_place(out, offset)) return std::nullopt;
    return out;
}

// With a left width of 3 and the condition #0 = #4, the conjunct #0 = 7 gives #1 = 7 for the right
// input (4 - 3). In the other direction #4 = 7 gives #0 = 7 for the left. The result is already in
// the target input's own positions, and the first matching pair decides.
std::optional<PlanExpr> derive_constant_equality(const PlanExpr& c, const PlanExpr& condition,
                                                 std::uint64_t left_width, std::uint64_t output_width,
                                                 Direction direction) {
    const auto* b = c.as_if<E::BinaryOp>();
    if (!b || b->op != BinaryOperator::Eq) return std::nullopt;
    const E::Column* column = b->left->as_if<E::Column>();
    const E::Literal* literal = b->right->as_if<E::Literal>();
    // Covers 7 = #0 as well as #0 = 7. Both pointers are read again, so a half match of the first
    // form cannot leak into the second.
    if (!column || !literal) {
        column = b->right->as_if<E::Column>();
        literal = b->left->as_if<E::Literal>();
    }
    if (!column || !literal) return std::nullopt;
    const std::uint64_t k = column->index;
    for (const PlanExpr* cj : conjunct_refs(condition)) {
        const auto pair = equi_pair(*cj, left_width, output_width);
        if (!pair) continue;
        const auto [a, r] = *pair;
        if (direction == Direction::LeftToRight && a == k) {
            return PlanExpr::binary(PlanExpr::column(r - left_width), BinaryOperator::Eq, *literal);
        }
        if (direction == Direction::RightToLeft && r == k) {
            return PlanExpr::binary(PlanExpr::column(a), BinaryOperator::Eq, *literal);
        }
    }
    return std::nullopt;
}

// Compares only with `existing`; two equal conjuncts inside the list itself both stay.
std::vector<PlanExpr> retain_new_conjuncts(std::vector<PlanExpr> conjuncts, const PlanExpr& existing) {
    const auto have = conjunct_refs(existing);
    std::vector<PlanExpr> out;
    for (auto& c : conjuncts) {
        bool found = false;
        for (const PlanExpr* h : have) found = found || h->eq(c);
        if (!found) out.push_back(std::move(c));
    }
    return out;
}

std::pair<LogicalPlan, bool> push_filter(LogicalPlan input, PlanExpr predicate) {
    // Enters at push_into, past apply_ip's check, so a predicate that mixes a correlated conjunct
    // with plain ones still has its plain ones copied into a scan or join directly below.
    LogicalPlan p = planner::FilterPlan{std::move(predicate), planner::box_plan(std::move(input))};
    const bool changed = push_into(p);
    return {std::move(p), changed};
}

LogicalPlan wrap_filter(LogicalPlan plan, std::vector<PlanExpr> list) {
    Box<LogicalPlan> slot = planner::box_plan(std::move(plan));
    wrap_ip(slot, std::move(list));
    return std::move(*slot);
}

bool pushdown_in_place(LogicalPlan& p) { return apply_ip(p); }

}  // namespace predicate_pushdown

RuleResult PredicatePushdown::apply(LogicalPlan plan) {
    return detail::run_in_place<&predicate_pushdown::pushdown_in_place>(std::move(plan));
}

}  // namespace korvel::sql::optimizer
