/*
 * Checks row, distinct-count and key-set estimates by building small plans over an in-memory table
 * context and comparing them with exact expected numbers. The helpers put a three-column table in
 * the context, optionally attach statistics to it, and produce a scan whose output positions 0, 1
 * and 2 are id, a and b. Tests stack filters, projections, joins and other nodes on such scans and
 * pass the result to the estimator together with the context. Since the helpers return references
 * to the stored metadata, a test can alter a table or its statistics between two estimates. Each
 * test has its own context.
 */
#include <gtest/gtest.h>

#include <limits>
#include <string>
#include <vector>

#include "sql/optimizer/cardinality.h"
#include "sql/optimizer_test_util.h"

namespace korvel::sql::optimizer {
namespace {

using namespace testing;
using join_order::estimate_rows;
using join_order::estimate_stats;
using storage::catalog::schema::ColumnStatisticsMeta;
using storage::catalog::schema::CompositeStatisticsMeta;
using storage::catalog::schema::TableMeta;
using storage::catalog::schema::TableStatisticsMeta;
using storage::catalog::schema::UniqueIndexMeta;

// Serves both as a limit value that overflows once an offset is added and as the expected ceiling
// of a saturated product.
constexpr std::uint64_t kCardTestMax = std::numeric_limits<std::uint64_t>::max();
using CardCounts = std::vector<std::optional<std::uint64_t>>;

// A table (id, a, b) INT64 of `rows` rows in the context, with no statistics.
TableMeta& card_add_table(TableContext& ctx, const std::string& name, std::int64_t rows) {
    // Storing under a name already in the context replaces the whole entry, including any
    // statistics attached to it, so statistics must be added afterwards.
    TableMeta t;
    t.name = name;
    t.row_count = rows;
    // The value only has to differ from the one a test later writes into the statistics to make
    // them outdated; card_add_stats copies it.
    t.schema_version = 3;
    for (const char* c : {"id", "a", "b"}) t.columns.push_back(types::ColumnDef::make(c, DataType::Int64));
    return ctx.tables[name] = std::move(t);
}

// Statistics taken at the table's current row count and version unless told otherwise.
TableStatisticsMeta& card_add_stats(TableMeta& t, std::initializer_list<std::pair<const char*, std::int64_t>> distinct) {
    // Names and counts are stored unchecked, so a test can pass a count above the row count or a
    // name whose case differs from the column's. A second call replaces the earlier statistics
    // instead of merging with them.
    TableStatisticsMeta s;
    s.row_count = t.row_count;
    s.schema_version = t.schema_version;
    for (const auto& [name, n] : distinct) {
        ColumnStatisticsMeta c;
        c.distinct_count = n;
        s.columns[name] = c;
    }
    t.statistics = std::move(s);
    return *t.statistics;
}

// The column order fixes the meaning of col(n) in every test: 1 is a, and above a join of two such
// scans the right side starts at 3.
LogicalPlan card_scan(const std::string& name) { return scan(name, {{"id"}, {"a"}, {"b"}}); }

TEST(CardinalityModel, ScansReadCurrentStatisticsOnly) {
    TableContext ctx;
    // Not in the map.
    const auto unknown = estimate_stats(card_scan("nowhere"), ctx);
    // An unknown table gets a huge row count, 2^62 - 1, rather than 0, so it isn't mistaken for an
    // empty one.
    EXPECT_EQ(unknown.rows, 4611686018427387903u);
    // The parenthesised 3 is a size: three entries that are all nullopt, meaning one unknown count
    // for each scanned column.
    EXPECT_EQ(unknown.columns, CardCounts(3));
    EXPECT_TRUE(unknown.key_sets.empty());

    // Statistics taken at 900 rows of a table now holding 1000 are ignored: a = 1 gives the default 0.1.
    TableMeta& stale = card_add_table(ctx, "stale", 1000);
    card_add_stats(stale, {{"a", 2}}).row_count = 900;
    LogicalPlan pushed = card_scan("stale");
    node<ScanPlan>(pushed).pushed_filter = eq(col(1), lit(1));
    // 1000 * 0.1 = 100. Had the outdated count of 2 been used, the result would be 1000 / 2 = 500.
    EXPECT_EQ(estimate_rows(pushed, ctx), 100u);
    EXPECT_EQ(estimate_stats(pushed, ctx).columns, CardCounts(3));
    // Taken under another schema version: ignored as well.
    TableMeta& old_version = card_add_table(ctx, "old", 1000);
    // The table itself is at version 3, and the row counts agree, so the version alone causes the
    // rejection.
    card_add_stats(old_version, {{"a", 2}}).schema_version = 2;
    EXPECT_EQ(estimate_stats(card_scan("old"), ctx).columns, CardCounts(3));

    // Current: counts capped at the rows, names exact, the filter uses them.
    TableMeta& cur = card_add_table(ctx, "cur", 1000);
    card_add_stats(cur, {{"id", 5000}, {"a", 4}, {"B", 9}});
    LogicalPlan filtered = card_scan("cur");
    node<ScanPlan>(filtered).pushed_filter = eq(col(1), lit(1));
    const auto s = estimate_stats(filtered, ctx);
    // With 4 distinct values of a, equality keeps 1000 / 4 = 250 rows.
    EXPECT_EQ(s.rows, 250u);
    // The 5000 for id ends at the 250 filtered rows, a stays at 4, and "B" does not match column
    // b, which stays unknown. The extra parentheses stop the macro from splitting the braces at
    // their commas.
    EXPECT_EQ(s.columns, (CardCounts{250, 4, std::nullopt}));

    // Negative metadata counts read as 0.
    card_add_table(ctx, "neg", -5);
    EXPECT_EQ(estimate_rows(card_scan("neg"), ctx), 0u);
}

TEST(CardinalityModel, ScanKeySetsFromCompositeStatisticsAndDeclaredKeys) {
    TableContext ctx;
    TableMeta& t = card_add_table(ctx, "t", 1000);
    t.columns[0].primary_key = true;
    // Unlike column statistics, key column names match regardless of case: "B" resolves to
    // position 2. An index naming a column the table lacks is dropped.
    t.unique_indexes = {UniqueIndexMeta{"u_ab", {"B", "a"}}, UniqueIndexMeta{"u_gone", {"gone"}},
                        UniqueIndexMeta{"u_id", {"id"}}};
    auto& stats = card_add_stats(t, {});
    // The first entry is not marked unique here, so the true expected for it below must come from
    // u_ab, even though that index lists the columns in the other order. The second entry
    // disappears because one of its columns does not exist.
    stats.composite_columns = {CompositeStatisticsMeta{{"a", "b"}, 700, 0, false},
                               CompositeStatisticsMeta{{"a", "missing"}, 5, 0, true},
                               CompositeStatisticsMeta{{"ID", "b"}, 5000, 0, true}};
    const auto s = estimate_stats(card_scan("t"), ctx);
    // The vector comparison is ordered: sets from composite statistics come first, followed by
    // declared keys that are not already present.
    const std::vector<KeySet> expected{
        KeySet{{1, 2}, 700, true},   // the unique index over the same columns marks it
        KeySet{{0, 2}, 1000, true},  // capped at the rows
        KeySet{{0}, 1000, true},     // the primary key; the unique index on id adds nothing new
    };
    EXPECT_EQ(s.key_sets, expected);

    // Stale statistics: only the declared keys remain.
    stats.row_count = 1;
    const auto stale = estimate_stats(card_scan("t"), ctx);
    // With no composite entry left to merge into, u_ab appears as its own set, in the index's
    // column order, with the table's row count as its distinct count.
    EXPECT_EQ(stale.key_sets, (std::vector<KeySet>{KeySet{{0}, 1000, true}, KeySet{{2, 1}, 1000, true}}));
}

TEST(CardinalityModel, RowsPerNodeKind) {
    TableContext ctx;
    card_add_table(ctx, "t100", 100);
    card_add_table(ctx, "t95", 95);
    card_add_table(ctx, "t8", 8);
    card_add_table(ctx, "t7", 7);
    card_add_table(ctx, "t1", 1);
    card_add_table(ctx, "t0", 0);
    auto agg = [](std::vector<PlanExpr> group, LogicalPlan in) {
        planner::AggregatePlan a;
        a.group_by = std::move(group);
        a.aggregates.push_back(planner::AggregateExpr{planner::AggFunc::Count, planner::box_expr(col(0)), false});
        a.input = planner::box_plan(std::move(in));
        return LogicalPlan(std::move(a));
    };
    auto distinct = [](LogicalPlan in) { return LogicalPlan(planner::DistinctPlan{planner::box_plan(std::move(in))}); };
    struct Case {
        const char* what;
        LogicalPlan plan;
        std::uint64_t rows;
    };
    // Fractions round up: grouping 95 rows gives 9.5, so 10, and distinct over 7 gives 3.5, so 4.
    // Grouping an empty input still gives 1. A limit counts the skipped rows too, 10 + 5 = 15, but
    // never exceeds its input. In the saturating case a wrapped sum would be 4 and would wrongly
    // undercut the 8 input rows.
    const Case cases[] = {
        {"aggregate without groups", agg({}, card_scan("t100")), 1},
        {"aggregate over 95", agg({col(1)}, card_scan("t95")), 10},
        {"aggregate over 0", agg({col(1)}, card_scan("t0")), 1},
        {"distinct of 7", distinct(card_scan("t7")), 4},
        {"distinct of 1", distinct(card_scan("t1")), 1},
        {"limit 10 offset 5 over 100", limit(10, 5, card_scan("t100")), 15},
        {"limit over 8", limit(10, 5, card_scan("t8")), 8},
        {"limit saturating", limit(kCardTestMax, 5, card_scan("t8")), 8},
        {"topn", topn({SortKey{col(0), false}}, 3, 0, card_scan("t100")), 3},
        {"sort", sort({SortKey{col(0), false}}, card_scan("t95")), 95},
        {"empty", LogicalPlan(planner::EmptyPlan{}), 0},
        {"project over empty", project({lit(1)}, LogicalPlan(planner::EmptyPlan{})), 0},
        {"filter without statistics", filter(eq(col(0), lit(3)), card_scan("t100")), 10},
        {"filter rounds up", filter(gt(col(0), lit(3)), card_scan("t7")), 3},
    };
    for (const Case& c : cases) EXPECT_EQ(estimate_rows(c.plan, ctx), c.rows) << c.what;
    // The output is the group column followed by the count, and neither has a known distinct
    // count.
    EXPECT_EQ(estimate_stats(agg({col(1)}, card_scan("t95")), ctx).columns, CardCounts(2));
    EXPECT_TRUE(estimate_stats(LogicalPlan(planner::EmptyPlan{}), ctx).columns.empty());
}

TEST(CardinalityModel, FiltersProjectsAndDistinctCarryCountsAndKeys) {
    TableContext ctx;
    TableMeta& t = card_add_table(ctx, "t", 1000);
    t.columns[0].primary_key = true;
    card_add_stats(t, {{"id", 1000}, {"a", 4}, {"b", 500}});

    // The filter judges a = 1 by the input's estimated count of a, then caps the counts at its rows.
    const auto f = estimate_stats(filter(eq(col(1), lit(1)), card_scan("t")), ctx);
    EXPECT_EQ(f.rows, 250u);
    // Only b and id exceed the 250 remaining rows and are cut down; a keeps its 4.
    EXPECT_EQ(f.columns, (CardCounts{250, 4, 250}));
    EXPECT_EQ(f.key_sets, (std::vector<KeySet>{KeySet{{0}, 250, true}}));

    // Columns move with plain column expressions; a key survives only when all its columns do.
    const auto p = estimate_stats(project({col(2), PlanExpr::binary(col(0), BinaryOperator::Add, lit(1)), col(0)},
                                          card_scan("t")),
                                  ctx);
    // The computed id + 1 has no known count, while b and id carry theirs to their new positions.
    EXPECT_EQ(p.columns, (CardCounts{500, std::nullopt, 1000}));
    // The key on id follows its column from position 0 to position 2.
    EXPECT_EQ(p.key_sets, (std::vector<KeySet>{KeySet{{2}, 1000, true}}));
    EXPECT_TRUE(estimate_stats(project({col(1)}, card_scan("t")), ctx).key_sets.empty());

    const auto d = estimate_stats(LogicalPlan(planner::DistinctPlan{planner::box_plan(card_scan("t"))}), ctx);
    EXPECT_EQ(d.rows, 500u);
    EXPECT_EQ(d.columns, (CardCounts{500, 4, 500}));
    // Distinct halves 1000 rows to 500 and caps the key's count there, but the set is no longer
    // marked unique, unlike after a filter.
    EXPECT_EQ(d.key_sets, (std::vector<KeySet>{KeySet{{0}, 500, false}}));
}

TEST(CardinalityModel, JoinsByType) {
    TableContext ctx;
    card_add_stats(card_add_table(ctx, "a", 1000), {{"id", 1000}});
    card_add_stats(card_add_table(ctx, "b", 5000), {{"id", 900}});
    card_add_table(ctx, "empty", 0);
    card_add_table(ctx, "big", std::int64_t{1} << 40);
    // Position 3 is the right input's id, because the left scan contributes three columns.
    const PlanExpr on_id = eq(col(0), col(3));
    struct Case {
        const char* what;
        const char* left;
        const char* right;
        JoinType type;
        PlanExpr condition;
        std::uint64_t rows;
    };
    // The inner join gives 1000 * 5000 / max(1000, 900) = 5000. In the left join the extra
    // comparison would push the estimate lower, so the 5000 left rows act as a floor; right and
    // full joins keep their preserved side in the same way. Conjuncts that do not link both inputs
    // leave the full product, 1000 * 5000. The cross join would need 2^80 rows, which does not fit
    // in 64 bits.
    const Case cases[] = {
        {"inner on id", "a", "b", JoinType::Inner, on_id, 5000},
        {"left never below its input", "b", "a", JoinType::Left, and_(on_id, gt(col(1), col(4))), 5000},
        {"right with an empty left", "empty", "b", JoinType::Right, on_id, 5000},
        {"inner with an empty left", "empty", "b", JoinType::Inner, on_id, 0},
        {"full", "a", "empty", JoinType::Full, on_id, 1000},
        {"semi", "a", "b", JoinType::Semi, on_id, 1000},
        {"asof", "b", "a", JoinType::Asof, on_id, 5000},
        {"one-sided conjuncts give the product", "a", "b", JoinType::Inner, and_(eq(col(1), lit(1)), litb(true)),
         5000000},
        {"cross saturates", "big", "big", JoinType::Cross, litb(true), kCardTestMax},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(estimate_rows(join(card_scan(c.left), card_scan(c.right), c.type, c.condition), ctx), c.rows)
            << c.what;
    }
    const auto s = estimate_stats(join(card_scan("a"), card_scan("b"), JoinType::Inner, on_id), ctx);
    // Both equated id columns take the smaller count, 900; neither table has statistics for a or
    // b.
    EXPECT_EQ(s.columns, (CardCounts{900, std::nullopt, std::nullopt, 900, std::nullopt, std::nullopt}));

    // A SemiJoin node estimates its left input alone.
    planner::SemiJoinPlan sj{planner::box_plan(card_scan("a")), planner::box_plan(card_scan("empty")), on_id, {}, {},
                             false};
    const auto semi = estimate_stats(LogicalPlan(std::move(sj)), ctx);
    EXPECT_EQ(semi.rows, 1000u);
    EXPECT_EQ(semi.columns, (CardCounts{1000, std::nullopt, std::nullopt}));
}

}  // namespace
}  // namespace korvel::sql::optimizer
