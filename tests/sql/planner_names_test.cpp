/*
 * Covers the helpers that inspect expressions without planning a query: default column names, the
 * common type of two operands, and searches through expression trees. The naming and window-call
 * tests parse SQL text, while the other searches run on plan expressions built by hand.
 */
#include <gtest/gtest.h>

#include "parser_test_util.h"
#include "sql/planner/expr_info.h"

namespace korvel::sql::planner {
namespace {

using types::ColumnDef;
using types::DataType;
using types::ScalarValue;
using types::Schema;

TEST(PlannerNames, SelectItemsGetTheirDefaultNames) {
    struct Case {
        const char* sql;
        const char* name;
    };
    // Names are rebuilt from the parsed tree, not cut from the SQL text. Function names become
    // lower case, a column loses its table qualifier, so UPPER(t.name) gives upper(name), and a
    // text literal loses its quotes. The kinds with no name of their own here, such as BETWEEN,
    // IN, CASE and window calls, share the name expr.
    const Case cases[] = {
        {"a = 1", "a ? 1"},
        {"a + 1", "a + 1"},
        {"a AND b OR c", "a ? b ? c"},
        {"a % 10", "a % 10"},
        {"-a", "-a"},
        {"NOT a", "not a"},
        {"a IS NULL", "a is null"},
        {"a IS NOT NULL", "a is not null"},
        {"a BETWEEN 1 AND 2", "expr"},
        {"a IN (1, 2)", "expr"},
        {"CASE WHEN a THEN 1 END", "expr"},
        {"COUNT(*)", "count(*)"},
        {"COUNT(DISTINCT a)", "count(distinct a)"},
        {"UPPER(t.name)", "upper(name)"},
        {"concat(a, 'x', 1)", "concat(a, x, 1)"},
        {"'x'", "x"},
        {"NULL", "NULL"},
        {"ROW_NUMBER() OVER (ORDER BY a)", "expr"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.sql);
        EXPECT_EQ(expr_display_name(parser::testing::expr_of(c.sql)), c.name);
    }
}

TEST(PlannerNames, PromotionFollowsTheRankOfTypes) {
    struct Case {
        DataType a;
        DataType b;
        DataType want;
    };
    // The higher-ranked type wins unchanged, with no widening to a third type: Int32 with UInt32
    // gives UInt32. Text gives way to a number, and the pairs with a Date come out as Int64.
    const Case cases[] = {
        {DataType::Int32, DataType::UInt32, DataType::UInt32},
        {DataType::Int64, DataType::UInt32, DataType::Int64},
        {DataType::UInt64, DataType::Int64, DataType::UInt64},
        {DataType::VarChar, DataType::Int16, DataType::Int16},
        {DataType::VarChar, DataType::Date, DataType::Int64},
        {DataType::Decimal, DataType::Float64, DataType::Decimal},
        {DataType::Float32, DataType::Int64, DataType::Float32},
        {DataType::Date, DataType::Timestamp, DataType::Int64},
        {DataType::Bool, DataType::Bool, DataType::Bool},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(::testing::Message() << static_cast<int>(c.a) << " " << static_cast<int>(c.b));
        EXPECT_EQ(promote_types(c.a, c.b), c.want);
        // The operands are swapped as well, because the result must not depend on which side a
        // type stands.
        EXPECT_EQ(promote_types(c.b, c.a), c.want);
    }
}

TEST(PlannerNames, WalksFindWhatTheyLookFor) {
    const PlanExpr count = AggregateExpr{AggFunc::Count, box_expr(PlanExpr::Wildcard{}), false};
    CorrelatedSubqueryPlan corr;
    // The second number of each pair is the outer column that feeds the parameter, here 7 and 2.
    // The column walk reports those.
    corr.params = {{0, 7}, {1, 2}};
    corr.lhs = box_expr(PlanExpr::column(5));
    const PlanExpr correlated = PlanExpr::CorrelatedSubquery{make_box<CorrelatedSubqueryPlan>(corr)};

    // The aggregate sits two levels down, under a function argument and then an addition, so a
    // check of the top node alone would miss it.
    const PlanExpr in_call = PlanExpr::Function{"abs", {PlanExpr::binary(PlanExpr::column(0), BinaryOperator::Add, count)}};
    EXPECT_TRUE(contains_aggregate(in_call));
    EXPECT_FALSE(contains_aggregate(PlanExpr::binary(PlanExpr::column(0), BinaryOperator::Add, PlanExpr::column(1))));
    // Inside an aggregate's argument only the correlated walk looks.
    const PlanExpr in_agg = AggregateExpr{AggFunc::Sum, box_expr(correlated), false};
    EXPECT_TRUE(contains_correlated_subquery(in_agg));
    EXPECT_FALSE(contains_correlated_subquery(count));

    std::vector<std::uint64_t> refs;
    collect_column_refs(correlated, refs);
    // Order is that of the walk, unsorted: the parameters' columns 7 and 2 first, then column 5
    // from the left-hand side.
    EXPECT_EQ(refs, (std::vector<std::uint64_t>{7, 2, 5}));

    const std::vector<PlanExpr> list = {
        PlanExpr::binary(PlanExpr::column(3), BinaryOperator::Add, PlanExpr::column(1)), PlanExpr::column(1)};
    // Unlike the raw walk, this result is sorted and free of duplicates: 3, 1, 1 becomes 1, 3.
    EXPECT_EQ(referenced_columns(list), (std::vector<std::uint64_t>{1, 3}));
}

TEST(PlannerNames, WindowCallsAreFoundOnlyWhereTheyCanBePlanned) {
    struct Case {
        const char* sql;
        bool found;
    };
    // The last case does contain a window call, but as a BETWEEN bound, where the search does not
    // descend. The answer is therefore false there, while operands, function arguments and CASE
    // branches are searched.
    const Case cases[] = {
        {"1 + row_number() OVER (ORDER BY a)", true},
        {"abs(rank() OVER (ORDER BY a))", true},
        {"CASE WHEN a THEN lag(a) OVER (ORDER BY a) END", true},
        {"a + 1", false},
        {"a BETWEEN 1 AND row_number() OVER (ORDER BY a)", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.sql);
        EXPECT_EQ(contains_window_function(parser::testing::expr_of(c.sql)), c.found);
    }
}

}  // namespace
}  // namespace korvel::sql::planner
