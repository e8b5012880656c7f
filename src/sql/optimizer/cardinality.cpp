/*
 * Estimates rows, distinct counts and key sets for a plan tree from the bottom up. estimate_stats
 * tells the node kind, estimates the inputs first and passes their RelationStats to the step for
 * that node. A scan starts from the table's row count and any current statistics; the nodes above
 * reshape what their input reported. Columns are known by position, so a projection renumbers them
 * and a join places the right input's after the left's. estimate_left_spine_rows runs the same
 * join step in a loop, feeding each result to the join above.
 */
#include "sql/optimizer/cardinality.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include "base/ascii.h"
#include "base/saturating.h"
#include "sql/optimizer/rule_util.h"
#include "sql/optimizer/selectivity.h"
#include "sql/optimizer/semi_join.h"

namespace korvel::sql::optimizer {

namespace {

using planner::BinaryOperator;
using planner::JoinType;
using storage::catalog::schema::ColumnStatisticsMeta;
using storage::catalog::schema::TableMeta;
using storage::catalog::schema::TableStatisticsMeta;
using E = PlanExpr;
using P = LogicalPlan;

constexpr std::uint64_t kCardMaxU64 = std::numeric_limits<std::uint64_t>::max();
constexpr std::int64_t kCardMaxI64 = std::numeric_limits<std::int64_t>::max();

// Negative and NaN give 0, 2^64 and above the largest count, the rest is truncated.
std::uint64_t card_count_of(double v) {
    // Negated rather than written as v <= 0.0: every comparison with NaN is false, so NaN would
    // otherwise reach the cast.
    if (!(v > 0.0)) return 0;
    if (v >= 18446744073709551616.0) return kCardMaxU64;
    return static_cast<std::uint64_t>(v);
}

std::uint64_t card_nonneg(std::int64_t v) { return v < 0 ? 0 : static_cast<std::uint64_t>(v); }

// A distinct count from statistics, as an estimate over `rows` rows.
std::uint64_t card_clamped(std::int64_t distinct, std::uint64_t rows) { return std::min(rows, card_nonneg(distinct)); }

// The known counts of `columns`, under their positions moved up by `offset`.
DistinctCountMap card_distinct_map(const std::vector<std::optional<std::uint64_t>>& columns, std::uint64_t offset) {
    DistinctCountMap out;
    for (std::uint64_t i = 0; i < columns.size(); ++i) {
        if (columns[i]) out.set(offset + i, *columns[i]);
    }
    return out;
}

// Restores the rule that no distinct count exceeds the row count once a node has cut its rows:
// with 40 rows left, a count of 100 becomes 40 and a count of 7 stays. Unknown counts stay
// unknown.
void card_cap(RelationStats& s, std::uint64_t rows) {
    for (auto& c : s.columns) {
        if (c) *c = std::min(*c, rows);
    }
    for (auto& k : s.key_sets) k.distinct_count = std::min(k.distinct_count, rows);
}

std::optional<std::uint64_t> card_resolve(std::span<const types::ColumnDef> columns, const std::string& name) {
    for (std::size_t i = 0; i < columns.size(); ++i) {
        if (common::ascii_iequals(columns[i].name, name)) return i;
    }
    return std::nullopt;
}

// All or nothing: a key on (a, b) says nothing about a alone, so one name without a column
// discards the whole list. Positions follow the order of `names`.
std::optional<std::vector<std::uint64_t>> card_resolve_all(std::span<const types::ColumnDef> columns,
                                                           const std::vector<std::string>& names) {
    std::vector<std::uint64_t> out;
    out.reserve(names.size());
    for (const auto& n : names) {
        const auto i = card_resolve(columns, n);
        if (!i) return std::nullopt;
        out.push_back(*i);
    }
    return out;
}

// Gives column lists a form that compares as a set: {2, 0} and {0, 2, 2} both become {0, 2}.
std::vector<std::uint64_t> card_sorted(std::vector<std::uint64_t> v) {
    std::sort(v.begin(), v.end());
    v.erase(std::unique(v.begin(), v.end()), v.end());
    return v;
}

// Records that `cols` identifies a row. If statistics already gave a key set over the same
// columns, in whatever order, that entry is marked unique and keeps its count, capped at the rows;
// otherwise a new entry gets one distinct value per row. s.rows must be set before the call.
void card_add_declared_key(RelationStats& s, std::vector<std::uint64_t> cols) {
    const auto set = card_sorted(cols);
    for (KeySet& k : s.key_sets) {
        if (card_sorted(k.columns) == set) {
            k.unique = true;
            k.distinct_count = std::min(k.distinct_count, s.rows);
            return;
        }
    }
    s.key_sets.push_back(KeySet{std::move(cols), s.rows, true});
}

[[gnu::noinline]] RelationStats card_scan(const planner::ScanPlan& scan, const StatisticsSource& ctx) {
    RelationStats out;
    const TableMeta* meta = ctx.table_meta(scan.table_name);
    // A table the context does not know gets the fixed large row count, unknown columns and no
    // keys; the pushed filter is not applied to it.
    if (meta == nullptr) {
        out.columns.assign(scan.schema.columns.size(), std::nullopt);
        out.rows = join_order::kUnknownTableRows;
        return out;
    }
    const TableMeta& t = *meta;
    const TableStatisticsMeta* stats = join_order::statistics_current(t) ? &*t.statistics : nullptr;
    const SelectivityContext sc{scan.schema.columns, stats != nullptr ? &stats->columns : nullptr, t.row_count};
    const double s = scan.pushed_filter ? sc.predicate_selectivity(*scan.pushed_filter) : 1.0;
    // Rounding up keeps a rare match from vanishing: 10 rows at a selectivity of 0.01 give 0.1 and
    // so 1 row, while a selectivity of 0 still gives 0. The distinct counts below are clamped to
    // this filtered number, so it has to come first.
    out.rows = card_count_of(std::ceil(static_cast<double>(card_nonneg(t.row_count)) * s));
    out.columns = join_order::scan_column_distincts(scan.schema.columns, stats, out.rows);
    out.key_sets = join_order::scan_composite_distincts(stats, scan.schema.columns, out.rows);
    std::vector<std::string> primary;
    for (const auto& c : t.columns) {
        if (c.primary_key) primary.push_back(c.name);
    }
    // Without this test a table with no primary key would get a key over no columns, since
    // resolving an empty list succeeds.
    if (!primary.empty()) {
        if (auto cols = card_resolve_all(scan.schema.columns, primary)) card_add_declared_key(out, std::move(*cols));
    }
    for (const auto& u : t.unique_indexes) {
        if (auto cols = card_resolve_all(scan.schema.columns, u.columns)) card_add_declared_key(out, std::move(*cols));
    }
    return out;
}

// The estimate of a Filter over its input's. The node functions below keep the work apart from the
// recursion, so that the walk's frames, which a chain of joins repeats, stay small.
[[gnu::noinline]] RelationStats card_filter_over(const planner::FilterPlan& f, RelationStats child) {
    const types::Schema schema = f.input->output_schema();
    const ColumnStatsMap stats = join_order::statistics_from_distincts(card_distinct_map(child.columns, 0),
                                                                       child.columns.size(), schema.columns);
    // The selectivity context takes a signed row count, so an estimate above that range is cut to
    // the largest value that fits instead of turning negative.
    const std::int64_t rows_in = static_cast<std::int64_t>(std::min<std::uint64_t>(child.rows, kCardMaxI64));
    const SelectivityContext sc{schema.columns, &stats, rows_in};
    const std::uint64_t rows =
        card_count_of(std::ceil(static_cast<double>(rows_in) * sc.predicate_selectivity(f.predicate)));
    child.rows = rows;
    // The key sets keep their unique marks: removing rows cannot make two of the remaining ones
    // share a key.
    card_cap(child, rows);
    return child;
}

// Keeps the row count and carries over what is known of columns passed through as they are; a
// computed expression has an unknown count. For input (a, b) with a key on position 0 and output
// (b, a), `moved` maps 1 to 0 and 0 to 1, so the key ends up on position 1.
[[gnu::noinline]] RelationStats card_project_over(const planner::ProjectPlan& p, const RelationStats& child) {
    // Input position -> output position; a later expression naming the same column wins.
    std::vector<std::pair<std::uint64_t, std::uint64_t>> moved;
    RelationStats out;
    out.rows = child.rows;
    out.columns.reserve(p.expressions.size());
    for (std::size_t i = 0; i < p.expressions.size(); ++i) {
        const auto* c = p.expressions[i].as_if<E::Column>();
        if (c == nullptr) {
            out.columns.push_back(std::nullopt);
            continue;
        }
        auto m = std::find_if(moved.begin(), moved.end(), [&](const auto& e) { return e.first == c->index; });
        // When a column appears twice, both outputs get its distinct count, but keys follow the
        // last one: for (a, a) a key on a is recorded at position 1.
        if (m != moved.end()) m->second = i;
        else moved.emplace_back(c->index, i);
        out.columns.push_back(c->index < child.columns.size() ? child.columns[c->index] : std::nullopt);
    }
    for (const KeySet& k : child.key_sets) {
        KeySet shifted{{}, k.distinct_count, k.unique};
        bool all = true;
        // A key with a column projected away is dropped, since the columns that remain may repeat.
        for (const std::uint64_t c : k.columns) {
            auto m = std::find_if(moved.begin(), moved.end(), [&](const auto& e) { return e.first == c; });
            if (m == moved.end()) {
                all = false;
                break;
            }
            shifted.columns.push_back(m->second);
        }
        if (all) out.key_sets.push_back(std::move(shifted));
    }
    return out;
}

// The AND-conjuncts of a join condition, borrowed, left operand's first.
void card_conjunct_refs(const PlanExpr& e, std::vector<const PlanExpr*>& out) {
    planner::check_walk_stack();
    const auto* b = e.as_if<E::BinaryOp>();
    if (b != nullptr && b->op == BinaryOperator::And && b->left && b->right) {
        card_conjunct_refs(*b->left, out);
        card_conjunct_refs(*b->right, out);
        return;
    }
    out.push_back(&e);
}

// Works in one numbering for both inputs: left columns keep their positions and right ones start
// at nl, so with 3 left and 2 right columns the right input's column 1 is position 4. The right
// side's counts and keys are moved to match the condition.
[[gnu::noinline]] RelationStats card_join_over(const planner::JoinPlan& j, const RelationStats& l,
                                              const RelationStats& r) {
    const std::uint64_t nl = l.columns.size();
    const std::uint64_t nr = r.columns.size();
    const DistinctCountMap lmap = card_distinct_map(l.columns, 0);
    const DistinctCountMap rmap = card_distinct_map(r.columns, nl);
    const std::vector<KeySet> rkeys = join_order::shift_key_positions(r.key_sets, nl);
    std::vector<std::uint64_t> lids(nl), rids(nr);
    for (std::uint64_t i = 0; i < nl; ++i) lids[i] = i;
    for (std::uint64_t i = 0; i < nr; ++i) rids[i] = nl + i;

    std::vector<const PlanExpr*> all, kept;
    card_conjunct_refs(j.condition, all);
    std::vector<std::uint64_t> cols;
    // Only a conjunct that uses both inputs counts. With 3 left and 2 right columns, one over
    // positions 0 and 4 is kept, while one over position 1 alone, or over no column, has no effect
    // on the estimate.
    for (const PlanExpr* c : all) {
        cols.clear();
        collect_column_indices(*c, cols);
        const bool left = std::any_of(cols.begin(), cols.end(), [&](std::uint64_t i) { return i < nl; });
        const bool right = std::any_of(cols.begin(), cols.end(), [&](std::uint64_t i) { return i >= nl && i < nl + nr; });
        if (left && right) kept.push_back(c);
    }
    // With no linking conjunct every pair of rows is assumed to match, so the estimate is the
    // saturating product.
    const std::uint64_t inner =
        kept.empty() ? detail::sat_mul(l.rows, r.rows)
                     : join_order::estimate_join_rows(l.rows, r.rows, kept, lmap, rmap, l.key_sets, rkeys, lids, rids);
    std::uint64_t rows = inner;
    // An outer join returns each row of a preserved side at least once, so the inner estimate is
    // raised to that side's rows: inner 20 with 100 left rows gives 100 for Left. Full takes the
    // largest of the three numbers. Cross ignores the condition, even when conjuncts were kept.
    switch (j.join_type) {
        case JoinType::Inner: break;
        case JoinType::Left: rows = std::max(inner, l.rows); break;
        case JoinType::Right: rows = std::max(inner, r.rows); break;
        case JoinType::Full: rows = std::max({inner, l.rows, r.rows}); break;
        case JoinType::Cross: rows = detail::sat_mul(l.rows, r.rows); break;
        // These take the left row count whatever the condition is. For Semi and Anti that is an
        // upper bound, as they return a left row at most once.
        case JoinType::Semi:
        case JoinType::Anti:
        case JoinType::Asof:
        case JoinType::LeftAsof: rows = l.rows; break;
    }
    RelationStats out;
    out.rows = rows;
    const DistinctCountMap counts = join_order::join_distinct_counts(rows, kept, lmap, rmap, lids, rids);
    out.columns.reserve(nl + nr);
    for (std::uint64_t i = 0; i < nl + nr; ++i) out.columns.push_back(counts.get(i));
    out.key_sets = join_order::join_key_sets(rows, kept, l.key_sets, rkeys, lids, rids);
    return out;
}

}  // namespace

namespace join_order {

bool statistics_current(const TableMeta& t) {
    return t.statistics && t.statistics->row_count == t.row_count && t.statistics->schema_version == t.schema_version;
}

std::vector<std::optional<std::uint64_t>> scan_column_distincts(std::span<const types::ColumnDef> columns,
                                                                const TableStatisticsMeta* statistics,
                                                                std::uint64_t rows) {
    std::vector<std::optional<std::uint64_t>> out(columns.size());
    if (statistics == nullptr || statistics->columns.empty()) return out;
    for (std::size_t i = 0; i < columns.size(); ++i) {
        const auto st = statistics->columns.find(columns[i].name);
        if (st != statistics->columns.end()) out[i] = card_clamped(st->second.distinct_count, rows);
    }
    return out;
}

std::vector<KeySet> scan_composite_distincts(const TableStatisticsMeta* statistics,
                                             std::span<const types::ColumnDef> columns, std::uint64_t rows) {
    std::vector<KeySet> out;
    if (statistics == nullptr) return out;
    for (const auto& comp : statistics->composite_columns) {
        auto cols = card_resolve_all(columns, comp.columns);
        if (cols) out.push_back(KeySet{std::move(*cols), card_clamped(comp.distinct_count, rows), comp.unique});
    }
    return out;
}

std::vector<KeySet> shift_key_positions(std::span<const KeySet> keys, std::uint64_t offset) {
    std::vector<KeySet> out(keys.begin(), keys.end());
    for (KeySet& k : out) {
        for (auto& c : k.columns) c += offset;
    }
    return out;
}

ColumnStatsMap statistics_from_distincts(const DistinctCountMap& distincts, std::uint64_t n,
                                         std::span<const types::ColumnDef> columns) {
    ColumnStatsMap out;
    const std::uint64_t known = std::min<std::uint64_t>(n, columns.size());
    for (std::uint64_t p = 0; p < known; ++p) {
        const auto d = distincts.get(p);
        if (!d) continue;
        ColumnStatisticsMeta m;
        // The record is signed; an estimate beyond its range reads as the largest count it holds.
        m.distinct_count = static_cast<std::int64_t>(std::min<std::uint64_t>(*d, kCardMaxI64));
        out.insert_or_assign(columns[p].name, std::move(m));
    }
    return out;
}

RelationStats estimate_stats(const LogicalPlan& plan, const StatisticsSource& ctx) {
    planner::check_walk_stack();
    if (const auto* s = plan.as_if<P::Scan>()) return card_scan(*s, ctx);
    if (const auto* f = plan.as_if<P::Filter>()) return card_filter_over(*f, estimate_stats(*f->input, ctx));
    if (const auto* p = plan.as_if<P::Project>()) return card_project_over(*p, estimate_stats(*p->input, ctx));
    if (const auto* a = plan.as_if<P::Aggregate>()) {
        RelationStats out;
        const std::uint64_t child = estimate_rows(*a->input, ctx);
        // Assumes ten input rows per group, rounded up and at least 1: 25 rows give 3, and 0 rows
        // give 1. Dividing first avoids the overflow that child + 9 could have near the top of the
        // range. Without GROUP BY there is a single row.
        out.rows = a->group_by.empty() ? 1 : std::max<std::uint64_t>(child / 10 + (child % 10 != 0 ? 1 : 0), 1);
        out.columns.assign(a->group_by.size() + a->aggregates.size(), std::nullopt);
        return out;
    }
    if (const auto* s = plan.as_if<P::Sort>()) return estimate_stats(*s->input, ctx);
    if (const auto* w = plan.as_if<P::Window>()) return estimate_stats(*w->input, ctx);
    if (plan.is<P::Limit>() || plan.is<P::TopN>()) {
        const auto* l = plan.as_if<P::Limit>();
        const auto* t = plan.as_if<P::TopN>();
        RelationStats out = estimate_stats(l != nullptr ? *l->input : *t->input, ctx);
        const std::uint64_t cut = l != nullptr ? base::saturating_add(l->limit, l->offset)
                                               : base::saturating_add(t->limit, t->offset);
        out.rows = std::min(out.rows, cut);
        card_cap(out, out.rows);
        return out;
    }
    if (const auto* d = plan.as_if<P::Distinct>()) {
        RelationStats out = estimate_stats(*d->input, ctx);
        // Leaves half the rows, rounded up: 5 give 3, 1 stays 1 and 0 stays 0.
        out.rows -= out.rows / 2;
        card_cap(out, out.rows);
        for (auto& k : out.key_sets) k.unique = false;
        return out;
    }
    if (const auto* s = plan.as_if<P::SemiJoin>()) {
        // The right input is not visited: the estimate is the left one's, as if no left row were
        // removed.
        RelationStats out = estimate_stats(*s->left, ctx);
        for (auto& c : out.columns) {
            if (c) *c = std::min(*c, out.rows);
        }
        return out;
    }
    if (const auto* j = plan.as_if<P::Join>()) {
        const RelationStats l = estimate_stats(*j->left, ctx);
        return card_join_over(*j, l, estimate_stats(*j->right, ctx));
    }
    return RelationStats{};  // Empty
}

std::uint64_t estimate_rows(const LogicalPlan& plan, const StatisticsSource& ctx) { return estimate_stats(plan, ctx).rows; }

void estimate_left_spine_rows(const LogicalPlan& plan, const StatisticsSource& ctx,
                              const std::function<void(const LogicalPlan&, std::uint64_t)>& each) {
    std::vector<const LogicalPlan*> spine;
    const LogicalPlan* bottom = &plan;
    while (const auto* j = bottom->as_if<P::Join>()) {
        spine.push_back(bottom);
        bottom = j->left.get();
    }
    RelationStats stats = estimate_stats(*bottom, ctx);
    each(*bottom, stats.rows);
    // For (A join B) join C the spine is listed top first, so it is read backwards: `each` gets A,
    // then A join B, then the whole. `stats` serves as the left input of the next join. A plan
    // that is not a join gives a single call.
    for (auto it = spine.rbegin(); it != spine.rend(); ++it) {
        const auto& j = *(*it)->as_if<P::Join>();
        stats = card_join_over(j, stats, estimate_stats(*j.right, ctx));
        each(**it, stats.rows);
    }
}

}  // namespace join_order

}  // namespace korvel::sql::optimizer
