/*
 * Pins the fractions that the selectivity estimator gives for single predicates, with each
 * expected value worked out by hand. A test builds a predicate with the small expression helpers
 * and, where statistics matter, fills bounds, null count, distinct count or histogram for a column
 * name. `SelFixture::of` then joins schema, statistics and row count into a context and returns
 * the estimate. The tests move from fixed defaults to equality, numeric ranges and text
 * histograms. Where statistics vary from case to case, a new fixture is made for each, so nothing
 * carries over.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "sql/optimizer/selectivity.h"
#include "sql/optimizer_test_util.h"
#include "sql/planner_test_util.h"

namespace korvel::sql::optimizer {
namespace {

using namespace testing;
using planner::testing::show_expr;
using storage::catalog::schema::ColumnStatisticsMeta;
using storage::catalog::schema::HistogramBucketMeta;

PlanExpr sel_cmp(PlanExpr l, BinaryOperator op, PlanExpr r) { return bin(std::move(l), op, std::move(r)); }
// The list holds 0 to n - 1 on column 0. The expected values depend on its length: without
// statistics three entries give 3 * 0.1 = 0.3.
PlanExpr sel_in(std::size_t n, bool negated = false) {
    std::vector<ScalarValue> values;
    for (std::size_t i = 0; i < n; ++i) values.push_back(ScalarValue::int64(static_cast<std::int64_t>(i)));
    return PlanExpr::In{planner::box_expr(col(0)), std::move(values), negated};
}
PlanExpr sel_is_null(PlanExpr e) { return PlanExpr::IsNull{planner::box_expr(std::move(e))}; }
PlanExpr sel_is_not_null(PlanExpr e) { return PlanExpr::IsNotNull{planner::box_expr(std::move(e))}; }

// Both bounds belong to the bucket, so lo == hi describes a single value seen `n` times in the
// sample.
HistogramBucketMeta sel_bucket(std::int64_t lo, std::int64_t hi, std::uint32_t n) {
    return HistogramBucketMeta{ScalarValue::int64(lo), ScalarValue::int64(hi), n};
}

// Column 0 is "c" (INT64), column 1 "d" (INT64), column 2 "s" (VARCHAR).
struct SelFixture {
    types::Schema schema = schema_of({{"c"}, {"d"}, {"s", DataType::VarChar}});
    ColumnStatsMap stats;
    // With 100 rows a null count reads directly as a percentage: 20 NULLs are a share of 0.2.
    std::int64_t rows = 100;

    // The context is rebuilt on each call, so a test may change `stats` or `rows` between calls
    // and the next estimate sees it.
    double of(const PlanExpr& e) const {
        const SelectivityContext ctx{schema.columns, &stats, rows};
        const double a = ctx.predicate_selectivity(e);
        // The scan code's name for the same estimate answers the same.
        EXPECT_EQ(a, cardinality::predicate_selectivity(ctx, e));
        return a;
    }
};

TEST(PredicateSelectivity, DefaultsWithoutStatistics) {
    struct Case {
        PlanExpr e;
        double expected;
    };
    const PlanExpr c5 = eq(col(0), lit(5));
    // AND multiplies its sides, 0.1 * 0.1 = 0.01, and OR takes off the overlap, 0.1 + 0.1 - 0.01 =
    // 0.19. IN adds 0.1 per entry and stops at 1, so 12 entries give 1.0 rather than 1.2. Forms
    // without an estimate count as 1.0, which means they filter nothing.
    const Case cases[] = {
        {c5, 0.1},
        {sel_cmp(col(0), BinaryOperator::Neq, lit(5)), 0.9},
        {gt(col(0), lit(5)), 0.33},
        {eq(col(0), col(1)), 0.1},
        {sel_cmp(col(0), BinaryOperator::Neq, col(1)), 0.9},
        {sel_cmp(col(0), BinaryOperator::Lt, col(1)), 0.33},
        {and_(c5, eq(col(1), lit(2))), 0.01},
        {sel_cmp(c5, BinaryOperator::Or, eq(col(1), lit(2))), 0.19},
        {sel_is_null(col(0)), 0.05},
        {sel_is_not_null(col(0)), 0.95},
        {sel_in(3), 0.3},
        {sel_in(12), 1.0},
        {sel_in(3, true), 0.7},
        {sel_in(4, true), 0.6},
        {sel_cmp(col(0), BinaryOperator::In, lit(1)), 1.0},  // IN left as an operator
        {sel_cmp(col(0), BinaryOperator::Add, lit(1)), 1.0},
        {not_(c5), 1.0},
        {col(0), 1.0},
        {PlanExpr::Like{planner::box_expr(col(2)), "a%", false}, 1.0},
    };
    SelFixture f;
    for (const Case& c : cases) EXPECT_NEAR(f.of(c.e), c.expected, 1e-12) << show_expr(c.e);
    // A column outside the schema or a name missing from the map has no statistics either.
    f.stats["d"].distinct_count = 2;
    // The schema has three columns, so index 7 finds no name to look up. Borrowing the entry of
    // "d" would give 1/2 instead of 0.1.
    EXPECT_NEAR(f.of(eq(col(7), lit(1))), 0.1, 1e-12);
    EXPECT_NEAR(f.of(eq(col(0), lit(1))), 0.1, 1e-12);
    // Clearing first leaves "C" as the sole entry, so a lookup that ignored case would show up as
    // 0.5.
    f.stats.clear();
    f.stats["C"].distinct_count = 2;  // names match exactly
    EXPECT_NEAR(f.of(eq(col(0), lit(1))), 0.1, 1e-12);
}

TEST(PredicateSelectivity, EqualityFromBoundsHistogramAndDistinctCount) {
    struct Case {
        const char* what;
        ColumnStatisticsMeta stats;
        std::int64_t rows;
        PlanExpr e;
        double expected;
    };
    // The distinct count of 1000 would give 0.001, so an expected 0.0 can come only from the
    // bound.
    ColumnStatisticsMeta min10;
    min10.min_value = ScalarValue::int64(10);
    min10.distinct_count = 1000;
    ColumnStatisticsMeta max10 = min10;
    // Dropping the copied minimum leaves the maximum alone to rule out 11.
    max10.min_value.reset();
    max10.max_value = ScalarValue::int64(10);
    ColumnStatisticsMeta text_bound = min10;
    text_bound.min_value = ScalarValue::varchar("m");  // not comparable with a number: no verdict
    text_bound.distinct_count = 4;
    // Equality spreads the non-NULL share over the distinct values: (1 - 20/100) / 4 = 0.2. IN
    // leaves the NULLs out of account, so three entries give 3/4 = 0.75.
    ColumnStatisticsMeta d4;
    d4.distinct_count = 4;
    d4.null_count = 20;
    ColumnStatisticsMeta single;
    // The samples add up to 120, so the value 7 gets 30/120 = 0.25; dividing by the 100 table rows
    // would give 0.3. A value inside a wider bucket, or in none, falls back to 1/8 = 0.125.
    single.histogram = {sel_bucket(1, 5, 50), sel_bucket(7, 7, 30), sel_bucket(8, 20, 40)};
    single.distinct_count = 8;
    ColumnStatisticsMeta no_distinct;
    ColumnStatisticsMeta overfull;
    overfull.distinct_count = 1;
    overfull.null_count = -5;  // negative counts read as 0
    const Case cases[] = {
        {"below min", min10, 100, eq(col(0), lit(5)), 0.0},
        {"below min, literal first", min10, 100, eq(lit(5), col(0)), 0.0},
        {"above max", max10, 100, eq(col(0), lit(11)), 0.0},
        {"not comparable with min", text_bound, 100, eq(col(0), lit(5)), 0.25},
        {"distinct and nulls", d4, 100, eq(col(2), lits("x")), 0.2},
        {"neq is the complement", d4, 100, sel_cmp(col(0), BinaryOperator::Neq, lit(1)), 0.8},
        {"single-value bucket", single, 100, eq(col(0), lit(7)), 0.25},
        {"range bucket falls back", single, 100, eq(col(0), lit(3)), 0.125},
        {"no bucket holds it", single, 100, eq(col(0), lit(30)), 0.125},
        {"distinct count 0", no_distinct, 100, eq(col(0), lit(1)), 0.1},
        {"rows 0 divide by 1", d4, 0, eq(col(0), lit(1)), 0.0},  // 20 nulls of 1 row: clamped
        {"rows 1 divide by 1", overfull, 1, eq(col(0), lit(1)), 1.0},
        {"IN over distinct count", d4, 100, sel_in(3), 0.75},
        {"IN capped at 1", d4, 100, sel_in(5), 1.0},
        {"NOT IN over distinct count", d4, 100, sel_in(3, true), 0.25},
        {"IS NULL is the null share", d4, 100, sel_is_null(col(0)), 0.2},
        {"IS NOT NULL", d4, 100, sel_is_not_null(col(0)), 0.8},
        {"IS NULL not clamped", d4, 10, sel_is_null(col(0)), 2.0},
        {"IS NOT NULL clamped", d4, 10, sel_is_not_null(col(0)), 0.0},
        {"IS NULL over an expression", d4, 100, sel_is_null(sel_cmp(col(0), BinaryOperator::Add, lit(1))), 0.05},
    };
    for (const Case& c : cases) {
        SelFixture f;
        // Both columns get the same statistics because one case compares the text column and the
        // others use column 0.
        f.stats["c"] = c.stats;
        f.stats["s"] = c.stats;
        f.rows = c.rows;
        EXPECT_NEAR(f.of(c.e), c.expected, 1e-12) << c.what;
    }
    // The equality entry point answers alike.
    SelFixture f;
    f.stats["c"] = single;
    const SelectivityContext ctx{f.schema.columns, &f.stats, 120};
    // This call takes a column index and a value instead of an expression, and must find the same
    // single-value bucket, 30 of 120 samples.
    EXPECT_NEAR(ctx.equality_selectivity(0, ScalarValue::int64(7)), 0.25, 1e-12);
    EXPECT_NEAR(cardinality::equality_selectivity(ctx, 0, ScalarValue::int64(7)), 0.25, 1e-12);
}

TEST(PredicateSelectivity, RangesFromHistogramOrBounds) {
    struct Case {
        const char* what;
        PlanExpr e;
        double expected;
    };
    // Without a histogram a range is the literal's position between the bounds: c < 20 gives (20 -
    // 0) / (100 - 0) = 0.2. Applying the 50 NULLs would halve that to 0.1.
    ColumnStatisticsMeta bounds;
    bounds.min_value = ScalarValue::int64(0);
    bounds.max_value = ScalarValue::int64(100);
    bounds.null_count = 50;  // not applied without a histogram
    // Text bounds give no position for the number 50, so the range default of 0.33 must come back.
    ColumnStatisticsMeta text;
    text.min_value = ScalarValue::varchar("a");
    text.max_value = ScalarValue::varchar("z");
    // Equal bounds leave a width of zero, so the position formula would divide by zero and needs a
    // case of its own.
    ColumnStatisticsMeta flat;
    flat.min_value = ScalarValue::int64(5);
    flat.max_value = ScalarValue::int64(5);
    // 100 rows, 20 NULL; samples: [0,10] 40, [20,20] 20, [30,50] 40.
    ColumnStatisticsMeta hist;
    hist.null_count = 20;
    hist.histogram = {sel_bucket(0, 10, 40), sel_bucket(20, 20, 20), sel_bucket(30, 50, 40)};
    const Case cases[] = {
        {"c < 20 by bounds", sel_cmp(col(0), BinaryOperator::Lt, lit(20)), 0.2},
        {"20 > c mirrors", sel_cmp(lit(20), BinaryOperator::Gt, col(0)), 0.2},
        {"20 < c mirrors", sel_cmp(lit(20), BinaryOperator::Lt, col(0)), 0.8},
        {"c >= 25 by bounds", sel_cmp(col(0), BinaryOperator::Gte, lit(25)), 0.75},
        {"c > 200 clamps", gt(col(0), lit(200)), 0.0},
        {"text bounds", sel_cmp(col(2), BinaryOperator::Lt, lit(50)), 0.33},
        {"min = max, below", sel_cmp(col(1), BinaryOperator::Lt, lit(4)), 0.0},
        {"min = max, at", sel_cmp(col(1), BinaryOperator::Lte, lit(5)), 1.0},
        {"min = max, gt at", gt(col(1), lit(5)), 1.0},
        {"min = max, gt above", gt(col(1), lit(6)), 0.0},
        {"min = max, gte at", sel_cmp(col(1), BinaryOperator::Gte, lit(5)), 1.0},
    };
    for (const Case& c : cases) {
        SelFixture f;
        f.stats["c"] = bounds;
        f.stats["s"] = text;
        f.stats["d"] = flat;
        EXPECT_NEAR(f.of(c.e), c.expected, 1e-12) << c.what;
    }

    // The share of samples below the literal is scaled by the non-NULL share, 0.8. For c < 5 half
    // of the first bucket counts, 20 of 100 samples, giving 0.8 * 0.2 = 0.16. A greater-than is
    // the complement within the samples: c > 20 leaves out 40 + 20 and keeps 0.4, while c >= 20
    // leaves out just the first 40 and keeps 0.6.
    const Case hist_cases[] = {
        {"below every bucket", sel_cmp(col(0), BinaryOperator::Lt, lit(-1)), 0.0},
        {"inside a range bucket", sel_cmp(col(0), BinaryOperator::Lt, lit(5)), 0.8 * 0.2},
        {"between buckets", sel_cmp(col(0), BinaryOperator::Lt, lit(15)), 0.8 * 0.4},
        {"singleton, exclusive", sel_cmp(col(0), BinaryOperator::Lt, lit(20)), 0.8 * 0.4},
        {"singleton, inclusive", sel_cmp(col(0), BinaryOperator::Lte, lit(20)), 0.8 * 0.6},
        {"singleton, gt counts it below", gt(col(0), lit(20)), 0.8 * 0.4},
        {"singleton, gte", sel_cmp(col(0), BinaryOperator::Gte, lit(20)), 0.8 * 0.6},
        {"above every bucket, lt", sel_cmp(col(0), BinaryOperator::Lt, lit(99)), 0.8},
        {"above every bucket, gt", gt(col(0), lit(99)), 0.0},
        {"literal first mirrors", sel_cmp(lit(5), BinaryOperator::Gt, col(0)), 0.8 * 0.2},
    };
    for (const Case& c : hist_cases) {
        SelFixture f;
        f.stats["c"] = hist;
        EXPECT_NEAR(f.of(c.e), c.expected, 1e-12) << c.what;
    }
}

TEST(PredicateSelectivity, TextHistogramBucketsCountHalves) {
    // No null count is set, so the expected values are plain shares of the 100 samples.
    ColumnStatisticsMeta s;
    s.histogram = {HistogramBucketMeta{ScalarValue::varchar("b"), ScalarValue::varchar("f"), 50},
                   HistogramBucketMeta{ScalarValue::varchar("g"), ScalarValue::varchar("k"), 50}};
    struct Case {
        const char* v;
        BinaryOperator op;
        double expected;
    };
    // Strings have no distance to interpolate, so a value inside a bucket counts half of it: s <
    // 'd' takes 25 of 100, or 0.25. The upper bound 'f' also counts half when exclusive but the
    // whole bucket when inclusive, 0.5, and s >= 'f' is the complement of the exclusive share, 1 -
    // 0.25 = 0.75.
    const Case cases[] = {
        {"b", BinaryOperator::Lt, 0.0},  {"b", BinaryOperator::Lte, 0.5}, {"d", BinaryOperator::Lt, 0.25},
        {"f", BinaryOperator::Lt, 0.25}, {"f", BinaryOperator::Lte, 0.5}, {"f", BinaryOperator::Gte, 0.75},
        {"a", BinaryOperator::Lt, 0.0},  {"z", BinaryOperator::Lt, 1.0},  {"z", BinaryOperator::Gt, 0.0},
    };
    for (const Case& c : cases) {
        SelFixture f;
        f.stats["s"] = s;
        EXPECT_NEAR(f.of(sel_cmp(col(2), c.op, lits(c.v))), c.expected, 1e-12) << c.v;
    }
}

}  // namespace
}  // namespace korvel::sql::optimizer
