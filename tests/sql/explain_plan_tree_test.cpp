// The plan tree EXPLAIN prints: layout and indent by node kind, column names from the schema that fixed
// them, the scan's optional lines, the narrowing of index columns to what the table indexes, and the
// byte and truncation texts the reports share.

#include "sql/execution/explain/plan_tree.h"

#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "sql/execution/explain/format.h"
#include "sql/optimizer/cardinality.h"
#include "sql/planner/plan.h"

namespace korvel::sql::execution::explain {
namespace {

using planner::LogicalPlan;
using planner::PlanExpr;
using query::select_exec::ExecContext;
using types::ColumnDef;
using types::DataType;
using types::ScalarValue;

// Every column is Int64, so a case varies only in names. Projection, limit, pushed filter and
// index lists keep their defaults, which is why such a scan prints as a single line until a test
// sets more. The names are taken by value so that they can be moved into the schema.
planner::ScanPlan xt_scan(std::string table, std::vector<std::string> columns) {
    planner::ScanPlan s;
    s.table_name = std::move(table);
    for (std::string& c : columns) s.schema.columns.push_back(ColumnDef::make(std::move(c), DataType::Int64));
    return s;
}

// Expected texts take their row counts from the optimizer's own estimate instead of fixed numbers,
// so these tests pin the layout and do not break when the estimates are tuned. The estimate must
// be asked of the same node whose line is being checked.
std::uint64_t xt_est(const LogicalPlan& p) {
    static const ExecContext ctx;
    return optimizer::join_order::estimate_rows(p, ctx);
}

// The renderer appends to the string it is given, so each call starts from an empty one. Depth
// counts levels of two spaces: depth 1 puts two spaces before the node's own line and shifts all
// that lies below it as well.
std::string xt_render(const LogicalPlan& p, std::uint64_t depth = 0) {
    static const ExecContext ctx;
    std::string out;
    render_plan_tree(p, depth, out, ctx);
    return out;
}

// Builds "column > v" with the column held as a position. A name appears only when the expression
// is rendered against a schema, so the same predicate can print as a name or as col#N.
PlanExpr xt_gt(std::uint64_t column, std::int64_t v) {
    return PlanExpr::binary(PlanExpr::column(column), planner::BinaryOperator::Gt, PlanExpr::literal(ScalarValue::int64(v)));
}

TEST(PlanTree, AJoinIndentsItsSidesUnderLeftAndRight) {
    const LogicalPlan left(xt_scan("a", {"x"}));
    const LogicalPlan right(xt_scan("b", {"y"}));
    const LogicalPlan join = planner::make_join(left, right, planner::JoinType::Inner,
                                                PlanExpr::binary(PlanExpr::column(0), planner::BinaryOperator::Eq,
                                                                 PlanExpr::column(1)));
    // Each side costs two levels: one for the "left:" or "right:" label and one for the node under
    // it. At depth 0 the labels therefore stand at two spaces and the scans at four.
    EXPECT_EQ(xt_render(join), fmt::format("Join: Inner, estimated_rows={}\n"
                                           "  left:\n"
                                           "    Scan: table=a, estimated_rows={}\n"
                                           "  right:\n"
                                           "    Scan: table=b, estimated_rows={}\n",
                                           xt_est(join), xt_est(left), xt_est(right)));
}

TEST(PlanTree, AFilterNamesColumnsFromTheScanBelowAProjection) {
    planner::ScanPlan scan = xt_scan("t", {"a", "b", "c"});
    const LogicalPlan scan_plan(scan);
    planner::ProjectPlan project{{PlanExpr::column(2)}, {std::nullopt}, planner::box_plan(scan_plan)};
    const LogicalPlan project_plan(std::move(project));
    // The projection outputs only c, yet position 0 prints as a: names are looked up in the schema
    // of the scan beneath, not in the projection's output. That schema has three names, so
    // position 3 lies past its end and falls back to col#3.
    const PlanExpr predicate = PlanExpr::binary(xt_gt(0, 5), planner::BinaryOperator::And, xt_gt(3, 1));
    const LogicalPlan filter(planner::FilterPlan{predicate, planner::box_plan(project_plan)});
    EXPECT_EQ(xt_render(filter, 1),
              fmt::format("  Filter: ((a > Int64(Some(5))) AND (col#3 > Int64(Some(1)))), estimated_rows={}\n"
                          "    Project: 1 exprs, estimated_rows={}\n"
                          "      Scan: table=t, estimated_rows={}\n",
                          xt_est(filter), xt_est(project_plan), xt_est(scan_plan)));

    // Over an empty input every column is a position.
    const LogicalPlan over_empty(planner::FilterPlan{xt_gt(0, 5), planner::box_plan(LogicalPlan(planner::EmptyPlan{}))});
    // The first 34 characters end just after the comma and space that follow the predicate, so the
    // row estimate stays out of the comparison.
    EXPECT_EQ(xt_render(over_empty).substr(0, 34), "Filter: (col#0 > Int64(Some(5))), ");
}

TEST(PlanTree, AScanPrintsOnlyTheLinesItHas) {
    planner::ScanPlan s = xt_scan("t", {"a", "b"});
    s.projection = std::vector<std::uint64_t>{0, 1};
    s.pushed_limit = 7;
    s.pushed_filter = xt_gt(1, 3);
    // Both ranges are on the same column and each must keep its own line, in the order given. The
    // second has a NULL upper bound, which prints as Int64(None) and does not drop the entry.
    s.zone_map_filters = {{"a", ScalarValue::int64(1), ScalarValue::int64(9)},
                          {"a", ScalarValue::int64(2), ScalarValue::int64(std::nullopt)}};
    s.index_columns = {"a", "b"};
    s.bloom_filter_columns = {"a"};
    // A quote inside a column name must come out escaped, since the list prints each name in
    // quotes. The min/max list is left unset on purpose: the expected text below has no line for
    // it.
    s.set_index_columns = {"b\"q"};
    const LogicalPlan plan(s);
    EXPECT_EQ(xt_render(plan, 1), fmt::format("  Scan: table=t, projection=[0, 1], pushed_limit=7, estimated_rows={}\n"
                                              "    pushed_filter: (b > Int64(Some(3)))\n"
                                              "    zone_map_filters:\n"
                                              "      - a in [Int64(Some(1)), Int64(Some(9))]\n"
                                              "      - a in [Int64(Some(2)), Int64(None)]\n"
                                              "    index_columns: [\"a\", \"b\"]\n"
                                              "    bloom_filter_columns: [\"a\"]\n"
                                              "    set_index_columns: [\"b\\\"q\"]\n",
                                              xt_est(plan)));
}

TEST(PlanTree, EachNodeKindHasItsLine) {
    const LogicalPlan scan(xt_scan("t", {"a"}));
    planner::AggregatePlan agg;
    agg.group_by = {PlanExpr::column(0)};
    agg.aggregates = {{planner::AggFunc::Sum, planner::box_expr(PlanExpr::column(0)), false},
                      {planner::AggFunc::Count, planner::box_expr(PlanExpr(PlanExpr::Wildcard{})), false}};
    agg.input = planner::box_plan(scan);
    // The copy is taken before DISTINCT and HAVING are set, so the first aggregate stays free of
    // both and can serve at the end to show that no having line is printed without one.
    planner::AggregatePlan distinct_agg = agg;
    distinct_agg.distinct = true;
    distinct_agg.having = xt_gt(1, 0);
    struct Case {
        const char* name;
        LogicalPlan plan;
        std::string first_line;
    };
    // Only the beginning of each node's first line is written here; the loop adds the estimate.
    // The counts follow from the plans: one grouping column and two aggregates give "group_by=1,
    // aggs=2", and a window node with no functions gives "funcs=0".
    const std::vector<Case> cases = {
        {"aggregate", agg, "Aggregate: group_by=1, aggs=2, estimated_rows="},
        {"distinct aggregate with having", distinct_agg, "Aggregate: group_by=1, aggs=2 DISTINCT, estimated_rows="},
        {"sort", planner::SortPlan{{{PlanExpr::column(0), true}}, planner::box_plan(scan)}, "Sort: 1 keys, estimated_rows="},
        {"limit", planner::LimitPlan{10, 3, planner::box_plan(scan)}, "Limit: 10, offset=3, estimated_rows="},
        {"topn", planner::TopNPlan{{{PlanExpr::column(0), false}}, 5, 2, planner::box_plan(scan)},
         "TopN: limit=5, offset=2, sort_keys=1, estimated_rows="},
        {"distinct", planner::DistinctPlan{planner::box_plan(scan)}, "Distinct: estimated_rows="},
        {"window", planner::WindowPlan{{}, planner::box_plan(scan)}, "Window: funcs=0, estimated_rows="},
        {"empty", planner::EmptyPlan{}, "Empty: estimated_rows="},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string text = xt_render(c.plan);
        // Cutting at the first newline leaves out the input's lines, so a case fails only for the
        // node's own line.
        EXPECT_EQ(text.substr(0, text.find('\n')), c.first_line + std::to_string(xt_est(c.plan)));
    }
    // The having line is indented like the child and comes before it. It says only that a
    // predicate exists, not what it is.
    EXPECT_NE(xt_render(distinct_agg).find("\n  having: yes\n  Scan: table=t"), std::string::npos);
    EXPECT_EQ(xt_render(agg).find("having"), std::string::npos);
}

TEST(PlanTree, ExpressionTexts) {
    using E = PlanExpr;
    const std::vector<ColumnDef> schema{ColumnDef::make("a", DataType::Int64), ColumnDef::make("s", DataType::VarChar)};
    struct Case {
        PlanExpr expr;
        const char* text;
    };
    // Some texts are summaries: an IN list prints the number of its values, a function the number
    // of its arguments, and CASE no more than its keyword. Patterns and string values are quoted
    // with quotes and newlines escaped, so that an expression stays on one line. The true flags on
    // IN and LIKE are what put NOT in their texts.
    const Case cases[] = {
        {E(E::In{planner::box_expr(E::column(0)), {ScalarValue::int64(1), ScalarValue::int64(2), ScalarValue::int64(3)}, true}),
         "a NOT IN (3 values)"},
        {E(E::Between{planner::box_expr(E::column(0)), planner::box_expr(E::literal(ScalarValue::int64(1))),
                      planner::box_expr(E::literal(ScalarValue::int64(4))), false}),
         "a BETWEEN Int64(Some(1)) AND Int64(Some(4))"},
        {E(E::Like{planner::box_expr(E::column(1)), "a\"%", true}), "s NOT LIKE \"a\\\"%\""},
        {E(E::Function{"Upper", {E::column(1)}}), "Upper(1 args)"},
        {E(E::Aggregate{planner::AggFunc::Count, planner::box_expr(E(E::Wildcard{})), false}), "Count(*)"},
        {E(E::Not{planner::box_expr(E(E::IsNotNull{planner::box_expr(E::column(0))}))}), "NOT (a IS NOT NULL)"},
        {E::literal(ScalarValue::varchar("x\ny")), "VarChar(Some(\"x\\ny\"))"},
        {E(E::Case{}), "CASE ..."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(expr_sql(c.expr, schema), c.text);
    }
}

TEST(PlanTree, IndexColumnsNarrowToWhatTheTableIndexes) {
    // Column a is covered by a bloom, a min/max and a unique index, d by the unique index alone,
    // and e by none. The capital A in the min/max index tests that names are matched without
    // regard to case.
    storage::catalog::schema::TableMeta meta;
    meta.secondary_indexes = {{"bl", {"a"}, storage::catalog::schema::SecondaryIndexType::Bloom},
                              {"mm", {"b", "A"}, storage::catalog::schema::SecondaryIndexType::MinMax},
                              {"st", {"c"}, storage::catalog::schema::SecondaryIndexType::Set}};
    meta.unique_indexes = {{"uq", {"d", "a"}}};
    // Columns of unique indexes count as bloom columns too: d comes from the unique index alone,
    // and a is listed once although two indexes name it.
    EXPECT_EQ(bloom_columns(meta), (std::vector<std::string>{"a", "d"}));

    planner::ScanPlan s = xt_scan("t", {"a", "b", "c", "d", "e"});
    // The lists start out wrong in different ways: e is indexed nowhere and must leave each list,
    // while A and D are spelled otherwise than in the schema. The min/max and set lists hold
    // nothing but e, so their expected columns can only come from the table's indexes.
    s.index_columns = {"A", "b", "c", "d", "e"};
    s.bloom_filter_columns = {"e", "D", "a"};
    s.minmax_index_columns = {"e"};
    s.set_index_columns = {"e"};
    // The same scan under a name the catalog map lacks. Joining the two shows that the annotation
    // reaches both sides and looks up each scan by its own table.
    planner::ScanPlan other = s;
    other.table_name = "derived";
    const LogicalPlan plan = planner::make_join(LogicalPlan(s), LogicalPlan(other), planner::JoinType::Inner, std::nullopt);

    const LogicalPlan annotated = annotate_index_columns(plan, {{"t", meta}});
    // The references below point into the annotated tree, so it has to outlive them.
    const auto& join = *annotated.as_if<LogicalPlan::Join>();
    const auto& t = *join.left->as_if<LogicalPlan::Scan>();
    // Names keep the scan's spelling and order, not the catalog's: the bloom list stays D, a, and
    // the min/max list comes out as A, b although the index declares b first.
    EXPECT_EQ(t.index_columns, (std::vector<std::string>{"A", "b", "c", "d"}));
    EXPECT_EQ(t.bloom_filter_columns, (std::vector<std::string>{"D", "a"}));
    EXPECT_EQ(t.minmax_index_columns, (std::vector<std::string>{"A", "b"}));  // d has only a unique index
    EXPECT_EQ(t.set_index_columns, (std::vector<std::string>{"c"}));
    const auto& derived = *join.right->as_if<LogicalPlan::Scan>();
    EXPECT_TRUE(derived.index_columns.empty() && derived.bloom_filter_columns.empty() &&
                derived.minmax_index_columns.empty() && derived.set_index_columns.empty());
    // So a scan of a table the catalog does not hold prints its one line and no index line.
    EXPECT_EQ(xt_render(*join.right), fmt::format("Scan: table=derived, estimated_rows={}\n", xt_est(*join.right)));
    EXPECT_NE(xt_render(*join.left).find("\n  index_columns: [\"A\", \"b\", \"c\", \"d\"]\n"), std::string::npos);
}

TEST(ExplainFormat, BytesAndTruncation) {
    struct Case {
        std::uint64_t n;
        const char* text;
    };
    // The unit is chosen from the byte count before rounding: 1048575 is one byte short of a
    // megabyte, so it stays in KB, where 1023.999 rounds to 1024.00. Likewise 1535 / 1024 is 1.499
    // and prints as 1.50.
    for (const Case& c : {Case{0, "0 B"}, Case{1023, "1023 B"}, Case{1024, "1.00 KB"}, Case{1535, "1.50 KB"},
                          Case{1048575, "1024.00 KB"}, Case{1048576, "1.00 MB"}, Case{1073741824, "1.00 GB"},
                          Case{~std::uint64_t{0}, "17179869184.00 GB"}}) {
        SCOPED_TRACE(c.n);
        EXPECT_EQ(format_bytes(c.n), c.text);
    }
    // 512 characters is the longest ASCII text left alone. One more and the tail is replaced by
    // dots, which come on top of the limit: 512 + 3 = 515.
    const std::string exact(512, 'x');
    EXPECT_EQ(truncate_text(exact), exact);
    EXPECT_EQ(truncate_text(exact + "y"), exact + "...");
    EXPECT_EQ(truncate_text(exact + "y").size(), 515u);
    // 511 ASCII then two-byte characters: the cut falls after the first of them, whole.
    const std::string wide = std::string(511, 'x') + "\xC3\xA9\xC3\xA9";
    EXPECT_EQ(truncate_text(wide), std::string(511, 'x') + "\xC3\xA9...");
    // This text is 513 bytes long, but nothing follows the character at the cut, so it comes back
    // whole and without dots.
    EXPECT_EQ(truncate_text(std::string(511, 'x') + "\xC3\xA9"), std::string(511, 'x') + "\xC3\xA9");
}

}  // namespace
}  // namespace korvel::sql::execution::explain
