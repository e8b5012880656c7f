#include <gtest/gtest.h>

#include <limits>
#include <string>

#include "base/error.h"
#include "parser_test_util.h"
#include "sql/execution/filter/arith_scalars.h"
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

// The constant form is the row kernel with refusals in front: where it answers, the row evaluator answers
// the same (a NULL side aside), and where it fails, the row evaluator has no number to give (a NULL, a concatenation, a truth).
TEST(EvaluateConstant, TheStrictKernelAnswersAsTheRowKernelOrFails) {
    const ScalarValue values[] = {
        ScalarValue::int32(5), ScalarValue::int64(std::numeric_limits<std::int64_t>::max()),
        ScalarValue::int64(-3), ScalarValue::int64(0), ScalarValue::uint64(~0ull), ScalarValue::decimal(150),
        ScalarValue::float64(2.5), ScalarValue::float64(0.0), ScalarValue::float32(1.5f),
        ScalarValue::varchar("a"), ScalarValue::boolean(true), ScalarValue::null(DataType::Int64),
    };
    using parser::BinaryOperator;
    const BinaryOperator ops[] = {BinaryOperator::Add, BinaryOperator::Sub, BinaryOperator::Mul, BinaryOperator::Div,
                                  BinaryOperator::Mod, BinaryOperator::Eq,  BinaryOperator::Lt,  BinaryOperator::And};
    for (const ScalarValue& l : values) {
        for (const BinaryOperator op : ops) {
            for (const ScalarValue& r : values) {
                SCOPED_TRACE(l.debug() + " " + std::string(parser::variant_name(op)) + " " + r.debug());
                const ScalarValue row = arith_scalars(l, op, r);
                try {
                    // A NULL side is the INT64 NULL whatever the operator, where a comparison's is BOOL.
                    const ScalarValue folded = arith_constant(l, op, r);
                    if (folded.is_null()) {
                        EXPECT_TRUE(row.is_null());
                    } else {
                        EXPECT_EQ(folded, row);
                    }
                } catch (const DbError&) {
                    EXPECT_TRUE(row.is_null() || row.data_type() == DataType::VarChar ||
                                row.data_type() == DataType::Bool);
                }
            }
        }
    }
}

}  // namespace
}  // namespace korvel::sql::execution::filter
