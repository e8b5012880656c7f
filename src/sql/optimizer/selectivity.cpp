/*
 * Estimates the share of rows a predicate keeps by recursing over its expression tree. AND and OR
 * combine the shares of their operands as if these were independent, while comparisons of a column
 * with a literal, null tests and IN lists consult the column's statistics. Equality tries the min
 * and max bounds, then a single-value histogram bucket, then the distinct count; ranges try the
 * histogram, then min and max. When the statistics needed are absent, a fixed default is returned.
 * Nothing is written to the context, so estimates do not depend on the order of calls.
 */
#include "sql/optimizer/selectivity.h"

#include <algorithm>
#include <compare>
#include <optional>

#include "types/compare_scalars.h"

namespace korvel::sql::optimizer {

namespace {

using planner::BinaryOperator;
using planner::PlanExpr;
using storage::catalog::schema::ColumnStatisticsMeta;
using types::ScalarValue;
using E = PlanExpr;

double sel_clamp01(double v) { return std::clamp(v, 0.0, 1.0); }

// Zero, negative and single-row counts all give 1.0, so dividing by the result never divides by
// zero.
double sel_rows(const SelectivityContext& c) { return c.row_count < 2 ? 1.0 : static_cast<double>(c.row_count); }

// A negative null count is read as zero. The result has no upper cap: 30 nulls over 10 rows give
// 3.0, so code that subtracts it from 1 has to clamp afterwards.
double sel_null_fraction(const SelectivityContext& c, const ColumnStatisticsMeta& s) {
    return static_cast<double>(std::max<std::int64_t>(s.null_count, 0)) / sel_rows(c);
}

// Maps the column's position to its name, then looks the name up. Null means no statistics, and
// callers then use their defaults. The pointer refers into the borrowed map.
const ColumnStatisticsMeta* sel_stats_of(const SelectivityContext& c, std::uint64_t column) {
    if (column >= c.columns.size() || c.column_stats == nullptr || c.column_stats->empty()) return nullptr;
    const auto it = c.column_stats->find(c.columns[column].name);
    return it == c.column_stats->end() ? nullptr : &it->second;
}

// Callers skip the histogram when this is zero, since they divide by it.
std::uint64_t sel_histogram_total(const ColumnStatisticsMeta& s) {
    std::uint64_t total = 0;
    for (const auto& b : s.histogram) total += b.sample_count;
    return total;
}

std::weak_ordering sel_order(const ScalarValue& a, const ScalarValue& b) {
    return types::compare_scalars(a, b, types::nulls_last);
}
bool sel_total_eq(const ScalarValue& a, const ScalarValue& b) { return sel_order(a, b) == 0; }

// A column and a literal in either order; `flipped` when the literal is on the left.
struct SelColumnLiteral {
    std::uint64_t column = 0;
    // Points into the literal of the examined expression, so it must not outlive that expression.
    const ScalarValue* value = nullptr;
    bool flipped = false;
};

std::optional<SelColumnLiteral> sel_column_literal(const E::BinaryOp& b) {
    if (!b.left || !b.right) return std::nullopt;
    const auto* lc = b.left->as_if<E::Column>();
    const auto* rl = b.right->as_if<E::Literal>();
    if (lc != nullptr && rl != nullptr) return SelColumnLiteral{lc->index, &rl->value, false};
    const auto* ll = b.left->as_if<E::Literal>();
    const auto* rc = b.right->as_if<E::Column>();
    if (ll != nullptr && rc != nullptr) return SelColumnLiteral{rc->index, &ll->value, true};
    return std::nullopt;
}

// Swapping the operands turns the comparison round: 5 < a is the same test as a > 5. Symmetric
// operators such as = stay as they are.
BinaryOperator sel_mirror(BinaryOperator op) {
    switch (op) {
        case BinaryOperator::Lt: return BinaryOperator::Gt;
        case BinaryOperator::Gt: return BinaryOperator::Lt;
        case BinaryOperator::Lte: return BinaryOperator::Gte;
        case BinaryOperator::Gte: return BinaryOperator::Lte;
        default: return op;
    }
}

// The share of a histogram bucket holding v that counts as below v.
double sel_bucket_part(const storage::catalog::schema::HistogramBucketMeta& b, const ScalarValue& v, bool inclusive) {
    // The caller has already placed v within the bounds, so in a single-value bucket v equals that
    // value and the bucket counts wholly or not at all.
    if (sel_total_eq(b.lower_bound, b.upper_bound)) return inclusive ? 1.0 : 0.0;
    const auto lo = b.lower_bound.to_f64();
    const auto hi = b.upper_bound.to_f64();
    const auto x = v.to_f64();
    if (lo && hi && x) {
        // Bounds that differ as scalars can still become equal as doubles; this keeps the division
        // below from having a zero divisor.
        if (*lo >= *hi) return inclusive ? 1.0 : 0.0;
        // Assumes values are spread evenly through the bucket: with bounds 10 and 20, v = 15 gives
        // 0.5.
        return sel_clamp01((*x - *lo) / (*hi - *lo));
    }
    if (sel_total_eq(v, b.lower_bound)) return inclusive ? 1.0 : 0.0;
    if (sel_total_eq(v, b.upper_bound)) return inclusive ? 1.0 : 0.5;
    // Without numeric forms there is no distance to measure, so a v strictly inside the bucket
    // counts half of it.
    return 0.5;
}

double sel_range(const SelectivityContext& c, std::uint64_t column, const ScalarValue& v, BinaryOperator op) {
    const ColumnStatisticsMeta* s = sel_stats_of(c, column);
    if (s == nullptr) return 0.33;
    const bool below = op == BinaryOperator::Lt || op == BinaryOperator::Lte;
    // Values equal to v count as below for <= and for > (answered as the complement of <=).
    const bool inclusive = op == BinaryOperator::Lte || op == BinaryOperator::Gt;
    const std::uint64_t total = sel_histogram_total(*s);
    if (!s->histogram.empty() && total > 0) {
        std::uint64_t before = 0;
        // Stays at 1.0 when v lies above the last bucket, as every sampled value is then below it.
        double w = 1.0;
        for (const auto& b : s->histogram) {
            // v lies in a gap before this bucket, or below the first one, so only the buckets
            // already passed count. This relies on buckets being in ascending order.
            if (sel_order(v, b.lower_bound) < 0) {
                w = static_cast<double>(before) / static_cast<double>(total);
                break;
            }
            if (sel_order(v, b.upper_bound) <= 0) {
                const double part = sel_bucket_part(b, v, inclusive);
                // With buckets 0 to 10 holding 40 samples and 10 to 20 holding 60, v = 15 gives
                // (40 + 60 * 0.5) / 100 = 0.7.
                w = (static_cast<double>(before) + static_cast<double>(b.sample_count) * part) / static_cast<double>(total);
                break;
            }
            const std::uint64_t next = before + b.sample_count;
            before = next < before ? UINT64_MAX : next;
        }
        // NULL rows pass neither < nor >, so the histogram's share applies only to the rest. With
        // w = 0.7 and a tenth of the rows NULL, < gives 0.63 and > gives 0.27.
        const double share = 1.0 - sel_null_fraction(c, *s);
        return sel_clamp01(below ? share * w : share * (1.0 - w));
    }
    if (s->min_value && s->max_value) {
        const auto lo = s->min_value->to_f64();
        const auto hi = s->max_value->to_f64();
        const auto x = v.to_f64();
        if (lo && hi && x) {
            if (*lo >= *hi) {
                if (below) return *hi <= *x ? 1.0 : 0.0;
                return *x <= *lo ? 1.0 : 0.0;
            }
            // Linear between the two bounds: min 0, max 200 and v = 50 give 0.25 for < and 0.75
            // for >.
            const double f = sel_clamp01((*x - *lo) / (*hi - *lo));
            return below ? f : 1.0 - f;
        }
    }
    return 0.33;
}

double sel_is_null(const SelectivityContext& c, const planner::Box<PlanExpr>& operand) {
    const auto* col = operand ? operand->as_if<E::Column>() : nullptr;
    const ColumnStatisticsMeta* s = col != nullptr ? sel_stats_of(c, col->index) : nullptr;
    return s != nullptr ? sel_null_fraction(c, *s) : 0.05;
}

}  // namespace

double SelectivityContext::equality_selectivity(std::uint64_t column, const ScalarValue& v) const {
    const ColumnStatisticsMeta* s = sel_stats_of(*this, column);
    if (s == nullptr) return 0.1;
    // Values that cannot be compared with a bound are neither below nor above it.
    if (s->min_value) {
        const auto o = v.partial_cmp(*s->min_value);
        if (o && *o < 0) return 0.0;
    }
    if (s->max_value) {
        const auto o = v.partial_cmp(*s->max_value);
        if (o && *o > 0) return 0.0;
    }
    const double share = 1.0 - sel_null_fraction(*this, *s);
    const std::uint64_t total = sel_histogram_total(*s);
    if (!s->histogram.empty() && total > 0) {
        for (const auto& b : s->histogram) {
            if (sel_order(b.lower_bound, v) <= 0 && sel_order(v, b.upper_bound) <= 0) {
                // Only a single-value bucket tells how often v itself occurs: 30 of 100 samples
                // with a tenth of the rows NULL give 0.27. A wider bucket ends the search and
                // leaves the answer to the distinct count.
                if (sel_total_eq(b.lower_bound, b.upper_bound)) {
                    return sel_clamp01(share * static_cast<double>(b.sample_count) / static_cast<double>(total));
                }
                break;
            }
        }
    }
    // Also keeps the division below from seeing a zero or negative count.
    if (s->distinct_count < 1) return 0.1;
    // Treats the distinct values as equally frequent: a non-null share of 0.9 over 30 values gives
    // 0.03.
    return sel_clamp01(share / static_cast<double>(s->distinct_count));
}

double SelectivityContext::predicate_selectivity(const PlanExpr& p) const {
    planner::check_walk_stack();
    if (const auto* b = p.as_if<E::BinaryOp>()) {
        const auto cl = sel_column_literal(*b);
        switch (b->op) {
            case BinaryOperator::Eq: return cl ? equality_selectivity(cl->column, *cl->value) : 0.1;
            case BinaryOperator::Neq: return cl ? 1.0 - equality_selectivity(cl->column, *cl->value) : 0.9;
            case BinaryOperator::Lt:
            case BinaryOperator::Gt:
            case BinaryOperator::Lte:
            case BinaryOperator::Gte:
                if (!cl) return 0.33;
                // sel_range expects the column on the left, so a flipped comparison is mirrored
                // first.
                return sel_range(*this, cl->column, *cl->value, cl->flipped ? sel_mirror(b->op) : b->op);
            case BinaryOperator::And: {
                if (!b->left || !b->right) return 1.0;
                return sel_clamp01(predicate_selectivity(*b->left) * predicate_selectivity(*b->right));
            }
            case BinaryOperator::Or: {
                if (!b->left || !b->right) return 1.0;
                const double l = predicate_selectivity(*b->left);
                const double r = predicate_selectivity(*b->right);
                // Subtracts the overlap so that rows passing both sides are not counted twice: 0.1
                // and 0.33 give 0.397.
                return sel_clamp01(l + r - l * r);
            }
            default: return 1.0;
        }
    }
    if (const auto* n = p.as_if<E::IsNull>()) return sel_is_null(*this, n->expr);
    if (const auto* n = p.as_if<E::IsNotNull>()) return sel_clamp01(1.0 - sel_is_null(*this, n->expr));
    if (const auto* in = p.as_if<E::In>()) {
        const double n = static_cast<double>(in->values.size());
        const auto* col = in->expr ? in->expr->as_if<E::Column>() : nullptr;
        const ColumnStatisticsMeta* s = col != nullptr ? sel_stats_of(*this, col->index) : nullptr;
        // Each listed value is taken to match one distinct value's share: 3 entries over 12
        // distinct values give 0.25, and NOT IN then gives 0.75. Repeated entries are counted
        // again, and the cap below holds long lists at 1.
        double f = s != nullptr && s->distinct_count >= 1 ? n / static_cast<double>(s->distinct_count)
                                                          : std::min(n * 0.1, 1.0);
        f = std::min(f, 1.0);
        return in->negated ? 1.0 - f : f;
    }
    // Any other expression counts as keeping all rows, which leaves the product of an enclosing
    // AND unchanged.
    return 1.0;
}

namespace cardinality {

double predicate_selectivity(const CardinalityStats& stats, const PlanExpr& predicate) {
    return stats.predicate_selectivity(predicate);
}

double equality_selectivity(const CardinalityStats& stats, std::uint64_t column, const ScalarValue& value) {
    return stats.equality_selectivity(column, value);
}

}  // namespace cardinality

}  // namespace korvel::sql::optimizer
