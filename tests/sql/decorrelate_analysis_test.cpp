// The analyses under the decorrelation rewrites: reading correlated conjuncts against the subquery's FROM
// columns, translating them into join expressions, finding scalar subqueries, the output columns of a
// plan, and what an aggregate expression yields over no rows.

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "decorrelate_test_util.h"
#include "sql/optimizer/decorrelate/analysis.h"
#include "sql/planner/from_planner.h"

namespace korvel::sql::optimizer::decorrelate::analysis_test {
namespace {

using namespace decorrelate::testing;
using optimizer::testing::and_;
using optimizer::testing::col;
using optimizer::testing::eq;
using optimizer::testing::gt;
using optimizer::testing::lit;
using parser::Expr;
using parser::testing::expr_of;
using parser::testing::show;
using planner::BinaryOperator;

// FROM t AS Tx: t (cust, amount, tag), amount formerly named "amt".
planner::FromColumns da_from() {
    planner::TableSchemaMap schemas{{"t", t_schema()}};
    // Index 1 is amount. A bare "amt" is expected to find it through this former name, while the
    // qualified "t.amt" is not.
    schemas["t"].columns[1].previous_names = {"amt"};
    // Only the FROM clause of the parsed statement is read. The table can then be named by its
    // alias or by its own name: "tx.amount" gives position 1 and "t.tag" gives 2.
    return planner::collect_from_bindings(*parser::testing::statement_of("SELECT 1 FROM t AS Tx")
                                               .as_if<parser::Statement::Select>()
                                               ->from,
                                          schemas);
}

// Pairs a marker's index, counted from left to right in the text, with the outer column it stands
// for. The first ? reads kCust and the second kAmount; a third has no entry, so "? + ? + ?" cannot
// be translated.
const CorrelationParams kParams{{0, kCust}, {1, kAmount}};

// A position is the column's index in the FROM clause: cust 0, amount 1, tag 2. Letter case does
// not matter for the column or the qualifier, and an expression such as "cust + 1" has no position
// because it is not a plain column.
TEST(DecorrelateAnalysis, InnerColumnsResolveByNameOrByTheirTablesRange) {
    const planner::FromColumns from = da_from();
    struct Case {
        const char* text;
        std::optional<std::size_t> position;
    };
    const Case cases[] = {
        {"cust", 0}, {"TAG", 2}, {"amt", 1}, {"tx.amount", 1}, {"TX.Cust", 0}, {"t.tag", 2},
        // A qualified name reads current names only; an unknown qualifier or column resolves to nothing.
        {"t.amt", std::nullopt}, {"u.cust", std::nullopt}, {"nope", std::nullopt}, {"cust + 1", std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(resolve_inner_column(expr_of(c.text), from), c.position);
    }
}

// The pair comes back as inner column first, whichever side of the equality it was written on.
// There is no split when neither side holds a marker, when the inner side is wrapped in a
// function, or when the operator is not equality.
TEST(DecorrelateAnalysis, ACorrelationEqualitySplitsIntoItsPlainInnerColumnAndItsOuterSide) {
    const planner::FromColumns from = da_from();
    struct Case {
        const char* text;
        const char* inner;  // null: no split
        const char* outer;
    };
    const Case cases[] = {
        {"t.cust = ? + 1", "t.cust", "? + 1"},
        {"? = t.cust", "t.cust", "?"},
        {"t.cust = t.amount", nullptr, nullptr},
        {"lower(t.tag) = ?", nullptr, nullptr},
        {"t.cust > ?", nullptr, nullptr},
        // The outer side may read subquery columns too; its translation then refuses it.
        {"t.cust = t.amount + ?", "t.cust", "t.amount + ?"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        const auto sides = split_correlation_equality(expr_of(c.text), from);
        if (c.inner == nullptr) {
            EXPECT_FALSE(sides.has_value());
            continue;
        }
        // Fatal on purpose, since the lines below dereference the result.
        ASSERT_TRUE(sides.has_value());
        // Both sides are compared as printed text, with the expected text parsed and printed in
        // the same way, so spacing in the case table has no effect.
        EXPECT_EQ(show(sides->first), show(expr_of(c.inner)));
        EXPECT_EQ(show(sides->second), show(expr_of(c.outer)));
    }
}

TEST(DecorrelateAnalysis, OuterExpressionsTranslateMarkersIntoOuterColumns) {
    // A unary minus has no node of its own in the expected plan. It is written as a subtraction
    // from this zero, so "-?" becomes 0 - kCust.
    const PlanExpr zero = PlanExpr::literal(ScalarValue::int64(0));
    EXPECT_EQ(outer_expr_to_plan(expr_of("-?"), kParams), PlanExpr::binary(zero, BinaryOperator::Sub, col(kCust)));
    EXPECT_EQ(outer_expr_to_plan(expr_of("? + 1"), kParams), PlanExpr::binary(col(kCust), BinaryOperator::Add, lit(1)));
    PlanExpr::Function upper;
    // The function name is expected exactly as the SQL spelled it, in upper case.
    upper.name = "UPPER";
    upper.args = {col(kCust)};
    EXPECT_EQ(outer_expr_to_plan(expr_of("UPPER(?)"), kParams), PlanExpr(upper));
    // A marker without a parameter, a column, an IN list and an aggregate do not translate.
    for (const char* text : {"? + ? + ?", "cust", "? IN (1, 2)", "max(?)", "no_such_function(?)"}) {
        SCOPED_TRACE(text);
        EXPECT_FALSE(outer_expr_to_plan(expr_of(text), kParams).has_value());
    }
}

// Two steps that depend on each other. The first collects the inner columns a condition reads, and
// the second translates the condition, reading the column in slot i of that list at kOuterWidth +
// i. The order of the list therefore decides the numbers in the join condition.
TEST(DecorrelateAnalysis, JoinConditionsNumberInnerColumnsAfterTheOuterOnes) {
    const planner::FromColumns from = da_from();
    std::vector<InnerColumn> inner;
    // In order of first appearance, each position once.
    ASSERT_TRUE(collect_inner_columns(expr_of("t.amount > ? AND t.cust = ? AND amount < 1"), from, inner));
    // The text names three columns, but the unqualified "amount" resolves to the same position as
    // "t.amount" and adds no entry.
    ASSERT_EQ(inner.size(), 2u);
    EXPECT_EQ(inner[0].position, 1u);
    EXPECT_EQ(inner[1].position, 0u);
    for (const char* text : {"t.nope = ?", "EXISTS (SELECT 1 FROM u)", "t.cust = (SELECT 1)"}) {
        SCOPED_TRACE(text);
        // A separate list for the refused texts, so that nothing they might append can shift the
        // slots of inner, which the checks below count on.
        std::vector<InnerColumn> scratch;
        EXPECT_FALSE(collect_inner_columns(expr_of(text), from, scratch));
    }

    auto condition = [&](const char* text) { return condition_to_plan(expr_of(text), inner, kOuterWidth, from, kParams); };
    // Amount is in slot 0 and the outer side is three columns wide, so it reads column 3; cust in
    // slot 1 reads column 4. The markers take kCust and kAmount in the order they appear.
    EXPECT_EQ(condition("t.amount > ? AND t.cust = ?"), and_(gt(col(3), col(kCust)), eq(col(4), col(kAmount))));
    // The last field marks the negated form, so NOT IN gives true here. The BETWEEN below is not
    // negated and carries false.
    PlanExpr::In in{planner::box_expr(col(4)), {ScalarValue::int64(1), ScalarValue::int64(2)}, true};
    EXPECT_EQ(condition("t.cust NOT IN (1, 2)"), PlanExpr(in));
    EXPECT_EQ(condition("t.amount BETWEEN ? AND 5"),
              PlanExpr(PlanExpr::Between{planner::box_expr(col(3)), planner::box_expr(col(kCust)),
                                         planner::box_expr(lit(5)), false}));
    // Checks only that a CASE translates, not the shape of the result.
    EXPECT_TRUE(condition("CASE WHEN t.cust = ? THEN 1 ELSE 0 END = 1").has_value());
    // A column the projection lacks, a list or a pattern that is not constant do not translate.
    for (const char* text : {"t.tag = ?", "t.cust IN (1, ?)", "t.cust LIKE ?"}) {
        SCOPED_TRACE(text);
        EXPECT_FALSE(condition(text).has_value());
    }
}

TEST(DecorrelateAnalysis, ScalarSubqueriesAreFoundAndReplacedOutsideOtherSubqueries) {
    const std::uint64_t id = 1;
    const PlanExpr first = correlated({id, scalar_kind(), "SELECT max(t.amount) FROM t", "t.cust = ?"});
    const PlanExpr second = correlated({2, scalar_kind(), "SELECT min(t.amount) FROM t", "t.cust = ?"});
    // Inside the left operand of a correlated IN: not this query's to rewrite.
    const PlanExpr hidden = correlated({3, in_kind(), "SELECT t.amount FROM t", "t.cust = ?", {{0, kCust}}, first});
    // Both scalar subqueries sit below a function call and an AND, so finding them takes a walk
    // down the whole expression.
    PlanExpr::Function f;
    f.name = "abs";
    f.args = {first, second};
    const PlanExpr e = and_(PlanExpr(f), hidden);

    const auto found = collect_scalar_subqueries(e);
    // The third scalar subquery, the operand inside the correlated IN, is not counted. The two
    // that are found come in left-to-right order.
    ASSERT_EQ(found.size(), 2u);
    EXPECT_EQ(found[0]->id, 1u);
    EXPECT_EQ(found[1]->id, 2u);

    PlanExpr::Function replaced = f;
    // One call replaces only the first subquery found. The second one, and the copy of the first
    // inside the IN, must remain as they were.
    replaced.args[0] = col(9);
    EXPECT_EQ(replace_scalar_subquery(e, col(9)), and_(PlanExpr(replaced), hidden));
    EXPECT_TRUE(collect_scalar_subqueries(hidden).empty());
}

TEST(DecorrelateAnalysis, PlanColumnsNameComputedGroupsAndStopAtAWindow) {
    using optimizer::testing::limit;
    // Output columns are the groups first and then the aggregates. A plain group column keeps its
    // input name, while both computed groups get the same name, so names alone do not tell them
    // apart.
    planner::AggregatePlan agg{{col(0), PlanExpr::binary(col(1), BinaryOperator::Add, lit(1)),
                                PlanExpr::binary(col(1), BinaryOperator::Div, lit(2))},
                               {planner::AggregateExpr{planner::AggFunc::Count, planner::box_expr(PlanExpr::Wildcard{}),
                                                       false}},
                               planner::box_plan(outer_scan()),
                               std::nullopt,
                               false};
    const auto columns = plan_columns(LogicalPlan(agg));
    ASSERT_TRUE(columns.has_value());
    EXPECT_EQ(execution::testing::column_names(*columns),
              (std::vector<std::string>{"id", "group_expr", "group_expr", "count(*)"}));
    EXPECT_EQ((*columns)[1].data_type, DataType::Int64);
    // Division gives Float64 even though adding an integer to the same column gives Int64.
    EXPECT_EQ((*columns)[2].data_type, DataType::Float64);

    // The scan of o has three columns, so column 7 does not exist and the whole answer is empty
    // rather than partial.
    agg.group_by = {col(7)};
    EXPECT_FALSE(plan_columns(LogicalPlan(agg)).has_value()) << "a group column past the input";
    const LogicalPlan window = planner::WindowPlan{{}, planner::box_plan(outer_scan())};
    // The limit has no columns of its own to offer, so the unknown columns of the window below it
    // make its answer empty too.
    EXPECT_FALSE(plan_columns(limit(1, 0, window)).has_value());
    EXPECT_FALSE(plan_columns(LogicalPlan(planner::EmptyPlan{})).has_value());
}

// Folding puts 0 in place of a count and NULL in place of the other aggregates, then evaluates
// with three-valued logic. For "count(*) = 0 OR max(x) > 1" that is true OR unknown, which is
// true; "max(x) > 1" alone stays unknown.
TEST(DecorrelateAnalysis, AnAggregateExpressionOverNoRowsCountsZeroAndNullsTheRest) {
    struct Case {
        const char* text;
        // An empty optional means the expression does not fold, which differs from folding to a
        // NULL value.
        std::optional<ScalarValue> value;
    };
    const ScalarValue yes = ScalarValue::boolean(true);
    const ScalarValue no = ScalarValue::boolean(false);
    const ScalarValue unknown = ScalarValue::null(DataType::Bool);
    const Case cases[] = {
        {"count(*) = 0", yes},
        {"COUNT(x) > 1", no},
        {"max(x) > 1", unknown},
        {"count(*) = 0 OR max(x) > 1", yes},
        {"count(*) > 0 AND max(x) > 1", no},
        {"NOT (sum(x) > 1)", unknown},
        {"avg(x) IS NULL", yes},
        {"count(*) + 1", ScalarValue::int64(1)},
        {"coalesce(max(x), 0)", ScalarValue::int64(0)},
        {"min(x)", ScalarValue::null(DataType::Int64)},
        // A column, or a value that is no truth value under AND, does not fold.
        {"x > 1", std::nullopt},
        {"count(*) AND true", std::nullopt},
    };
    // Built over a null registry, since these expressions are to be folded without looking up a
    // snapshot.
    const execution::query::correlated::RegistryDecorrelationSource rules(nullptr);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        const std::optional<ScalarValue> v = empty_set_value(expr_of(c.text), rules);
        ASSERT_EQ(v.has_value(), c.value.has_value());
        if (!v) continue;
        // NULLs are compared by nullness alone, so the data type written in an expected NULL is
        // not checked.
        EXPECT_EQ(v->is_null(), c.value->is_null());
        if (!v->is_null()) {
            EXPECT_EQ(*v, *c.value);
        }
    }
}

}  // namespace
}  // namespace korvel::sql::optimizer::decorrelate::analysis_test
