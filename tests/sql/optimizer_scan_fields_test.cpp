/*
 * Checks the rules that fill in a scan's optional fields: the columns to read, zone map entries,
 * bloom and index columns, a time range and partition values. Projection pushdown works downwards
 * from a Project, through joins and aggregates where it can. The other rules read the predicate of
 * a Filter directly on the scan and leave that Filter in place. The tests run a rule, follow the
 * plan to the scan and compare the field. Many then run it again, since a second run must report
 * no change.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "sql/optimizer/projection_pushdown.h"
#include "sql/optimizer/scan_annotations.h"
#include "sql/optimizer/time_range.h"
#include "sql/optimizer_test_util.h"
#include "sql/planner_test_util.h"

namespace korvel::sql::optimizer {
namespace {

using namespace testing;
using planner::FilterPlan;
using planner::JoinPlan;
using planner::ProjectPlan;
using Op = BinaryOperator;

// Fits only a plan whose root is a Filter with the scan directly below it. The reference points
// into p.
ScanPlan& sf_scan_under_filter(LogicalPlan& p) { return node<ScanPlan>(*node<FilterPlan>(p).input); }

TEST(ProjectionPushdown, ProjectOverScanSetsTheColumnsItReads) {
    auto r = ProjectionPushdown::apply(project({col(1), col(0)}, scan_abc()));
    EXPECT_TRUE(r.changed);
    auto& s = node<ScanPlan>(*node<ProjectPlan>(r.plan).input);
    // The Project reads #1 before #0, but the scan's list is in ascending order; the output order
    // remains the Project's business.
    EXPECT_EQ(s.projection, (std::vector<std::uint64_t>{0, 1}));
    EXPECT_FALSE(ProjectionPushdown::apply(std::move(r.plan)).changed);

    // A different projection already there is replaced.
    LogicalPlan narrowed = scan_abc();
    node<ScanPlan>(narrowed).projection = std::vector<std::uint64_t>{2};
    auto replaced = ProjectionPushdown::apply(project({col(0)}, std::move(narrowed)));
    EXPECT_TRUE(replaced.changed);
    EXPECT_EQ(node<ScanPlan>(*node<ProjectPlan>(replaced.plan).input).projection, std::vector<std::uint64_t>{0});
}

TEST(ProjectionPushdown, LeavesScansItCannotNarrow) {
    // The first Project reads no column at all, which leaves the scan without a projection. In the
    // other two a Filter or a Limit stands between the Project and the scan, and the rule does not
    // look through it.
    const LogicalPlan cases[] = {
        project({lit(1), lits("x")}, scan_abc()),
        project({col(0)}, filter(eq(col(1), lit(1)), scan_abc())),
        project({col(0)}, limit(1, 0, scan_abc())),
    };
    for (const auto& in : cases) {
        auto r = ProjectionPushdown::apply(in);
        EXPECT_FALSE(r.changed);
        EXPECT_TRUE(r.plan.eq(in));
    }
}

// Above the join, l takes positions 0 to 4 and r takes 5 and 6, so #6 is r.1 and #5 is r.0. Each
// input gets what the Project reads plus what the condition needs.
TEST(ProjectionPushdown, JoinInputsGetOnlyWhatTheyLack) {
    // l has five columns, r two; the Project reads l.0 and r.1, the condition l.1 = r.0.
    auto left = scan("l", {{"a"}, {"b"}, {"c"}, {"d"}, {"e"}});
    auto right = scan("r", {{"x"}, {"y"}});
    const LogicalPlan in = project({col(0), col(6)}, join(left, right, JoinType::Inner, eq(col(1), col(5))));
    auto r = ProjectionPushdown::apply(in);
    EXPECT_TRUE(r.changed);
    auto& j = node<JoinPlan>(*node<ProjectPlan>(r.plan).input);
    EXPECT_EQ(node<ScanPlan>(*j.left).projection, (std::vector<std::uint64_t>{0, 1}));
    // Both columns of r are read, so there is nothing to narrow and the field stays unset.
    EXPECT_FALSE(node<ScanPlan>(*j.right).projection);

    // An output schema that is not the plain concatenation is left alone.
    LogicalPlan renamed = in;
    // A reference into the copied plan, so the assignment below changes the schema recorded in the
    // join while both scans keep their names.
    auto& recorded = node<JoinPlan>(*node<ProjectPlan>(renamed).input).output_schema;
    types::Schema other = recorded.to_schema();
    other.columns[0].name = "other";
    recorded = planner::SchemaSlice(std::move(other));
    auto untouched = ProjectionPushdown::apply(renamed);
    EXPECT_FALSE(untouched.changed);
    EXPECT_TRUE(untouched.plan.eq(renamed));
}

// What the scans must read is decided at the aggregate: its group key #6 and its sum over #2,
// joined by #1 = #5. That makes {1, 2} on the left and {0, 1} on the right, where z is dropped.
TEST(ProjectionPushdown, AnAggregateOverAJoinHandsItsInputsTheColumnsItReads) {
    // GROUP BY r.y, sum(l.c) over l JOIN r ON l.b = r.x, under a TopN: l reads b and c, r reads x and y.
    auto left = scan("l", {{"a"}, {"b"}, {"c"}, {"d"}, {"e"}});
    auto right = scan("r", {{"x"}, {"y"}, {"z"}});
    planner::AggregatePlan agg;
    agg.group_by.push_back(col(6));
    agg.aggregates.push_back(planner::AggregateExpr{planner::AggFunc::Sum, planner::Box<PlanExpr>(col(2)), false});
    // The count has an empty argument box and so adds no column to the set.
    agg.aggregates.push_back(planner::AggregateExpr{planner::AggFunc::Count, planner::Box<PlanExpr>(), false});
    agg.input = planner::box_plan(join(left, right, JoinType::Inner, eq(col(1), col(5))));
    // These positions are the aggregate's own outputs, not columns of the join: #0 is the group
    // key and #1 the sum.
    const LogicalPlan in = project({col(0), col(1)}, topn({}, 5, 0, LogicalPlan(std::move(agg))));
    auto r = ProjectionPushdown::apply(in);
    EXPECT_TRUE(r.changed);
    auto& top = node<planner::TopNPlan>(*node<ProjectPlan>(r.plan).input);
    auto& j = node<JoinPlan>(*node<planner::AggregatePlan>(*top.input).input);
    EXPECT_EQ(node<ScanPlan>(*j.left).projection, (std::vector<std::uint64_t>{1, 2}));
    EXPECT_EQ(node<ScanPlan>(*j.right).projection, (std::vector<std::uint64_t>{0, 1}));
    EXPECT_FALSE(ProjectionPushdown::apply(std::move(r.plan)).changed);
}

// Expected fields for one predicate. zone_columns follows the order of the predicate and keeps
// repeats, while bloom and index are sorted by bytes and hold each name once.
struct AnnotationCase {
    const char* name;
    PlanExpr predicate;
    std::vector<std::string> zone_columns;
    std::vector<std::string> bloom;
    std::vector<std::string> index;
};

TEST(ScanAnnotations, ZoneMapBloomAndIndexColumnsFromThePredicate) {
    // Each rule accepts different comparisons. A zone map entry needs column = literal. The bloom
    // list takes equalities, including one against another column, where the left column is used.
    // The index list also takes the range on b. An inequality counts for none of them, nor does a
    // literal on the left, a term under OR or a position outside the schema. In byte order the
    // capital B comes before a, which is why the last two lists start with it.
    const AnnotationCase cases[] = {
        {"mixed", and_(and_(eq(col(0), lit(5)), gt(col(1), lit(3))), bin(col(2), Op::Neq, lit(2))), {"a"}, {"a"},
         {"a", "b"}},
        {"literal on the left", eq(lit(5), col(0)), {}, {}, {}},
        {"column against column", eq(col(0), col(1)), {}, {"a"}, {"a"}},
        {"repeats stay in zone maps only", and_(eq(col(0), lit(1)), eq(col(0), lit(1))), {"a", "a"}, {"a"}, {"a"}},
        {"under OR", bin(eq(col(0), lit(1)), Op::Or, eq(col(1), lit(2))), {}, {}, {}},
        {"byte order", and_(eq(col(0), lit(1)), eq(col(3), lit(2))), {"a", "B"}, {"B", "a"}, {"B", "a"}},
        {"outside the schema", eq(col(9), lit(1)), {}, {}, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto plan = filter(c.predicate, scan("t", {{"a"}, {"b"}, {"c"}, {"B"}}));
        // The plan passes through all three rules in turn, so each one must keep the fields set by
        // those before it. The functions also need one common signature for this list to compile.
        for (auto fn : {&ZoneMapPushdown::apply, &BloomColumnSelection::apply, &IndexColumnSelection::apply}) {
            auto r = fn(std::move(plan));
            plan = std::move(r.plan);
        }
        auto& s = sf_scan_under_filter(plan);
        std::vector<std::string> zone;
        for (const auto& z : s.zone_map_filters) {
            zone.push_back(z.column);
            // An equality becomes a range of a single point.
            EXPECT_EQ(z.min_value, z.max_value);
        }
        EXPECT_EQ(zone, c.zone_columns);
        EXPECT_EQ(s.bloom_filter_columns, c.bloom);
        EXPECT_EQ(s.index_columns, c.index);
        // Runs on the finished plan, so a rule must recognise its own earlier result and not add
        // its entries again.
        for (auto fn : {&ZoneMapPushdown::apply, &BloomColumnSelection::apply, &IndexColumnSelection::apply}) {
            auto again = fn(std::move(plan));
            EXPECT_FALSE(again.changed);
            plan = std::move(again.plan);
        }
    }
}

TEST(ScanAnnotations, ZoneMapHoldsTheLiteralAndOnlyAFilterDirectlyOnTheScanCounts) {
    auto r = ZoneMapPushdown::apply(filter(eq(col(0), lit(5)), scan_abc()));
    EXPECT_TRUE(r.changed);
    const auto& z = sf_scan_under_filter(r.plan).zone_map_filters;
    ASSERT_EQ(z.size(), 1u);
    EXPECT_EQ(z[0].column, "a");
    EXPECT_EQ(z[0].min_value, ScalarValue::int64(5));

    // The last two plans do contain a Filter directly on a scan, but below another node. A rule
    // looks only at the root of the plan it is given and does not search further down.
    const LogicalPlan elsewhere[] = {
        filter(eq(col(0), lit(5)), project({col(0)}, scan_abc())),
        topn({SortKey{col(0), false}}, 1, 0, filter(eq(col(0), lit(5)), scan_abc())),
        join(filter(eq(col(0), lit(5)), scan_abc()), scan_abc("u"), JoinType::Inner, litb(true)),
    };
    for (const auto& in : elsewhere) {
        for (auto fn : {&ZoneMapPushdown::apply, &BloomColumnSelection::apply, &IndexColumnSelection::apply}) {
            auto out = fn(in);
            EXPECT_FALSE(out.changed);
            EXPECT_TRUE(out.plan.eq(in));
        }
    }
}

// Positions used below: ts #0, price #1 with scale 2, small #2, p #3, region #4, d #5 and other
// #6. The types differ so that constants have to be converted.
LogicalPlan tr_scan() {
    return scan("m", {{"ts", DataType::Timestamp},
                      {"price", DataType::Decimal, 2},
                      {"small", DataType::Int8},
                      {"p"},
                      {"region", DataType::VarChar},
                      {"d", DataType::Date},
                      {"other"}});
}

// The plan is local, so the schema is returned by value.
types::Schema tr_schema() {
    LogicalPlan p = tr_scan();
    return node<ScanPlan>(p).schema;
}

// The values are INT64 whatever the type of column c, so a list on the INT8 column goes through a
// conversion.
PlanExpr tr_in(std::uint64_t c, std::vector<std::int64_t> vals, bool negated = false) {
    std::vector<ScalarValue> values;
    for (auto v : vals) values.push_back(ScalarValue::int64(v));
    return PlanExpr::In{planner::box_expr(col(c)), std::move(values), negated};
}

// The constant is converted to the column's type before it becomes a bound, and a bound that does
// not fit is left out. When a bound is given twice, the start comes from the left conjunct and the
// end from the right one, so the range need not be the tightest: ts > 5 AND ts > 10 starts at 5.
TEST(TimeRangePushdown, BoundsFromComparisonsWithConstants) {
    using TR = planner::TimeRange;
    auto ts = [](std::int64_t v) { return ScalarValue::timestamp(v); };
    struct Case {
        const char* name;
        PlanExpr predicate;
        std::optional<TR> range;
    };
    // Timestamps count microseconds since 1970, so the first case covers January 2024. At scale 2
    // the decimal 12.345 is stored as 1235 and the integer 12 as 1200. The INT8 column cannot hold
    // 300, so no range results. Noon on 1969-12-31 is half a day before day 0 and floors to -1;
    // cutting towards zero would give day 0.
    const Case cases[] = {
        {"month of timestamps",
         and_(bin(col(0), Op::Gte, lits("2024-01-01")), bin(col(0), Op::Lt, lits("2024-02-01"))),
         TR{"ts", ts(1704067200000000), ts(1706745600000000)}},
        {"left start wins", and_(gt(col(0), PlanExpr::literal(ts(5))), gt(col(0), PlanExpr::literal(ts(10)))),
         TR{"ts", ts(5), std::nullopt}},
        {"right end wins",
         and_(bin(col(0), Op::Lt, PlanExpr::literal(ts(10))), bin(col(0), Op::Lt, PlanExpr::literal(ts(5)))),
         TR{"ts", std::nullopt, ts(5)}},
        {"other column ignored", and_(gt(col(0), PlanExpr::literal(ts(5))), gt(col(6), lit(7))),
         TR{"ts", ts(5), std::nullopt}},
        {"decimal rounds half away from zero", gt(col(1), litf(12.345)),
         TR{"price", ScalarValue::decimal(1235), std::nullopt}},
        {"decimal from integer", gt(col(1), lit(12)), TR{"price", ScalarValue::decimal(1200), std::nullopt}},
        {"out of the INT8 range", bin(col(2), Op::Lt, lit(300)), std::nullopt},
        {"unreadable date is a NULL bound", gt(col(5), lits("soon")),
         TR{"d", ScalarValue::null(DataType::Date), std::nullopt}},
        {"a time before 1970 floors to its day", bin(col(5), Op::Lt, lits("1969-12-31 12:00:00")),
         TR{"d", std::nullopt, ScalarValue::date(-1)}},
        {"equality gives none", eq(col(0), PlanExpr::literal(ts(5))), std::nullopt},
        {"literal on the left", gt(PlanExpr::literal(ts(5)), col(0)), std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(extract_time_range(c.predicate, tr_schema()), c.range);
    }
}

// Two lists on the same column are intersected: {1, 2, 3} with {2, 3, 4} leaves {2, 3}. No row can
// meet both p = 1 and p = 2, so keeping the left list there loses no match. Unlike a time range,
// an equality may have its literal first. A single value that does not convert, such as 300 for
// INT8, discards the whole list.
TEST(TimeRangePushdown, PartitionValuesFromEqualitiesAndInLists) {
    using PF = planner::PartitionFilter;
    auto i64 = [](std::int64_t v) { return ScalarValue::int64(v); };
    struct Case {
        const char* name;
        PlanExpr predicate;
        std::optional<PF> filter;
    };
    const Case cases[] = {
        {"intersection", and_(tr_in(3, {1, 2, 3}), tr_in(3, {2, 3, 4})), PF{"p", {i64(2), i64(3)}}},
        {"empty intersection keeps the left", and_(eq(col(3), lit(1)), eq(col(3), lit(2))), PF{"p", {i64(1)}}},
        {"literal first", eq(lits("eu"), col(4)), PF{"region", {ScalarValue::varchar("eu")}}},
        {"negated list", tr_in(3, {1, 2}, true), std::nullopt},
        {"unconvertible value", tr_in(2, {1, 300}), std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(extract_partition_filter(c.predicate, tr_schema()), c.filter);
    }
}

// The greater-than supplies the time range and the equality supplies the partition value, both on
// column p.
TEST(TimeRangePushdown, RuleSetsFieldsAndReportsOnlyTheirFirstArrival) {
    auto r = TimeRangePushdown::apply(filter(and_(gt(col(3), lit(1)), eq(col(3), lit(2))), tr_scan()));
    EXPECT_TRUE(r.changed);
    auto& s = sf_scan_under_filter(r.plan);
    EXPECT_TRUE(s.time_range);
    EXPECT_TRUE(s.partition_filter);
    // A new range replaces the old one without a reported change.
    node<FilterPlan>(r.plan).predicate = gt(col(3), lit(9));
    auto again = TimeRangePushdown::apply(std::move(r.plan));
    // The start has moved from 1 to 9 all the same, so a caller cannot use the changed flag to
    // learn whether a bound is new.
    EXPECT_FALSE(again.changed);
    EXPECT_EQ(sf_scan_under_filter(again.plan).time_range->start, ScalarValue::int64(9));
}

}  // namespace
}  // namespace korvel::sql::optimizer
