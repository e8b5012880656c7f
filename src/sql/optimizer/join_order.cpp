#include "sql/optimizer/join_order.h"

#include <algorithm>
#include <limits>
#include <utility>

#include "base/error.h"
#include "common/query_cancel.h"
#include "sql/optimizer/predicate_pushdown.h"
#include "sql/optimizer/rule_util.h"
#include "sql/optimizer/semi_join.h"
#include "sql/parser/parser.h"

namespace korvel::sql::optimizer::join_order {

namespace {

using planner::BinaryOperator;
using planner::JoinType;
using planner::LogicalPlan;
using planner::PlanExpr;
using E = PlanExpr;
using P = LogicalPlan;
using U128 = unsigned __int128;

constexpr std::uint64_t kJoNoPosition = std::numeric_limits<std::uint64_t>::max();

U128 jo_add(U128 a, U128 b) {
    const U128 s = a + b;
    return s < a ? ~U128{0} : s;
}

// Rewrites every Column through `fn`; false when the expression holds a subquery, whose columns belong to
// another plan, or when `fn` refuses a column.
template <class Fn>
bool jo_map_columns(PlanExpr& e, Fn& fn) {
    planner::check_walk_stack();
    if (auto* c = e.as_if<E::Column>()) return fn(c->index);
    if (e.is<E::ScalarSubquery>() || e.is<E::ExistsSubquery>() || e.is<E::InSubquery>() ||
        e.is<E::CorrelatedSubquery>()) {
        return false;
    }
    return !e.any_child([&fn](PlanExpr& c) { return !jo_map_columns(c, fn); });
}

void jo_split(PlanExpr e, std::vector<PlanExpr>& out) {
    planner::check_walk_stack();
    auto* b = e.as_if<E::BinaryOp>();
    if (b != nullptr && b->op == BinaryOperator::And && b->left && b->right) {
        PlanExpr l = std::move(*b->left);
        PlanExpr r = std::move(*b->right);
        jo_split(std::move(l), out);
        jo_split(std::move(r), out);
        return;
    }
    out.push_back(std::move(e));
}

struct JoFlattener {
    const StatisticsSource& ctx;
    JoinGraph graph;
    std::vector<std::uint32_t> owner;  // global id -> relation index

    // The ids of the subtree's output columns; none when it cannot be flattened safely.
    std::optional<std::vector<std::uint64_t>> flatten(const LogicalPlan& p) {
        planner::check_walk_stack();
        const auto* j = p.as_if<P::Join>();
        if (j == nullptr || j->join_type != JoinType::Inner) return add_relation(p);
        auto l = flatten(*j->left);
        if (!l) return std::nullopt;
        auto r = flatten(*j->right);
        if (!r) return std::nullopt;
        std::vector<std::uint64_t> ids = std::move(*l);
        ids.insert(ids.end(), r->begin(), r->end());
        if (!add_join_conditions(*j, ids)) return std::nullopt;
        return ids;
    }

    // The join's conjuncts over global ids, into the graph; false when a column lies outside the join.
    [[gnu::noinline]] bool add_join_conditions(const planner::JoinPlan& j, const std::vector<std::uint64_t>& ids) {
        PlanExpr cond = j.condition;
        auto to_global = [&](std::uint64_t& c) {
            if (c >= ids.size()) return false;
            c = ids[c];
            return true;
        };
        if (!jo_map_columns(cond, to_global)) return false;
        std::vector<PlanExpr> conjuncts;
        jo_split(std::move(cond), conjuncts);
        std::vector<std::uint64_t> cols;
        for (auto& c : conjuncts) {
            // A cross join made inner for its WHERE conjuncts carries TRUE, which joins nothing.
            if (c.eq(planner::true_literal())) continue;
            cols.clear();
            collect_column_indices(c, cols);
            JoinPredicate pred{std::move(c), {}};
            for (const std::uint64_t id : cols) pred.relations.push_back(owner[id]);
            std::sort(pred.relations.begin(), pred.relations.end());
            pred.relations.erase(std::unique(pred.relations.begin(), pred.relations.end()), pred.relations.end());
            graph.predicates.push_back(std::move(pred));
        }
        return true;
    }

