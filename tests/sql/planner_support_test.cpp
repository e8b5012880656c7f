/*
 * Checks the helpers that work out column metadata for the planner and optimizer: the output
 * columns of a projection, the distinct counts of single columns and of column groups, and the way
 * back from counts by position to statistics by name. Columns are known by their position in a
 * column list, while stored statistics are known by name, so most cases probe how the two are
 * matched. Inputs are built by hand, without parser or catalog, and results are compared as whole
 * values.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "sql/optimizer/cardinality.h"
#include "sql/planner/project_columns.h"

namespace korvel::sql {
namespace {

using optimizer::ColumnStatsMap;
using optimizer::DistinctCountMap;
using optimizer::KeySet;
using planner::BinaryOperator;
using planner::PlanExpr;
using storage::catalog::schema::ColumnStatisticsMeta;
using storage::catalog::schema::CompositeStatisticsMeta;
using storage::catalog::schema::TableStatisticsMeta;
using types::ColumnDef;
using types::DataType;
using types::ScalarValue;
using SupportDistincts = std::vector<std::optional<std::uint64_t>>;

// The type is the same for each column because the tests that use this list depend on names and
// positions alone.
std::vector<ColumnDef> support_columns(std::initializer_list<const char*> names) {
    std::vector<ColumnDef> out;
    for (const char* n : names) out.push_back(ColumnDef::make(n, DataType::Int64));
    return out;
}

// Sets nothing but the distinct count of each named column; the other fields keep their defaults.
TableStatisticsMeta support_stats(std::initializer_list<std::pair<const char*, std::int64_t>> distinct) {
    TableStatisticsMeta s;
    for (const auto& [name, n] : distinct) {
        ColumnStatisticsMeta c;
        c.distinct_count = n;
        s.columns[name] = c;
    }
    return s;
}

// The expected form of an entry in the statistics tests: a distinct count with the other fields at
// their defaults.
ColumnStatisticsMeta support_distinct_only(std::int64_t n) {
    ColumnStatisticsMeta m;
    m.distinct_count = n;
    return m;
}

// SELECT a, a + 1, b AS bee over (a FLOAT64, b INT32 NOT NULL DEFAULT 4, former name old_b).
TEST(PlannerSupport, ProjectCopiesReferencesNamesComputedColumnsAndAppliesAliases) {
    // Marked NOT NULL so that the copy in out[0] differs from a freshly made column, which is
    // nullable.
    ColumnDef a = ColumnDef::make("a", DataType::Float64);
    a.nullable = false;
    ColumnDef b = ColumnDef::make("b", DataType::Int32);
    b.nullable = false;
    // The id, default and former name are set so that the comparison with bee notices if a renamed
    // reference loses one of them.
    b.column_id = 9;
    b.default_value = types::DefaultValue::literal(ScalarValue::int32(4));
    b.previous_names = {"old_b"};
    const std::vector<ColumnDef> input{a, b};
    // The input has two columns, so column(2) points one past its end.
    const std::vector<PlanExpr> exprs{
        PlanExpr::column(0), PlanExpr::binary(PlanExpr::column(0), BinaryOperator::Add, PlanExpr::literal(ScalarValue::int64(1))),
        PlanExpr::column(1), PlanExpr::column(2)};
    // Shorter than the expressions: the last one keeps its own name.
    const std::vector<std::optional<std::string>> aliases{std::nullopt, std::nullopt, std::string("bee")};

    const std::vector<ColumnDef> out = planner::project_output_columns(exprs, input, aliases);
    // Stops the test here on a wrong size, since the checks below index up to out[3].
    ASSERT_EQ(out.size(), 4u);
    EXPECT_EQ(out[0], a);
    // Computed from a NOT NULL column, yet nullable and without the input's attributes.
    EXPECT_EQ(out[1], ColumnDef::make("expr_1", DataType::Float64));
    // Apart from the name, the aliased reference must equal the input column.
    ColumnDef bee = b;
    bee.name = "bee";
    EXPECT_EQ(out[2], bee);
    // A reference past the input is computed: the fallback type, its own position in the name.
    EXPECT_EQ(out[3], ColumnDef::make("expr_3", DataType::Int64));

    // An alias also renames a computed column.
    const std::vector<std::optional<std::string>> renamed{std::nullopt, std::string("next")};
    EXPECT_EQ(planner::project_output_columns(exprs, input, renamed)[1], ColumnDef::make("next", DataType::Float64));
}

TEST(PlannerSupport, ColumnDistinctsAreClampedAndFoundByExactName) {
    const std::vector<ColumnDef> cols = support_columns({"a", "b", "c", "d", "e"});
    const TableStatisticsMeta stats = support_stats({{"a", -5}, {"b", 2000}, {"C", 7}, {"d", 30}});
    // With 1000 rows, -5 is raised to 0, 2000 is cut to 1000 and 30 stays. The statistic "C" does
    // not match column c, and e has none, so both are unknown rather than zero.
    EXPECT_EQ(optimizer::join_order::scan_column_distincts(cols, &stats, 1000),
              (SupportDistincts{0, 1000, std::nullopt, 30, std::nullopt}));
    // With no rows a known count drops to 0, but an unknown one stays unknown.
    EXPECT_EQ(optimizer::join_order::scan_column_distincts(cols, &stats, 0), (SupportDistincts{0, 0, std::nullopt, 0, std::nullopt}));

    const TableStatisticsMeta no_columns;
    // SupportDistincts(5) holds five empty optionals: the result keeps one entry per column even
    // when there are no statistics.
    EXPECT_EQ(optimizer::join_order::scan_column_distincts(cols, &no_columns, 1000), SupportDistincts(5));
    EXPECT_EQ(optimizer::join_order::scan_column_distincts(cols, nullptr, 1000), SupportDistincts(5));
}

TEST(PlannerSupport, CompositeDistinctsMatchNamesIgnoringCaseAndSkipMissingColumns) {
    // `a` appears twice under different case: the first position is taken.
    const std::vector<ColumnDef> cols = support_columns({"A", "b", "a", "c"});
    TableStatisticsMeta stats;
    stats.composite_columns = {
        CompositeStatisticsMeta{{"a", "B"}, 50, 0, true},
        CompositeStatisticsMeta{{"b", "gone"}, 20, 0, true},
        CompositeStatisticsMeta{{"c", "A"}, -3, 0, false},
        CompositeStatisticsMeta{{"B"}, 5000, 0, false},
    };
    // Positions follow the order of names in the statistic, so {"c", "A"} gives {3, 0}. The group
    // with "gone" is dropped whole, not cut down to b. Counts are clamped to the row count as for
    // single columns: -3 becomes 0 and 5000 becomes 1000. The flag is carried over.
    EXPECT_EQ(optimizer::join_order::scan_composite_distincts(&stats, cols, 1000),
              (std::vector<KeySet>{{{0, 1}, 50, true}, {{3, 0}, 0, false}, {{1}, 1000, false}}));
    // Missing statistics give an empty list here, not one entry per column.
    EXPECT_TRUE(optimizer::join_order::scan_composite_distincts(nullptr, cols, 1000).empty());
}

// Adding 5 turns {0, 2} into {5, 7}; the count and flag stay, and a key without positions stays
// empty.
TEST(PlannerSupport, ShiftMovesEveryPositionAndKeepsTheRest) {
    const std::vector<KeySet> keys{{{0, 2}, 7, true}, {{1}, 3, false}, {{}, 1, true}};
    EXPECT_EQ(optimizer::join_order::shift_key_positions(keys, 5),
              (std::vector<KeySet>{{{5, 7}, 7, true}, {{6}, 3, false}, {{}, 1, true}}));
    EXPECT_EQ(optimizer::join_order::shift_key_positions(keys, 0), keys);
    EXPECT_TRUE(optimizer::join_order::shift_key_positions({}, 5).empty());
}

TEST(PlannerSupport, StatisticsFromDistinctsKeepPositionsBelowCountLaterNameWins) {
    DistinctCountMap d;
    d.set(0, 4);
    d.set(2, 9);
    d.set(3, 11);   // position 3 is not below n
    d.set(10, 1);   // nor a column at all
    const std::vector<ColumnDef> cols = support_columns({"x", "y", "x", "w"});
    // Both x columns lie below 3, so the count 9 at position 2 replaces the 4 at position 0. y has
    // no count and gets no entry.
    EXPECT_EQ(optimizer::join_order::statistics_from_distincts(d, 3, cols),
              (ColumnStatsMap{{"x", support_distinct_only(9)}}));
    // A count beyond the columns reads only the columns there are.
    EXPECT_EQ(optimizer::join_order::statistics_from_distincts(d, 20, cols),
              (ColumnStatsMap{{"x", support_distinct_only(9)}, {"w", support_distinct_only(11)}}));

    DistinctCountMap huge;
    // The statistic is a signed 64-bit number, so a larger count must stop at its maximum instead
    // of turning negative.
    huge.set(0, std::numeric_limits<std::uint64_t>::max());
    EXPECT_EQ(optimizer::join_order::statistics_from_distincts(huge, 1, cols),
              (ColumnStatsMap{{"x", support_distinct_only(std::numeric_limits<std::int64_t>::max())}}));
    EXPECT_TRUE(optimizer::join_order::statistics_from_distincts(DistinctCountMap{}, 4, cols).empty());
}

}  // namespace
}  // namespace korvel::sql
