#include <string>

#include <gtest/gtest.h>

#include "parser_test_util.h"
#include "sql/parser/statement.h"
#include "sql/planner/expr.h"

namespace korvel::sql::planner {
namespace {

using common::DbError;
using parser::Expr;
using parser::testing::expr_of;
using parser::testing::sql_error;
using types::ColumnDef;
using types::DataType;
using types::ScalarValue;
using types::Schema;

// t(a, b, name) at [0, 3) under t and its alias x, u(k) at [3, 4); b was once called old_b.
struct ExprPlanFixture {
    // The columns of both tables side by side in one row: a is 0, b is 1, name is 2 and k is 3.
    // These are the positions the expected trees refer to.
    Schema input;
    FromBindings bindings;
    TableSchemaMap tables;
    // Points at this object's own tables member, so a copied fixture would still refer to the
    // tables of the original.
    PlanContext ctx{&tables};

    ExprPlanFixture() {
        ColumnDef b = ColumnDef::make("b", DataType::Int64);
        // Lets the tests tell a lookup by current name from one by an earlier name.
        b.previous_names = {"old_b"};
        input.columns = {ColumnDef::make("a", DataType::Int64), b, ColumnDef::make("name", DataType::VarChar),
                         ColumnDef::make("k", DataType::Int32)};
        // Ranges are half open. Since t and x cover the same one, t.b and x.b both lead to
        // position 1.
        bindings.emplace("t", ColumnRange{0, 3});
        bindings.emplace("x", ColumnRange{0, 3});
        bindings.emplace("u", ColumnRange{3, 4});
    }
    // Parses the text and plans it as a general expression; errors are thrown to the caller.
    PlanExpr item(std::string_view sql) const { return plan_expr(expr_of(sql), input, bindings); }
    // The same for a join condition, where fewer forms are accepted.
    PlanExpr join(std::string_view sql) const { return plan_join_condition(expr_of(sql), input, bindings); }
    // The planner argument is called for each subquery in place of SELECT planning, which lets a
    // test choose its outcome.
    PlanExpr select(std::string_view sql, detail::SubqueryPlanner planner) const {
        return detail::plan_select_expr_with(expr_of(sql), input, bindings, ctx, planner);
    }
};

PlanExpr expr_test_col(std::uint64_t i) { return PlanExpr::column(i); }
PlanExpr expr_test_int(std::int64_t v) { return PlanExpr::literal(ScalarValue::int64(v)); }
// Boxes the argument because an aggregate holds its argument as a nested expression; a wildcard
// argument stands for counting rows.
PlanExpr expr_test_agg(AggFunc f, PlanExpr arg, bool distinct = false) {
    return AggregateExpr{f, box_expr(std::move(arg)), distinct};
}

// Compares whole trees, so a wrong position, constant type or flag fails the case.
TEST(ExprPlanning, ConvertsEachFormToPositionsAndConstants) {
    const ExprPlanFixture fx;
    struct Case {
        const char* sql;
        PlanExpr want;
    };
    // Negation becomes 0 - a, and names match in any case. NULL in the IN list takes the type
    // Int64, while LIKE NULL folds to a Bool null since its result is unknown for each row.
    // count() means the same as COUNT(*). Function names stay as written, so ucase is not turned
    // into UPPER. Nested aggregates convert here; refusing them is left to aggregate planning.
    const Case cases[] = {
        {"-a", PlanExpr::binary(expr_test_int(0), BinaryOperator::Sub, expr_test_col(0))},
        {"T.NAME", expr_test_col(2)},
        {"x.b + u.k", PlanExpr::binary(expr_test_col(1), BinaryOperator::Add, expr_test_col(3))},
        {"old_b", expr_test_col(1)},
        {"a IN (1, 2, NULL)",
         PlanExpr::In{box_expr(expr_test_col(0)),
                      {ScalarValue::int64(1), ScalarValue::int64(2), ScalarValue::null(DataType::Int64)},
                      false}},
        {"name NOT LIKE 'a%'", PlanExpr::Like{box_expr(expr_test_col(2)), "a%", true}},
        {"name LIKE NULL", PlanExpr::literal(ScalarValue::null(DataType::Bool))},
        {"COUNT(*)", expr_test_agg(AggFunc::Count, PlanExpr::Wildcard{})},
        {"count()", expr_test_agg(AggFunc::Count, PlanExpr::Wildcard{})},
        {"Sum(a, b)", expr_test_agg(AggFunc::Sum, expr_test_col(0))},
        {"count(DISTINCT name)", expr_test_agg(AggFunc::Count, expr_test_col(2), true)},
        {"max(min(a))", expr_test_agg(AggFunc::Max, expr_test_agg(AggFunc::Min, expr_test_col(0)))},
        {"UPPER(name)", PlanExpr::Function{"UPPER", {expr_test_col(2)}}},
        {"ucase(name)", PlanExpr::Function{"ucase", {expr_test_col(2)}}},
        {"a BETWEEN 1 AND b", PlanExpr::Between{box_expr(expr_test_col(0)), box_expr(expr_test_int(1)),
                                                 box_expr(expr_test_col(1)), false}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.sql);
        EXPECT_EQ(fx.item(c.sql), c.want);
    }

    // CASE with an operand keeps it apart from the branches: WHEN 1 stays the literal 1 and is not
    // rewritten to a = 1.
    PlanExpr::Case want_case;
    want_case.operand = box_expr(expr_test_col(0));
    want_case.when_clauses.emplace_back(expr_test_int(1), PlanExpr::literal(ScalarValue::varchar("one")));
    want_case.else_clause = box_expr(expr_test_col(2));
    EXPECT_EQ(fx.item("CASE a WHEN 1 THEN 'one' ELSE name END"), PlanExpr(want_case));
}

// Each form is refused with its exact message, since users see these texts.
TEST(ExprPlanning, RefusesWhatTheContextCannotEvaluate) {
    const ExprPlanFixture fx;
    const std::string in_list =
        "IN (SELECT ...) is only supported as an uncorrelated subquery or as a top-level WHERE conjunct "
        "(AND-separated)";
    // The flag picks the way in: true plans the text as a join condition, false as a general
    // expression.
    struct Case {
        const char* sql;
        bool join;
        std::string message;
    };
    // An earlier column name works only without a qualifier: old_b is found in the test above,
    // t.old_b is not. Subqueries are refused here because this way in has no planner for them. The
    // last case shows that a join condition is checked on both sides of AND.
    const Case cases[] = {
        {"q + 1", false, "column 'q' not found"},
        {"t.q", false, "column 'q' not found in table 't'"},
        {"t.old_b", false, "column 'old_b' not found in table 't'"},
        {"z.a", false, "unknown table or alias 'z' (correlated references are only supported in top-level WHERE conjuncts)"},
        {"UPPER(DISTINCT a)", false, "DISTINCT is not supported for scalar function 'UPPER'"},
        {"nosuch(a)", false, "unknown function 'nosuch'"},
        {"a IN (1, b)", false, in_list},
        {"name LIKE name", false, "LIKE pattern must be a string constant"},
        {"name LIKE 5", false, "LIKE pattern must be a string constant"},
        {"1 + row_number() OVER (ORDER BY a)", false, "window functions are only supported as top-level SELECT expressions"},
        {"a = ?", false, "unsupported expression type"},
        {"(SELECT 1)", false, "unsupported expression type"},
        {"EXISTS (SELECT 1)", false, "unsupported expression type"},
        {"a BETWEEN 1 AND 2", true, "unsupported expression type in join context"},
        {"a IN (1)", true, "unsupported expression type in join context"},
        {"name LIKE 'a'", true, "unsupported expression type in join context"},
        {"t.a = u.k AND nosuch(a)", true, "unknown function 'nosuch'"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.sql);
        EXPECT_EQ(sql_error([&] { c.join ? fx.join(c.sql) : fx.item(c.sql); }), c.message);
    }
    // What a join condition does accept: comparisons, AND, NOT and IS NULL. NOT binds more loosely
    // than IS NULL, so it wraps the whole test and not just a.
    EXPECT_EQ(fx.join("t.a = u.k AND NOT a IS NULL"),
              PlanExpr::binary(PlanExpr::binary(expr_test_col(0), BinaryOperator::Eq, expr_test_col(3)),
                               BinaryOperator::And,
                               PlanExpr::Not{box_expr(PlanExpr::IsNull{box_expr(expr_test_col(0))})}));
}

// Stand-ins for SELECT planning: each answers one way.
const TableSchemaMap* g_seen_tables = nullptr;
// Succeeds with an empty plan and notes which table schemas it was given, so the test can check
// that the context was passed on.
LogicalPlan expr_test_plans_empty(const parser::Statement&, const PlanContext& ctx) {
    g_seen_tables = ctx.table_schemas;
    return EmptyPlan{};
}
// Fails as a subquery does when it names a column of the enclosing query. The error is not marked
// here, so only its wording shows that a name was not found.
LogicalPlan expr_test_outer_reference(const parser::Statement&, const PlanContext&) {
    throw DbError::sql("column 'outer_col' not found");
}
// Fails for a reason that has nothing to do with names, so it must not be reported as a correlated
// reference.
LogicalPlan expr_test_other_failure(const parser::Statement&, const PlanContext&) {
    throw DbError::sql("unknown function 'f'");
}

// A subquery is planned with its own FROM only, so a name it cannot resolve is taken as a
// reference to the outer query and the error is reworded to say where such references are
// supported.
TEST(ExprPlanning, SubqueriesArePlannedOnTheirOwn) {
    const ExprPlanFixture fx;
    EXPECT_EQ(fx.select("EXISTS (SELECT 1 FROM u)", &expr_test_plans_empty),
              PlanExpr(PlanExpr::ExistsSubquery{box_plan(EmptyPlan{})}));
    // The very same table map must arrive, compared by address and not by content.
    EXPECT_EQ(g_seen_tables, &fx.tables);
    EXPECT_EQ(fx.select("a = (SELECT 1)", &expr_test_plans_empty),
              PlanExpr::binary(expr_test_col(0), BinaryOperator::Eq, PlanExpr::ScalarSubquery{box_plan(EmptyPlan{})}));

    EXPECT_EQ(sql_error([&] { fx.select("a = 1 OR EXISTS (SELECT 1 FROM u)", &expr_test_outer_reference); }),
              "correlated EXISTS is only supported as a top-level WHERE conjunct (AND-separated), not inside OR / "
              "SELECT list / HAVING");
    // A scalar subquery keeps the original error inside the new message, unlike EXISTS above,
    // which replaces it.
    EXPECT_EQ(sql_error([&] { fx.select("(SELECT 1)", &expr_test_outer_reference); }),
              "subquery could not be resolved: SQL error: column 'outer_col' not found. Correlated references are only "
              "supported in top-level WHERE conjuncts (EXISTS / NOT EXISTS / IN (SELECT ...)); outer columns must be "
              "qualified with their table alias");
    // Errors other than unresolved names pass through unchanged.
    EXPECT_EQ(sql_error([&] { fx.select("(SELECT 1)", &expr_test_other_failure); }), "unknown function 'f'");

    const Expr not_a_subquery = Expr::Exists{parser::make_box<Expr>(expr_of("a"))};
    EXPECT_EQ(sql_error([&] {
                  detail::plan_select_expr_with(not_a_subquery, fx.input, fx.bindings, fx.ctx, &expr_test_plans_empty);
              }),
              "EXISTS requires a subquery");
}

// Recursion over a deep tree has to end in an ordinary error and not in a stack overflow.
TEST(ExprPlanning, DeepTreeOnASmallStackFailsCleanly) {
    const ExprPlanFixture fx;
    Expr deep = expr_of("a");
    // Each round moves the tree so far under a new NOT, giving 1000 levels above the column.
    for (int i = 0; i < 1000; ++i) deep = Expr::UnaryNot{parser::make_box<Expr>(std::move(deep))};
    std::string message;
    // Only the planning runs on the 128 KiB stack. The tree is built and destroyed outside it, and
    // the message is kept outside so it can be compared afterwards.
    parser::testing::run_on_stack(128 * 1024, [&] {
        message = sql_error([&] { plan_expr(deep, fx.input, fx.bindings); });
    });
    EXPECT_EQ(message, "statement nesting exceeds the limit of 1000 levels");
}

// Names are matched whole, so counts is not taken for count, and an aggregate such as sum does not
// pass as a scalar function.
TEST(ExprPlanning, NameHelpersIgnoreCase) {
    EXPECT_EQ(aggregate_kind("count"), AggFunc::Count);
    EXPECT_EQ(aggregate_kind("Avg"), AggFunc::Avg);
    EXPECT_EQ(aggregate_kind("counts"), std::nullopt);
    EXPECT_TRUE(is_scalar_function("UPPER"));
    EXPECT_TRUE(is_scalar_function("ucase"));
    EXPECT_FALSE(is_scalar_function("nosuch"));
    EXPECT_FALSE(is_scalar_function("sum"));

    // These errors are recognised from their wording alone; an unknown function is not an
    // unresolved name.
    EXPECT_TRUE(is_name_resolution_error(DbError::sql("column 'q' not found in table 't'")));
    EXPECT_TRUE(is_name_resolution_error(DbError::sql("unknown table or alias 'z' (...)")));
    EXPECT_FALSE(is_name_resolution_error(DbError::sql("unknown function 'f'")));
}

// The planner's name errors say so on the error itself: a reworded message does not change what they mean.
TEST(ExprPlanning, NameErrorsAreMarkedOnTheError) {
    const ExprPlanFixture fx;
    // One case for each way a lookup fails: a bare column, a column of a known table, and an
    // unknown table.
    for (const char* sql : {"nosuch", "t.nosuch", "z.a"}) {
        SCOPED_TRACE(sql);
        try {
            (void)fx.item(sql);
            ADD_FAILURE() << "planned";
        } catch (const DbError& e) {
            EXPECT_TRUE(e.is_unresolved_name());
            // The mark has to survive copying, or it would be lost wherever an error is stored or
            // passed on by value.
            const DbError copy = e;
            EXPECT_TRUE(copy.is_unresolved_name());
        }
    }
    try {
        (void)fx.item("nosuch(a)");
        ADD_FAILURE() << "planned";
    } catch (const DbError& e) {
        EXPECT_FALSE(e.is_unresolved_name());
    }
    // The mark alone is enough, even with a text that matches none of the known wordings.
    EXPECT_TRUE(is_name_resolution_error(DbError::sql("a name no text test knows").mark_unresolved_name()));
}

}  // namespace
}  // namespace korvel::sql::planner