    [[gnu::noinline]] std::vector<std::uint64_t> add_relation(const LogicalPlan& p) {
        JoinRelation rel;
        rel.plan = &p;
        rel.index = static_cast<std::uint32_t>(graph.relations.size());
        rel.schema = p.output_schema();
        const RelationStats stats = estimate_stats(p, ctx);
        const std::uint64_t k = rel.schema.columns.size();
        const std::uint64_t first = owner.size();
        for (std::uint64_t i = 0; i < k; ++i) {
            rel.ids.push_back(first + i);
            owner.push_back(rel.index);
            if (i < stats.columns.size() && stats.columns[i]) rel.distinct_counts.set(first + i, *stats.columns[i]);
        }
        std::vector<KeySet> inside;
        for (const KeySet& ks : stats.key_sets) {
            if (std::none_of(ks.columns.begin(), ks.columns.end(), [&](std::uint64_t c) { return c >= k; })) {
                inside.push_back(ks);
            }
        }
        rel.key_sets = shift_key_positions(inside, first);
        rel.rows = std::max<std::uint64_t>(stats.rows, 1);
        std::vector<std::uint64_t> ids = rel.ids;
        graph.relations.push_back(std::move(rel));
        return ids;
    }
};

bool jo_connects(const JoinPredicate& p, const RelationSet& in, std::uint32_t j) {
    bool reads_candidate = false, reads_j = false;
    for (const std::uint32_t r : p.relations) {
        if (r == j) reads_j = true;
        else if (in[r]) reads_candidate = true;
        else return false;
    }
    return reads_candidate && reads_j;
}

// Conjuncts over global ids as one right-nested AND over positions in `pos`.
PlanExpr jo_condition(std::span<const PlanExpr* const> preds, const std::vector<std::uint64_t>& pos) {
    auto to_position = [&](std::uint64_t& c) {
        c = pos[c];
        return true;
    };
    if (preds.size() > parser::kMaxNesting) {
        // Too many for a chain: a balanced tree keeps the condition as shallow as its parts.
        std::vector<PlanExpr> list;
        list.reserve(preds.size());
        for (const PlanExpr* p : preds) {
            list.push_back(*p);
            jo_map_columns(list.back(), to_position);
        }
        return std::move(*planner::conjoin_conjuncts(std::move(list)));
    }
    std::optional<PlanExpr> chain;
    for (std::size_t i = preds.size(); i-- > 0;) {
        PlanExpr e = *preds[i];
        jo_map_columns(e, to_position);
        chain = chain ? PlanExpr::binary(std::move(e), BinaryOperator::And, std::move(*chain)) : std::move(e);
    }
    return chain ? std::move(*chain) : planner::true_literal();
}

// Every left-deep order of up to eight relations; the table is indexed by the set of relations joined.
std::optional<JoinCandidate> jo_dynamic(const JoinGraph& g) {
    const std::size_t n = g.relations.size();
    std::vector<std::uint32_t> pmask(g.predicates.size(), 0);
    for (std::size_t i = 0; i < g.predicates.size(); ++i) {
        for (const std::uint32_t r : g.predicates[i].relations) pmask[i] |= 1u << r;
    }
    std::vector<std::optional<JoinCandidate>> table(std::size_t{1} << n);
    for (std::size_t i = 0; i < n; ++i) table[std::size_t{1} << i] = relation_candidate(g.relations[i]);
    std::vector<const PlanExpr*> preds;
    for (std::uint32_t m = 1; m < table.size(); ++m) {
        if (!table[m]) continue;
        common::query_cancel::check_current();
        for (std::uint32_t j = 0; j < n; ++j) {
            const std::uint32_t bit = 1u << j;
            if ((m & bit) != 0) continue;
            preds.clear();
            for (std::size_t i = 0; i < pmask.size(); ++i) {
                const std::uint32_t pm = pmask[i];
                if ((pm & bit) != 0 && (pm & m) != 0 && (pm & ~(m | bit)) == 0) preds.push_back(&g.predicates[i].expr);
            }
            if (preds.empty()) continue;
            JoinCandidate next = extend_candidate(*table[m], g.relations[j], preds);
            auto& slot = table[m | bit];
            if (!slot || candidate_less(next, *slot)) slot = std::move(next);
        }
    }
    return std::move(table.back());
}

std::optional<JoinCandidate> jo_greedy(const JoinGraph& g) {
    const std::size_t n = g.relations.size();
    // Smallest first, ties by index: the start, and the order in which each step looks at the candidates.
    std::vector<std::uint32_t> by_rows(n);
    for (std::uint32_t i = 0; i < n; ++i) by_rows[i] = i;
    std::stable_sort(by_rows.begin(), by_rows.end(),
                     [&](std::uint32_t a, std::uint32_t b) { return g.relations[a].rows < g.relations[b].rows; });
    const std::uint32_t start = by_rows.front();
    // The predicates each relation reads, so that a step looks only at its candidates' own.
    std::vector<std::vector<std::uint32_t>> reading(n);
    for (std::uint32_t i = 0; i < g.predicates.size(); ++i) {
        for (const std::uint32_t r : g.predicates[i].relations) reading[r].push_back(i);
    }
    RelationSet in(n, 0);
    in[start] = 1;
    JoinCandidate current = relation_candidate(g.relations[start]);
    std::vector<const PlanExpr*> preds, best_preds;
    for (std::size_t step = 1; step < n; ++step) {
        common::query_cancel::check_current();
        // Candidates share the order so far, so (cost, rows, relation) ranks them as `candidate_less`
        // would; only the winner is built. Each step weighs the smallest few that connect, so a tree of
        // hundreds of relations is ordered in about linear time.
        bool found = false;
        U128 best_cost = 0;
        std::uint64_t best_rows = 0;
        std::uint32_t best_j = 0;
        std::size_t weighed = 0;
        for (const std::uint32_t j : by_rows) {
            if (weighed == kGreedyCandidates) break;
            if (in[j]) continue;
            preds.clear();
            for (const std::uint32_t i : reading[j]) {
                if (jo_connects(g.predicates[i], in, j)) preds.push_back(&g.predicates[i].expr);
            }
            if (preds.empty()) continue;
            ++weighed;
            const JoinRelation& r = g.relations[j];
            const std::uint64_t rows =
                estimate_join_rows(current.rows, r.rows, preds, current.distinct_counts, r.distinct_counts,
                                   current.key_sets, r.key_sets, current.ids, r.ids);
            const U128 cost = jo_add(jo_add(current.cost, r.rows), rows);
            if (!found || cost < best_cost || (cost == best_cost && (rows < best_rows || (rows == best_rows && j < best_j)))) {
                found = true;
                best_cost = cost;
                best_rows = rows;
                best_j = j;
                best_preds.swap(preds);
            }
        }
        if (!found) return std::nullopt;
        current = extend_candidate(current, g.relations[best_j], best_preds);
        in[best_j] = 1;
    }
    return current;
}

bool jo_crossable(JoinType t) { return t == JoinType::Inner || t == JoinType::Cross; }

// Whether `e` may move from a WHERE into a join condition: no aggregate, subquery or wildcard, whose
// columns belong to another input or another plan.
bool jo_plain(const PlanExpr& e) {
    planner::check_walk_stack();
    if (e.is<E::Aggregate>() || e.is<E::ScalarSubquery>() || e.is<E::ExistsSubquery>() || e.is<E::InSubquery>() ||
        e.is<E::CorrelatedSubquery>() || e.is<E::Wildcard>()) {
        return false;
    }
    return !e.any_child([](const PlanExpr& c) { return !jo_plain(c); });
}

// Whether `c` reads columns of both inputs of a join whose output has `ow` columns, the first `lw` from
// its left input, and no others.
bool jo_reads_both(const PlanExpr& c, std::uint64_t lw, std::uint64_t ow) {
    std::vector<std::uint64_t> cols;
    collect_column_indices(c, cols);
    bool left = false, right = false;
    for (const std::uint64_t i : cols) {
        if (i >= ow) return false;
        (i < lw ? left : right) = true;
    }
    return left && right;
}

// Whether `c` is an equality whose one operand reads only the left input of the join and the other only
// its right: a key the join can hash on.
bool jo_cross_equality(const PlanExpr& c, std::uint64_t lw, std::uint64_t ow) {
    const auto* b = c.as_if<E::BinaryOp>();
    if (b == nullptr || b->op != BinaryOperator::Eq || !b->left || !b->right) return false;
    // 1: left input only, 2: right input only, 0: none or both.
    const auto side = [&](const PlanExpr& e) {
        std::vector<std::uint64_t> cols;
        collect_column_indices(e, cols);
        if (cols.empty()) return 0;
        const bool left = std::all_of(cols.begin(), cols.end(), [&](std::uint64_t i) { return i < lw; });
        const bool right = std::all_of(cols.begin(), cols.end(), [&](std::uint64_t i) { return i >= lw && i < ow; });
        return left ? 1 : right ? 2 : 0;
    };
    const int l = side(*b->left);
    const int r = side(*b->right);
    return l != 0 && r != 0 && l != r;
}

// Whether a Filter somewhere in the tree of cross and inner joins at `p` holds an equality between the
// two inputs of the join below it (or, over a semi join, of the join below that): only then does the
// tree gain a key to hash on.
bool jo_keyed(const LogicalPlan& p) {
    planner::check_walk_stack();
    if (const auto* f = p.as_if<P::Filter>()) {
        const LogicalPlan* below = f->input.get();
        if (const auto* sj = below->as_if<P::SemiJoin>()) below = sj->left.get();
        const auto* j = below->as_if<P::Join>();
        if (j == nullptr || !jo_crossable(j->join_type)) return false;
        const std::uint64_t lw = j->left_schema.size();
        const std::uint64_t ow = j->output_schema.size();
        for (const PlanExpr* c : predicate_pushdown::conjunct_refs(f->predicate)) {
            if (jo_plain(*c) && jo_cross_equality(*c, lw, ow)) return true;
        }
        return jo_keyed(*below);
    }
    const auto* j = p.as_if<P::Join>();
    if (j == nullptr || !jo_crossable(j->join_type)) return false;
    return jo_keyed(*j->left) || jo_keyed(*j->right);
}

bool jo_absorb(LogicalPlan& p, std::vector<planner::JoinPlan*>& crossed);

// A Filter over a semi or anti join (a subquery of the WHERE): whether a row of the left input is kept
// does not depend on the other rows, so the conjuncts over that input alone go below the join, where they
// may meet the joins of a comma list. Whether any moved.
bool jo_absorb_over_semi(LogicalPlan& p, std::vector<planner::JoinPlan*>& crossed) {
    auto& f = *p.as_if<P::Filter>();
    auto& sj = *f.input->as_if<P::SemiJoin>();
    const std::uint64_t lw = sj.left_schema.size();
    std::vector<PlanExpr> kept, moved;
    std::vector<std::uint64_t> cols;
    for (PlanExpr& c : PlanExpr::split_conjuncts(f.predicate)) {
        cols.clear();
        collect_column_indices(c, cols);
        const bool left_only =
            !cols.empty() && std::all_of(cols.begin(), cols.end(), [lw](std::uint64_t i) { return i < lw; });
        if (jo_plain(c) && left_only) moved.push_back(std::move(c));
        else kept.push_back(std::move(c));
    }
    const auto* below = sj.left->as_if<P::Join>();
    if (moved.empty() || below == nullptr || !jo_crossable(below->join_type)) return false;
    sj.left = planner::box_plan(
        planner::FilterPlan{std::move(*planner::conjoin_conjuncts(std::move(moved))), std::move(sj.left)});
    jo_absorb(*sj.left, crossed);
    if (kept.empty()) detail::replace_with_child(p, f.input);
    else f.predicate = std::move(*planner::conjoin_conjuncts(std::move(kept)));
    return true;
}

// A Filter over a tree of cross and inner joins (written as a comma list, most often): each conjunct that
// reads both inputs of the join right below its Filter becomes part of that join's condition, which is
// the same for an inner join, and the same is done for the Filters further down the tree. A Filter left
// without conjuncts goes. The cross joins met are kept in `crossed`; whether any conjunct moved.
bool jo_absorb(LogicalPlan& p, std::vector<planner::JoinPlan*>& crossed) {
    planner::check_walk_stack();
    if (auto* f = p.as_if<P::Filter>()) {
        if (f->input->is<P::SemiJoin>()) return jo_absorb_over_semi(p, crossed);
        auto* j = f->input->as_if<P::Join>();
        if (j == nullptr || !jo_crossable(j->join_type)) return false;
        const std::uint64_t lw = j->left_schema.size();
        const std::uint64_t ow = j->output_schema.size();
        std::vector<PlanExpr> kept, moved, to_left, to_right;
        std::vector<std::uint64_t> cols;
        for (PlanExpr& c : PlanExpr::split_conjuncts(f->predicate)) {
            cols.clear();
            collect_column_indices(c, cols);
            const bool plain = jo_plain(c) && !cols.empty();
            const bool left = std::all_of(cols.begin(), cols.end(), [lw](std::uint64_t i) { return i < lw; });
            const bool right =
                std::all_of(cols.begin(), cols.end(), [lw, ow](std::uint64_t i) { return i >= lw && i < ow; });
            if (plain && jo_reads_both(c, lw, ow)) {
                moved.push_back(std::move(c));
            } else if (plain && left) {
                to_left.push_back(std::move(c));
            } else if (auto shifted = plain && right ? predicate_pushdown::shift_columns(c, lw) : std::nullopt) {
                to_right.push_back(std::move(*shifted));
            } else {
                kept.push_back(std::move(c));
            }
        }
        if (moved.empty() && to_left.empty() && to_right.empty()) return jo_absorb(*f->input, crossed);
        if (!moved.empty()) {
            if (!j->condition.eq(planner::true_literal())) moved.insert(moved.begin(), std::move(j->condition));
            j->condition = std::move(*planner::conjoin_conjuncts(std::move(moved)));
            j->join_type = JoinType::Inner;
        }
        // A conjunct of one input goes down to it (where the WHERE's copy mostly is already), so that no
        // Filter stays between the joins to split the tree.
        *j->left = predicate_pushdown::wrap_filter(std::move(*j->left), std::move(to_left));
        *j->right = predicate_pushdown::wrap_filter(std::move(*j->right), std::move(to_right));
        if (kept.empty()) {
            detail::replace_with_child(p, f->input);
            jo_absorb(p, crossed);
            return true;
        }
        f->predicate = std::move(*planner::conjoin_conjuncts(std::move(kept)));
        jo_absorb(*f->input, crossed);
        return true;
    }
    auto* j = p.as_if<P::Join>();
    if (j == nullptr || !jo_crossable(j->join_type)) return false;
    if (j->join_type == JoinType::Cross) crossed.push_back(j);
    const bool l = jo_absorb(*j->left, crossed);
    const bool r = jo_absorb(*j->right, crossed);
    return l || r;
}

// The joins of a tree `jo_absorb` changed that have no equality to hash on (no order joined their
// relations on one, or they do not all connect) are cross joins again, their conditions in a Filter above.
void jo_recross(LogicalPlan& p) {
    planner::check_walk_stack();
    if (auto* in = detail::unary_input(p)) {
        if (p.is<P::Filter>() || p.is<P::Project>()) jo_recross(**in);
        return;
    }
    if (auto* sj = p.as_if<P::SemiJoin>()) {
        jo_recross(*sj->left);
        return;
    }
    auto* j = p.as_if<P::Join>();
    if (j == nullptr || !jo_crossable(j->join_type)) return;
    jo_recross(*j->left);
    jo_recross(*j->right);
    if (j->join_type != JoinType::Inner) return;
    const std::uint64_t lw = j->left_schema.size();
    const std::uint64_t ow = j->output_schema.size();
    for (const PlanExpr* c : predicate_pushdown::conjunct_refs(j->condition)) {
        if (jo_cross_equality(*c, lw, ow)) return;
    }
    PlanExpr condition = std::move(j->condition);
    j->condition = planner::true_literal();
    j->join_type = JoinType::Cross;
    if (condition.eq(planner::true_literal())) return;
    LogicalPlan join = std::move(p);
    p = LogicalPlan(planner::FilterPlan{std::move(condition), planner::box_plan(std::move(join))});
}

// The inner join tree at `p` in its cheapest order, when one is found. Apart, so that the plan it builds
// stays out of the walk's frame, which a chain of joins repeats.
[[gnu::noinline]] bool jo_reorder_at(LogicalPlan& p, const StatisticsSource& ctx) {
    auto r = reorder_joins(p, ctx);
    if (!r) return false;
    p = std::move(*r);
    return true;
}

void jo_walk(LogicalPlan& p, const StatisticsSource& ctx) {
    planner::check_walk_stack();
    if (const auto* f = p.as_if<P::Filter>();
        f != nullptr && (f->input->is<P::Join>() || f->input->is<P::SemiJoin>())) {
        std::vector<planner::JoinPlan*> crossed;
        if (jo_keyed(p) && jo_absorb(p, crossed)) {
            // Inner from here on, so that the tree is flattened and ordered as one.
            for (planner::JoinPlan* j : crossed) j->join_type = JoinType::Inner;
            if (auto* g = p.as_if<P::Filter>()) {
                jo_walk(*g->input, ctx);
                jo_recross(*g->input);
            } else {
                jo_walk(p, ctx);
                jo_recross(p);
            }
            return;
        }
    }
    if (auto* j = p.as_if<P::Join>()) {
        if (j->join_type == JoinType::Inner && jo_reorder_at(p, ctx)) return;
        jo_walk(*j->left, ctx);
        jo_walk(*j->right, ctx);
        return;
    }
    if (auto* s = p.as_if<P::SemiJoin>()) {
        jo_walk(*s->left, ctx);
        jo_walk(*s->right, ctx);
        return;
    }
    if (auto* in = detail::unary_input(p)) jo_walk(**in, ctx);
}

}  // namespace

std::optional<JoinGraph> flatten_join_tree(const LogicalPlan& join, const StatisticsSource& ctx) {
    JoFlattener f{ctx, {}, {}};
    if (!f.flatten(join)) return std::nullopt;
    return std::move(f.graph);
}

std::vector<const PlanExpr*> connecting_predicates(const JoinGraph& g, const RelationSet& in, std::uint32_t relation) {
    std::vector<const PlanExpr*> out;
    for (const JoinPredicate& p : g.predicates) {
        if (jo_connects(p, in, relation)) out.push_back(&p.expr);
    }
    return out;
}

std::vector<const PlanExpr*> residual_predicates(const JoinGraph& g) {
    std::vector<const PlanExpr*> out;
    for (const JoinPredicate& p : g.predicates) {
        if (p.relations.size() <= 1) out.push_back(&p.expr);
    }
    return out;
}

JoinCandidate relation_candidate(const JoinRelation& r) {
    return JoinCandidate{r.ids, r.distinct_counts, r.key_sets, r.rows, {r.index}, r.rows};
}

JoinCandidate extend_candidate(const JoinCandidate& c, const JoinRelation& r, std::span<const PlanExpr* const> preds) {
    JoinCandidate out;
    out.rows = estimate_join_rows(c.rows, r.rows, preds, c.distinct_counts, r.distinct_counts, c.key_sets, r.key_sets,
                                  c.ids, r.ids);
    out.distinct_counts = join_distinct_counts(out.rows, preds, c.distinct_counts, r.distinct_counts, c.ids, r.ids);
    out.key_sets = join_key_sets(out.rows, preds, c.key_sets, r.key_sets, c.ids, r.ids);
    out.ids.reserve(c.ids.size() + r.ids.size());
    out.ids = c.ids;
    out.ids.insert(out.ids.end(), r.ids.begin(), r.ids.end());
    out.cost = jo_add(jo_add(c.cost, r.rows), out.rows);
    out.order.reserve(c.order.size() + 1);
    out.order = c.order;
    out.order.push_back(r.index);
    return out;
}

bool candidate_less(const JoinCandidate& a, const JoinCandidate& b) {
    if (a.cost != b.cost) return a.cost < b.cost;
    if (a.rows != b.rows) return a.rows < b.rows;
    return a.order < b.order;
}

LogicalPlan build_ordered_plan(const JoinGraph& g, const JoinCandidate& winner,
                               std::span<const types::ColumnDef> output) {
    std::uint64_t total = 0;
    for (const JoinRelation& r : g.relations) total += r.ids.size();
    std::vector<std::uint64_t> pos(total, kJoNoPosition);
    RelationSet in(g.relations.size(), 0);

    // The columns in join order, once: every join of the chain records slices of them.
    types::Schema ordered;
    for (const std::uint32_t i : winner.order) {
        const auto& cols = g.relations[i].schema.columns;
        ordered.columns.insert(ordered.columns.end(), cols.begin(), cols.end());
    }
    const planner::SchemaSlice all(std::move(ordered));

    const JoinRelation& first = g.relations[winner.order.front()];
    LogicalPlan plan = *first.plan;
    std::uint64_t width = 0;
    for (const std::uint64_t id : first.ids) pos[id] = width++;
    in[first.index] = 1;
    for (std::size_t k = 1; k < winner.order.size(); ++k) {
        const JoinRelation& r = g.relations[winner.order[k]];
        const auto preds = connecting_predicates(g, in, r.index);
        const std::uint64_t left_width = width;
        for (const std::uint64_t id : r.ids) pos[id] = width++;
        PlanExpr cond = jo_condition(preds, pos);
        planner::JoinPlan jp{planner::box_plan(std::move(plan)), planner::box_plan(*r.plan), JoinType::Inner,
                             std::move(cond), all.slice(0, left_width), all.slice(left_width, width),
                             all.slice(0, width)};
        plan = LogicalPlan(std::move(jp));
        in[r.index] = 1;
    }
    const auto residual = residual_predicates(g);
    if (!residual.empty()) {
        plan = planner::FilterPlan{jo_condition(residual, pos), planner::box_plan(std::move(plan))};
    }
    bool in_order = winner.ids.size() == output.size();
    for (std::size_t k = 0; in_order && k < winner.ids.size(); ++k) in_order = winner.ids[k] == k;
    if (in_order) return plan;

    planner::ProjectPlan proj;
    proj.expressions.reserve(output.size());
    proj.aliases.reserve(output.size());
    for (std::uint64_t k = 0; k < output.size(); ++k) {
        if (k >= pos.size() || pos[k] == kJoNoPosition) throw InternalFault("join reorder lost output column");
        proj.expressions.push_back(PlanExpr::column(pos[k]));
        proj.aliases.emplace_back(output[k].name);
    }
    proj.input = planner::box_plan(std::move(plan));
    return proj;
}

std::optional<LogicalPlan> reorder_joins(const LogicalPlan& join, const StatisticsSource& ctx) {
    const auto* j = join.as_if<P::Join>();
    if (j == nullptr || j->join_type != JoinType::Inner) return std::nullopt;
    const std::span<const types::ColumnDef> output = j->output_schema.columns();
    auto graph = flatten_join_tree(join, ctx);
    if (!graph || graph->relations.size() < 3) return std::nullopt;
    std::uint64_t total = 0;
    for (const JoinRelation& r : graph->relations) total += r.ids.size();
    // Schemas recorded in the tree that disagree with its leaves: leave such a tree alone.
    if (total != output.size()) return std::nullopt;
    const auto winner =
        graph->relations.size() <= kExhaustiveRelations ? jo_dynamic(*graph) : jo_greedy(*graph);
    if (!winner) return std::nullopt;
    return build_ordered_plan(*graph, *winner, output);
}

LogicalPlan reorder_plan(LogicalPlan plan, const StatisticsSource& ctx) {
    jo_walk(plan, ctx);
    return plan;
}

}  // namespace korvel::sql::optimizer::join_order
