/*
 * Checks how a logical plan and table metadata are reduced to the ScanSpec that drives a table
 * scan. Most tests build a small plan with the sc_ helpers, pass it to ScanSpec::from_plan for
 * table t, and compare single fields of the result with literal expectations. The filter tests
 * follow constants into typed predicates or the residual, and the plan tests follow limits,
 * projections, order and index metadata. The last test calls scan_spec::aggregate_shape directly
 * on a plan.
 */
#include <gtest/gtest.h>

#include <limits>

#include "scan_test_util.h"
#include "sql/execution/scan/scan_spec.h"

namespace korvel::sql::execution::scan {
namespace {

using namespace testing;
using storage::catalog::schema::PartitionType;
using storage::catalog::schema::SecondaryIndexMeta;
using storage::catalog::schema::SecondaryIndexType;
using storage::catalog::schema::TtlInfo;
using storage::catalog::schema::UniqueIndexMeta;
using Op = BinaryOperator;

// x, y INT64; z VARCHAR; w INT64; d DECIMAL(10, 2); i INT32.
std::vector<ColumnDef> sp_columns() {
    // The cases address these columns by position, so a new column belongs at the end. Position 4
    // is the DECIMAL with scale 2 and position 5 the INT32, the two whose constants need
    // converting.
    return {sc_def("x", DataType::Int64), sc_def("y", DataType::Int64),      sc_def("z", DataType::VarChar),
            sc_def("w", DataType::Int64), sc_def("d", DataType::Decimal, 2), sc_def("i", DataType::Int32)};
}

// Places the filter on the scan node itself, with no plan node above it, so the spec's predicates
// come from that filter alone.
ScanSpec sp_from_filter(PlanExpr filter) {
    const TableMeta meta = sc_meta(sp_columns());
    return ScanSpec::from_plan(sc_scan(sp_columns(), std::move(filter)), "t", sp_columns(), meta);
}

// Compares the DECIMAL column d with a constant of another type, to show whether the constant
// converts to hundredths.
PlanExpr sp_d(const ScalarValue& v, Op op = Op::Eq) {
    return sc_bin(sc_col(4), op, sc_lit(v));
}

// The filter is cut at its ANDs, and a conjunct becomes an equality, a range or an IN list only if
// its constant can be expressed in the column's type. Anything else has to stay in the residual
// filter, or rows that fail it would be returned.
TEST(ScanSpecFilter, SplitsConjunctsAndConvertsConstantsExactly) {
    // Shared by a case's filter and its expected residual, which joins the leftover conjuncts with
    // AND in their original order.
    const PlanExpr like = sc_like(sc_col(2), "a%");
    const PlanExpr neq = sc_bin(sc_col(3), Op::Neq, sc_int(3));
    struct Case {
        const char* name;
        PlanExpr filter;
        // The initialisers differ in order: an equality is column then value, a range is value,
        // column, operator, and an IN list is values then column.
        std::vector<ColumnEquality> equalities;
        std::vector<ColumnComparison> ranges;
        std::vector<ColumnInList> in_lists;
        std::optional<PlanExpr> residual;
    };
    // The expected residual holds NaN as well, so that case relies on an expression equality under
    // which NaN matches itself.
    const double nan = std::numeric_limits<double>::quiet_NaN();
    // At scale 2 the constant 2 becomes 200 and 1.1 becomes 110, while 1.005 would need 100.5 and
    // rounding it would change which rows match. A literal on the left turns the operator round,
    // so 5 < x is expected as x > 5. One IN constant that does not convert keeps the whole list
    // residual, since dropping it would alter the predicate. An empty IN list is still recorded,
    // because leaving it out would let rows through.
    const Case cases[] = {
        {"equality, range and two residual conjuncts",
         sc_and(
             sc_and(sc_and(sc_bin(sc_col(0), Op::Eq, sc_int(1)), sc_bin(sc_col(1), Op::Gt, sc_int(2))), like),
             neq),
         {{0, ScalarValue::int64(1)}},
         {{ScalarValue::int64(2), 1, ComparisonOp::Gt}},
         {},
         sc_and(like, neq)},
        {"literal on the left mirrors",
         sc_bin(sc_int(5), Op::Lt, sc_col(0)),
         {},
         {{ScalarValue::int64(5), 0, ComparisonOp::Gt}},
         {},
         std::nullopt},
        {"between gives two bounds",
         PlanExpr::Between{planner::box_expr(sc_col(0)), planner::box_expr(sc_int(1)),
                           planner::box_expr(sc_int(9)), false},
         {},
         {{ScalarValue::int64(1), 0, ComparisonOp::Gte}, {ScalarValue::int64(9), 0, ComparisonOp::Lte}},
         {},
         std::nullopt},
        {"OR stays whole",
         sc_bin(sc_bin(sc_col(0), Op::Eq, sc_int(1)), Op::Or, sc_bin(sc_col(1), Op::Eq, sc_int(2))),
         {},
         {},
         {},
         sc_bin(sc_bin(sc_col(0), Op::Eq, sc_int(1)), Op::Or, sc_bin(sc_col(1), Op::Eq, sc_int(2)))},
        {"text against INT32 does not convert",
         sc_bin(sc_col(5), Op::Eq, sc_lit(ScalarValue::varchar("x"))),
         {},
         {},
         {},
         sc_bin(sc_col(5), Op::Eq, sc_lit(ScalarValue::varchar("x")))},
        {"column beyond the schema",
         sc_bin(sc_col(9), Op::Eq, sc_int(1)),
         {},
         {},
         {},
         sc_bin(sc_col(9), Op::Eq, sc_int(1))},
        {"NULL constant takes the column's type",
         sc_bin(sc_col(5), Op::Eq, sc_lit(ScalarValue::null(DataType::Int64))),
         {{5, ScalarValue::null(DataType::Int32)}},
         {},
         {},
         std::nullopt},
        {"INT64 against DECIMAL scale 2",
         sp_d(ScalarValue::int64(2)),
         {{4, ScalarValue::decimal(200)}},
         {},
         {},
         std::nullopt},
        {"exact float against DECIMAL",
         sp_d(ScalarValue::float64(1.1)),
         {{4, ScalarValue::decimal(110)}},
         {},
         {},
         std::nullopt},
        {"inexact float stays residual",
         sp_d(ScalarValue::float64(1.005)),
         {},
         {},
         {},
         sp_d(ScalarValue::float64(1.005))},
        {"inexact float bound stays residual",
         sp_d(ScalarValue::float64(1.005), Op::Lt),
         {},
         {},
         {},
         sp_d(ScalarValue::float64(1.005), Op::Lt)},
        {"NaN against DECIMAL stays residual",
         sp_d(ScalarValue::float64(nan)),
         {},
         {},
         {},
         sp_d(ScalarValue::float64(nan))},
        {"float beyond the DECIMAL range stays residual",
         sp_d(ScalarValue::float64(1e30)),
         {},
         {},
         {},
         sp_d(ScalarValue::float64(1e30))},
        {"IN list converted",
         sc_in(sc_col(5), {ScalarValue::int64(1), ScalarValue::int64(2)}),
         {},
         {},
         {{{ScalarValue::int32(1), ScalarValue::int32(2)}, 5}},
         std::nullopt},
        {"IN with one unconvertible constant stays whole",
         sc_in(sc_col(5), {ScalarValue::int64(1), ScalarValue::varchar("x")}),
         {},
         {},
         {},
         sc_in(sc_col(5), {ScalarValue::int64(1), ScalarValue::varchar("x")})},
        {"empty IN list keeps no row", sc_in(sc_col(0), {}), {}, {}, {{{}, 0}}, std::nullopt},
        {"negated IN stays residual",
         sc_in(sc_col(0), {ScalarValue::int64(1)}, true),
         {},
         {},
         {},
         sc_in(sc_col(0), {ScalarValue::int64(1)}, true)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // All four parts are compared for each case, so a conjunct that is lost or recorded twice
        // shows up too.
        const ScanSpec s = sp_from_filter(c.filter);
        EXPECT_EQ(s.equalities, c.equalities);
        EXPECT_EQ(s.ranges, c.ranges);
        EXPECT_EQ(s.in_lists, c.in_lists);
        EXPECT_EQ(s.residual_filter, c.residual);
    }
}

// A scan below a limit must also yield the rows the offset skips, so the two are added: 10 plus 5
// needs 15 rows.
TEST(ScanSpecPlan, LimitIsTheSmallestAboveOrOnTheScanAndAJoinClearsIt) {
    const std::vector<ColumnDef> cols = sc_int64_columns({"a", "b", "c"});
    const TableMeta meta = sc_meta(cols);
    // Sets the limit held by the scan node itself, as opposed to a limit node above it.
    auto scan_with_limit = [&](std::optional<std::uint64_t> pushed) {
        LogicalPlan p = sc_scan(cols);
        p.as_if<ScanPlan>()->pushed_limit = pushed;
        return p;
    };
    constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
    struct Case {
        const char* name;
        LogicalPlan plan;
        std::optional<std::uint64_t> limit;
    };
    // With 15 from the node and 12 on the scan, 12 wins. The largest value plus 5 would wrap round
    // to 4 and cut the result short, so the sum stays at the maximum. In the join case the limit
    // sits beneath the join, on t's own side, and is dropped all the same.
    const Case cases[] = {
        {"limit plus offset", sc_limit(10, 5, scan_with_limit(std::nullopt)), 15},
        {"a smaller pushed limit wins", sc_limit(10, 5, scan_with_limit(12)), 12},
        {"offset overflow saturates", sc_limit(kMax, 5, scan_with_limit(std::nullopt)), kMax},
        {"a join clears it",
         planner::make_join(sc_limit(10, 0, scan_with_limit(std::nullopt)), sc_scan(cols, std::nullopt, "u"),
                            planner::JoinType::Inner, std::nullopt),
         std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(ScanSpec::from_plan(c.plan, "t", cols, meta).limit, c.limit);
    }
}

// A projection lists the column positions the scan has to produce; an empty optional means that no
// such list was derived.
TEST(ScanSpecPlan, ProjectionFromSelectListAggregateAndJoinCondition) {
    const std::vector<ColumnDef> cols = sc_int64_columns({"a", "b", "c", "d"});
    const TableMeta meta = sc_meta(cols);
    // Gives the scan node a projection of its own, which the join case then expects to be
    // extended.
    auto scan_projected = [&](std::vector<std::uint64_t> p) {
        LogicalPlan s = sc_scan(cols);
        s.as_if<ScanPlan>()->projection = std::move(p);
        return s;
    };
    // SUM(c) grouped by a, so the columns needed are 0 and 2.
    planner::AggregatePlan sum_by_a;
    sum_by_a.group_by = {sc_col(0)};
    sum_by_a.aggregates = {planner::AggregateExpr{parser::AggFunc::Sum, planner::box_expr(sc_col(2)), false}};
    sum_by_a.input = planner::box_plan(sc_scan(cols));
    // COUNT(*) without grouping: the wildcard names no column, so there is nothing to list.
    planner::AggregatePlan count_all;
    count_all.aggregates = {
        planner::AggregateExpr{parser::AggFunc::Count, planner::box_expr(PlanExpr::Wildcard{}), false}};
    count_all.input = planner::box_plan(sc_scan(cols));
    struct Case {
        const char* name;
        LogicalPlan plan;
        std::optional<std::vector<std::uint64_t>> projection;
    };
    // In the second case column 1 comes from the select list, 2 from the sort key and 3 from the
    // filter. A LIKE on the scan or an addition in the select list leaves no projection, though
    // each names a single column. In the join case t has four columns, so position 4 of the
    // condition is the first column of u; only position 2 belongs to t and is added to the pushed
    // 0.
    const Case cases[] = {
        {"select-list repeats survive", sc_project({sc_col(0), sc_col(0)}, sc_scan(cols)),
         std::vector<std::uint64_t>{0, 0}},
        {"filter and sort columns join the list",
         sc_project({sc_col(1)},
                    sc_sort(2, false, sc_filter(sc_bin(sc_col(3), Op::Gt, sc_int(1)), sc_scan(cols)))),
         std::vector<std::uint64_t>{1, 2, 3}},
        {"a residual filter keeps every column",
         sc_project({sc_col(1)}, sc_scan(cols, sc_like(sc_col(0), "a%"))), std::nullopt},
        {"an expression in the select list",
         sc_project({sc_bin(sc_col(0), Op::Add, sc_int(1))}, sc_scan(cols)), std::nullopt},
        {"a select list over another table", sc_project({sc_col(0)}, sc_scan(cols, std::nullopt, "u")),
         std::nullopt},
        {"group-by and argument columns", LogicalPlan(sum_by_a), std::vector<std::uint64_t>{0, 2}},
        {"count(*) needs no column", LogicalPlan(count_all), std::nullopt},
        {"a join condition column is added",
         planner::make_join(scan_projected({0}), sc_scan(cols, std::nullopt, "u"), planner::JoinType::Inner,
                            sc_bin(sc_col(2), Op::Eq, sc_col(4))),
         std::vector<std::uint64_t>{0, 2}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(ScanSpec::from_plan(c.plan, "t", cols, meta).projection, c.projection);
    }
}

TEST(ScanSpecPlan, OrderFlagsAndOtherTables) {
    const std::vector<ColumnDef> cols = sc_int64_columns({"a", "b"});
    const TableMeta meta = sc_meta(cols);
    // Two sorts on the same column leave one order entry, and the name T finds the scan of t, so
    // table names match without regard to case.
    const ScanSpec sorted =
        ScanSpec::from_plan(sc_sort(1, true, sc_sort(1, true, sc_scan(cols))), "T", cols, meta);
    EXPECT_TRUE(sorted.has_order);
    EXPECT_EQ(sorted.order_columns, (std::vector<OrderColumn>{{1, true}}));

    // Only nodes on the path to this table's scan describe it.
    const ScanSpec other = ScanSpec::from_plan(
        sc_sort(0, false, sc_limit(3, 0, sc_scan(cols, sc_bin(sc_col(0), Op::Eq, sc_int(1)), "u"))), "t",
        cols, meta);
    // The plan does hold a filter, a limit and a sort, but they lie over a scan of u, and asking
    // for t must pick up none of them.
    EXPECT_TRUE(other.equalities.empty());
    EXPECT_FALSE(other.projection);
    EXPECT_FALSE(other.limit);
    EXPECT_FALSE(other.has_order);
}

TEST(ScanSpecPlan, MetadataFields) {
    std::vector<ColumnDef> cols = sc_int64_columns({"a", "b", "c"});
    // Lets an index that still refers to the column by its former name be resolved.
    cols[1].previous_names = {"old_b"};
    TableMeta meta = sc_meta(cols);
    // Index columns are looked up by name: B finds column 1 despite its case, and a name that
    // matches no column is skipped without an error.
    meta.secondary_indexes = {SecondaryIndexMeta{"i1", {"B", "missing"}, SecondaryIndexType::Bloom},
                              SecondaryIndexMeta{"i2", {"c"}, SecondaryIndexType::MinMax},
                              SecondaryIndexMeta{"i3", {"a"}, SecondaryIndexType::Set}};
    // The unique index feeds the bloom columns too: old_b resolves to column 1, already there from
    // i1 and not repeated, and a adds column 0. That gives 1, 0.
    meta.unique_indexes = {UniqueIndexMeta{"u", {"old_b", "a"}}};
    meta.cluster_key = {"a"};
    meta.partition_type = PartitionType::Value;
    // A partition key that names no column still yields a partition entry, enabled but without a
    // column position.
    meta.partition_key = "nowhere";
    meta.ttl = TtlInfo{"c", 60, 2};
    const ScanSpec s = ScanSpec::from_plan(sc_scan(cols), "t", cols, meta);
    EXPECT_EQ(s.bloom_columns, (std::vector<std::uint64_t>{1, 0}));
    EXPECT_EQ(s.minmax_columns, (std::vector<std::uint64_t>{2}));
    EXPECT_EQ(s.set_columns, (std::vector<std::uint64_t>{0}));
    EXPECT_EQ(s.cluster_key, (std::vector<std::string>{"a"}));
    // An assertion that stops the test, because the next lines dereference the optional.
    ASSERT_TRUE(s.partition);
    EXPECT_FALSE(s.partition->column);
    EXPECT_TRUE(s.partition->enabled);
    EXPECT_TRUE(s.has_ttl);
}

TEST(ScanSpecPlan, PredicateColumnsAndComparisons) {
    // Reads w > 0 AND y = 4 AND y + x = w. The first is a range, the second an equality, and the
    // third stays residual because it compares no column with a constant.
    ScanSpec s = sp_from_filter(
        sc_and(sc_and(sc_bin(sc_col(3), Op::Gt, sc_int(0)), sc_bin(sc_col(1), Op::Eq, sc_int(4))),
               sc_bin(sc_bin(sc_col(1), Op::Add, sc_col(0)), Op::Eq, sc_col(3))));
    // Added by hand so that the order of the columns also covers an IN list.
    s.in_lists.push_back({{ScalarValue::int64(1)}, 5});
    // Equalities come first (1), then ranges (3), IN lists (5) and the residual. The residual uses
    // y, x and w, but only x is new, so 0 ends the list.
    EXPECT_EQ(s.predicate_columns(), (std::vector<std::uint64_t>{1, 3, 5, 0}));
    // The equality is given as an Eq comparison ahead of the range, though the filter names the
    // range first. The IN list and the residual do not appear.
    EXPECT_EQ(s.comparisons(), (std::vector<ColumnComparison>{{ScalarValue::int64(4), 1, ComparisonOp::Eq},
                                                              {ScalarValue::int64(0), 3, ComparisonOp::Gt}}));
}

// A shape is returned only if the plan's output is exactly the aggregate's over this table;
// anything that changes the values or their order must be refused.
TEST(ScanSpecAggregateShape, RecognisesAPlainAggregateOverTheTable) {
    const std::vector<ColumnDef> cols = sc_int64_columns({"k", "v"});
    // Builds SUM(v) grouped by k, with one switch for each feature that should rule the shape out.
    auto aggregate = [&](bool distinct_arg, bool with_having, std::string table) {
        planner::AggregatePlan a;
        a.group_by = {sc_col(0)};
        a.aggregates = {
            planner::AggregateExpr{parser::AggFunc::Sum, planner::box_expr(sc_col(1)), distinct_arg}};
        if (with_having) a.having = sc_bin(sc_col(1), Op::Gt, sc_int(0));
        a.input = planner::box_plan(sc_scan(cols, std::nullopt, std::move(table)));
        return LogicalPlan(std::move(a));
    };
    struct Case {
        const char* name;
        LogicalPlan plan;
        bool shape;
    };
    // The aggregate's output is k, then the sum. A project that keeps that order changes nothing
    // and is accepted, while swapping the two is refused. The first case scans T and is asked for
    // t, so case is ignored here too.
    const Case cases[] = {
        {"bare aggregate", aggregate(false, false, "T"), true},
        {"under an identity project", sc_project({sc_col(0), sc_col(1)}, aggregate(false, false, "t")), true},
        {"under a reordering project", sc_project({sc_col(1), sc_col(0)}, aggregate(false, false, "t")),
         false},
        {"distinct argument", aggregate(true, false, "t"), false},
        {"having", aggregate(false, true, "t"), false},
        {"another table", aggregate(false, false, "u"), false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::optional<AggregateShape> s = scan_spec::aggregate_shape(c.plan, "t");
        EXPECT_EQ(s.has_value(), c.shape);
        // Refused plans have no shape to look into; for the others the grouping must come through
        // unchanged.
        if (s) {
            EXPECT_EQ(s->group_by, std::vector<PlanExpr>{sc_col(0)});
        }
    }
}

}  // namespace
}  // namespace korvel::sql::execution::scan
