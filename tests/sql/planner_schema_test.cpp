/*
 * Checks the output schema that each kind of plan node reports: column order, names, types and the
 * attributes carried over from the input. Plans are assembled by hand, without parsing, so column
 * numbers can also point past the input. Schemas are worked out from the inputs upwards, and the
 * expected columns are either copied from the scan or made fresh from a name and a type, which
 * shows what a node keeps and what it drops.
 */
#include <gtest/gtest.h>

#include "sql/planner/plan.h"

namespace korvel::sql::planner {
namespace {

using types::ColumnDef;
using types::DataType;
using types::ScalarValue;
using types::Schema;

// A scan of `t` whose second column carries attributes that a copy must keep.
ScanPlan schema_test_scan() {
    ScanPlan s;
    s.table_name = "t";
    // Nullability, id and default are set explicitly so that a copy which keeps only name and type
    // compares unequal.
    ColumnDef b = ColumnDef::make("b", DataType::Int32);
    b.nullable = false;
    b.column_id = 9;
    b.default_value = types::DefaultValue::literal(ScalarValue::int32(4));
    s.schema.columns = {ColumnDef::make("a", DataType::Int64), b, ColumnDef::make("d", DataType::Decimal)};
    s.schema.columns[2].scale = 2;
    s.schema.columns[2].precision = 10;
    return s;
}

std::vector<std::string> schema_test_names(const Schema& s) {
    std::vector<std::string> out;
    for (const ColumnDef& c : s.columns) out.push_back(c.name);
    return out;
}

TEST(PlanSchema, ProjectCopiesColumnsAndNamesTheRest) {
    const ScanPlan scan = schema_test_scan();
    ProjectPlan p;
    // The scan has columns 0 to 2, so 7 refers to nothing. Such a column still gets an entry, an
    // Int64 named after its place in the list, expr_1.
    p.expressions = {PlanExpr::column(1), PlanExpr::column(7),
                     PlanExpr::binary(PlanExpr::column(0), BinaryOperator::Add, PlanExpr::column(1)), PlanExpr::column(1)};
    // Aliases run parallel to the expressions, one for each, with nullopt where the query gave
    // none.
    p.aliases = {std::nullopt, std::nullopt, std::string("total"), std::string("renamed")};
    p.input = box_plan(scan);
    const Schema out = LogicalPlan(p).output_schema();
    ASSERT_EQ(out.columns.size(), 4u);
    EXPECT_EQ(out.columns[0], scan.schema.columns[1]);
    EXPECT_EQ(out.columns[1], ColumnDef::make("expr_1", DataType::Int64));
    EXPECT_EQ(out.columns[2], ColumnDef::make("total", DataType::Int64));
    // An alias on a plain column changes the name alone; the rest of the definition stays that of
    // column b.
    ColumnDef renamed = scan.schema.columns[1];
    renamed.name = "renamed";
    EXPECT_EQ(out.columns[3], renamed);
}

TEST(PlanSchema, AggregateListsKeysThenCalls) {
    AggregatePlan a;
    // The keys come first in the output. The first is a plain column and keeps its name, while the
    // second is a call and is named by its position, group_expr_1.
    a.group_by = {PlanExpr::column(0), PlanExpr::Function{"upper", {PlanExpr::column(0)}}};
    a.aggregates = {AggregateExpr{AggFunc::Count, box_expr(PlanExpr::Wildcard{}), false},
                    AggregateExpr{AggFunc::Sum, box_expr(PlanExpr::column(2)), true},
                    AggregateExpr{AggFunc::Max, box_expr(PlanExpr::column(1)), false},
                    AggregateExpr{AggFunc::Min, box_expr(PlanExpr::column(8)), false},
                    AggregateExpr{AggFunc::Avg, box_expr(PlanExpr::literal(ScalarValue::int64(1))), false}};
    a.input = box_plan(schema_test_scan());
    const Schema out = LogicalPlan(a).output_schema();
    // The argument's name goes into the call's name. Column 8 does not exist, so min has empty
    // parentheses, and a literal argument shows as expr.
    EXPECT_EQ(schema_test_names(out),
              (std::vector<std::string>{"a", "group_expr_1", "count(*)", "sum(DISTINCT d)", "max(b)", "min()", "avg(expr)"}));
    EXPECT_EQ(out.columns[1].data_type, DataType::VarChar);
    EXPECT_EQ(out.columns[2].data_type, DataType::Int64);
    EXPECT_EQ(out.columns[3].data_type, DataType::Decimal);
    // A DECIMAL sum needs the argument's scale, since the scale says where the decimal point of
    // the stored digits stands.
    EXPECT_EQ(out.columns[3].scale, 2);
    EXPECT_EQ(out.columns[3].precision, 10);
    // The expected column is made fresh, so max takes the type of b but not its id, default or
    // nullability.
    EXPECT_EQ(out.columns[4], ColumnDef::make("max(b)", DataType::Int32));
    EXPECT_EQ(out.columns[5].data_type, DataType::Int64);
    EXPECT_EQ(out.columns[6].data_type, DataType::Float64);
}

TEST(PlanSchema, WindowSumFollowsItsArgument) {
    ScanPlan scan;
    scan.schema.columns = {ColumnDef::make("d", DataType::Decimal), ColumnDef::make("i", DataType::Int32),
                           ColumnDef::make("f", DataType::Float32)};
    scan.schema.columns[0].scale = 2;
    scan.schema.columns[0].precision = 10;
    WindowPlan w;
    // The column number refers to the window's input: 0 is the DECIMAL, 1 the Int32 and 2 the
    // Float32.
    auto sum_of = [](std::uint64_t col, std::string name) {
        WindowFuncPlan f{WindowFuncKind{WindowFuncKind::Aggregate{AggFunc::Sum, box_expr(PlanExpr::column(col)), false}},
                         {}, {}, std::nullopt, std::move(name)};
        return f;
    };
    w.funcs = {sum_of(0, "sd"), sum_of(1, "si"), sum_of(2, "sf"),
               WindowFuncPlan{WindowFuncKind{WindowFuncKind::RowNumber{}}, {}, {}, std::nullopt, "rn"},
               WindowFuncPlan{WindowFuncKind{WindowFuncKind::Lag{box_expr(PlanExpr::column(2)), 2, nullptr}}, {}, {},
                              std::nullopt, "lag"}};
    w.input = box_plan(scan);
    const Schema out = LogicalPlan(w).output_schema();
    // A window node keeps its input columns and appends one per function: 3 + 5 = 8, so the first
    // result is at index 3.
    ASSERT_EQ(out.columns.size(), 8u);
    // A DECIMAL sum is in its argument's scale, as the window operator computes it.
    ColumnDef sd = ColumnDef::make("sd", DataType::Decimal);
    sd.scale = 2;
    sd.precision = 10;
    EXPECT_EQ(out.columns[3], sd);
    // Integer and float sums widen, Int32 to Int64 and Float32 to Float64, whereas lag returns a
    // value of its argument and keeps Float32.
    EXPECT_EQ(out.columns[4], ColumnDef::make("si", DataType::Int64));
    EXPECT_EQ(out.columns[5], ColumnDef::make("sf", DataType::Float64));
    EXPECT_EQ(out.columns[6], ColumnDef::make("rn", DataType::Int64));
    EXPECT_EQ(out.columns[7], ColumnDef::make("lag", DataType::Float32));
}

TEST(PlanSchema, LeavesJoinsAndPassThroughNodes) {
    EXPECT_EQ(LogicalPlan(EmptyPlan{}).output_schema().columns,
              (std::vector<ColumnDef>{ColumnDef::make("count(*)", DataType::Int64)}));

    ScanPlan projected = schema_test_scan();
    projected.projection = std::vector<std::uint64_t>{0, 2};
    // The projection lists two columns, yet the scan still reports all three, so column numbers
    // above it keep their meaning.
    EXPECT_EQ(LogicalPlan(projected).output_schema().columns.size(), 3u);

    ScanPlan u;
    u.table_name = "u";
    u.schema.columns = {ColumnDef::make("k", DataType::VarChar)};
    const LogicalPlan join = make_join(schema_test_scan(), u, JoinType::Cross, std::nullopt);
    const auto& j = *join.as_if<JoinPlan>();
    // A join without a condition is given a literal TRUE, so code that reads the condition needs
    // no separate case for a cross join.
    EXPECT_EQ(j.condition, PlanExpr::literal(ScalarValue::boolean(true)));
    EXPECT_EQ(schema_test_names(join.output_schema()), (std::vector<std::string>{"a", "b", "d", "k"}));
    EXPECT_EQ(j.right_schema, u.schema);

    const LogicalPlan semi = SemiJoinPlan{box_plan(u), box_plan(schema_test_scan()), true_literal(), SchemaSlice(u.schema),
                                          SchemaSlice(schema_test_scan().schema), true};
    // A semi join only decides which left rows pass, so the right side's columns do not appear in
    // its output.
    EXPECT_EQ(semi.output_schema(), u.schema);

    // Limit, Sort and Distinct change which rows come out or their order, not the columns, so the
    // join's schema must pass through all three unchanged.
    const LogicalPlan stacked = LimitPlan{
        1, 0, box_plan(SortPlan{{SortKey{PlanExpr::column(0), true}}, box_plan(DistinctPlan{box_plan(join)})})};
    EXPECT_EQ(stacked.output_schema(), join.output_schema());
}

}  // namespace
}  // namespace korvel::sql::planner
