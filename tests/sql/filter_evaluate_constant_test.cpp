#include <gtest/gtest.h>

#include <string>

#include "base/error.h"
#include "parser_test_util.h"
#include "sql/execution/filter/evaluate_constant.h"
#include "sql/planner/plan_constant.h"

namespace korvel::sql::execution::filter {
namespace {

using parser::testing::expr_of;
using parser::testing::sql_error;
using planner::PlanExpr;
using types::DataType;
using types::ScalarValue;

// Binding refuses what no constant is before anything is evaluated, whatever the shape holds, while a
// call is looked up only after its arguments, so their error is the one reported.
TEST(EvaluateConstant, BindingRefusesShapesAndDefersCalls) {
    struct Case {
        const char* sql;
        const char* error;
    };
    const Case cases[] = {
        {"1 + x", "INSERT values must be constant expressions"},
        {"t.x", "INSERT values must be constant expressions"},
        {"1 + (2 IS NULL)", "INSERT values must be constant expressions"},
        {"CASE WHEN 1 = 1 THEN 1 END", "INSERT values must be constant expressions"},
        {"1 IN (1, 2)", "INSERT values must be constant expressions"},
        {"(SELECT 1)", "INSERT values must be constant expressions"},
        {"nosuch(1 / 0)", "division by zero"},
        {"nosuch(1)", "unknown function 'nosuch'"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.sql);
        EXPECT_EQ(sql_error([&] { evaluate_constant(planner::plan_constant(expr_of(c.sql))); }), c.error);
    }
}

// Negation is its own node, not 0 - x: INT32 stays INT32 and a DECIMAL keeps its scale.
TEST(EvaluateConstant, NegationKeepsTypeAndScale) {
    EXPECT_EQ(evaluate_constant(planner::plan_constant(expr_of("-CAST(5 AS INT)"))), ScalarValue::int32(-5));
    // -1.25 as a folded subquery's DECIMAL(_, 2) gives it
    PlanExpr::Function negated;
    negated.name = std::string(planner::kConstantNegate);
    negated.args.push_back(PlanExpr::Literal{ScalarValue::decimal(125), 2});
    const FoldedConstant d = fold_constant(negated);
    ASSERT_TRUE(d.decimal_scale.has_value());
    EXPECT_EQ(d.value.data_type(), DataType::Decimal);
    EXPECT_EQ(decimal_as_float(d.value, *d.decimal_scale), ScalarValue::float64(-1.25));
}

// A node the constant binding never makes is a broken invariant, not a statement's error.
TEST(EvaluateConstant, AForeignNodeIsAnInternalFault) {
    EXPECT_THROW(evaluate_constant(PlanExpr::column(0)), common::InternalFault);
    EXPECT_THROW(fold_constant(PlanExpr::binary(PlanExpr::literal(ScalarValue::int64(1)), parser::BinaryOperator::Add,
                                                PlanExpr::column(0))),
                 common::InternalFault);
}

}  // namespace
}  // namespace korvel::sql::execution::filter
