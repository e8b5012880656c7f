#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "base/error.h"
#include "filter_test_util.h"
#include "sql/execution/filter/evaluate_expr.h"
#include "sql/execution/filter/rebind_expr.h"
#include "sql/execution/subquery_runtime/registry.h"

namespace korvel::sql::execution::filter {
namespace {

using namespace execution::testing;
using Values = std::vector<ScalarValue>;

std::string ee_error(const std::function<void()>& f) {
    try {
        f();
    } catch (const DbError& e) {
        return e.display();
    }
    return "no error";
}

const ScalarValue kNullBool = ScalarValue::null(DataType::Bool);
const ScalarValue kTrue = ScalarValue::boolean(true);
const ScalarValue kFalse = ScalarValue::boolean(false);

// x INT32: NULL, 1, 3.
RecordBatch ee_batch() {
    return ft_batch({ft_def("x", DataType::Int32)}, {ft_int32s({std::nullopt, 1, 3})});
}

TEST(EvaluateExpr, InBetweenAndNotAreThreeValued) {
    const auto i64 = [](std::int64_t v) { return ScalarValue::int64(v); };
    const ScalarValue null64 = ScalarValue::null(DataType::Int64);
    struct Case {
        const char* what;
        PlanExpr e;
        Values want;
    };
    const Case cases[] = {
        {"x IN (1, 2)", ft_in(ft_col(0), {i64(1), i64(2)}), {kNullBool, kTrue, kFalse}},
        {"x NOT IN (1, 2)", ft_in(ft_col(0), {i64(1), i64(2)}, true), {kNullBool, kFalse, kTrue}},
        {"x IN (1, NULL)", ft_in(ft_col(0), {i64(1), null64}), {kNullBool, kTrue, kNullBool}},
        {"x NOT IN (1, NULL)", ft_in(ft_col(0), {i64(1), null64}, true), {kNullBool, kFalse, kNullBool}},
        {"x BETWEEN 1 AND 2", ft_between(ft_col(0), ft_i64(1), ft_i64(2)), {kNullBool, kTrue, kFalse}},
        {"x NOT BETWEEN 1 AND 2",
         ft_between(ft_col(0), ft_i64(1), ft_i64(2), true),
         {kNullBool, kFalse, kTrue}},
        // (x >= 2) AND (x <= NULL): FALSE for 1, unknown for 3.
        {"x BETWEEN 2 AND NULL",
         ft_between(ft_col(0), ft_i64(2), ft_lit(null64)),
         {kNullBool, kFalse, kNullBool}},
        {"x NOT BETWEEN 2 AND NULL",
         ft_between(ft_col(0), ft_i64(2), ft_lit(null64), true),
         {kNullBool, kTrue, kNullBool}},
        {"NOT (x > 1)", ft_not(ft_bin(ft_col(0), Op::Gt, ft_i64(1))), {kNullBool, kTrue, kFalse}},
        {"NOT 5", ft_not(ft_i64(5)), {kNullBool, kNullBool, kNullBool}},
        {"NULL NOT IN (1, 2)",
         ft_in(ft_lit(null64), {i64(1), i64(2)}, true),
         {kNullBool, kNullBool, kNullBool}},
        {"3 NOT IN (1, NULL)", ft_in(ft_i64(3), {i64(1), null64}, true), {kNullBool, kNullBool, kNullBool}},
        {"a column beyond the batch", ft_col(5), {null64, null64, null64}},
    };
    const RecordBatch b = ee_batch();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(evaluate_expr(c.e, b, nullptr), c.want);
    }
}

TEST(EvaluateExpr, CaseTakesTheFirstClauseThatHolds) {
    const RecordBatch b = ft_batch({ft_def("x", DataType::Int64)}, {ft_int64s({1, -1, std::nullopt})});
    PlanExpr::Case simple;
    simple.operand = planner::box_expr(ft_col(0));
    simple.when_clauses = {{ft_i64(1), ft_lit(ScalarValue::varchar("a"))},
                           {ft_i64(1), ft_lit(ScalarValue::varchar("b"))}};
    const ScalarValue no_text = ScalarValue::null(DataType::Int64);
    EXPECT_EQ(evaluate_expr(PlanExpr(simple), b, nullptr),
              (Values{ScalarValue::varchar("a"), no_text, no_text}));
    PlanExpr::Case searched;
    searched.when_clauses = {{ft_bin(ft_col(0), Op::Gt, ft_i64(0)), ft_lit(ScalarValue::varchar("p"))}};
    searched.else_clause = planner::box_expr(ft_lit(ScalarValue::varchar("n")));
    EXPECT_EQ(evaluate_expr(PlanExpr(searched), b, nullptr),
              (Values{ScalarValue::varchar("p"), ScalarValue::varchar("n"), ScalarValue::varchar("n")}));
}

TEST(EvaluateExpr, ErrorsOfAggregatesFunctionsAndSubqueries) {
    const RecordBatch sums = ft_batch({ft_def("sum(a)", DataType::Int64), ft_def("SUM(b)", DataType::Int64)},
                                      {ft_int64s({1}), ft_int64s({2})});
    EXPECT_EQ(
        ee_error([&] { evaluate_expr(ft_agg(planner::AggFunc::Sum, ft_col(0)), sums, nullptr); }),
        "internal error: ambiguous SUM aggregate output; projection was not resolved to an exact column");
    EXPECT_EQ(evaluate_expr(ft_agg(planner::AggFunc::Max, ft_col(0)), sums, nullptr),
              (Values{ScalarValue::null(DataType::Int64)}));
    EXPECT_EQ(evaluate_expr(ft_agg(planner::AggFunc::Sum, ft_col(0)),
                            ft_batch({ft_def("Sum(*)", DataType::Int64)}, {ft_int64s({7})}), nullptr),
              (Values{ScalarValue::int64(7)}));

    const PlanExpr nosuch = ft_call("nosuch", {ft_col(0)});
    const RecordBatch none = ft_batch({ft_def("x", DataType::Int32)}, {ft_int32s({})});
    EXPECT_TRUE(evaluate_expr(nosuch, none, nullptr).empty());
    EXPECT_EQ(ee_error([&] { evaluate_expr(nosuch, ee_batch(), nullptr); }),
              "SQL error: unknown function 'nosuch'");

    EXPECT_EQ(ee_error([&] { evaluate_expr(PlanExpr::Wildcard{}, ee_batch(), nullptr); }),
              "internal error: unsupported expression shape in filter evaluation: Wildcard");
    const PlanExpr correlated = PlanExpr::CorrelatedSubquery{
        planner::Box<planner::CorrelatedSubqueryPlan>(std::make_unique<planner::CorrelatedSubqueryPlan>())};
    EXPECT_EQ(ee_error([&] { evaluate_expr(correlated, ee_batch(), nullptr); }),
              "SQL error: correlated subquery cannot be evaluated in this context (no subquery registry); "
              "correlated subqueries are only supported in SELECT queries");
}

// Answers every row with its position.
class RowNumbers final : public subquery_runtime::SubqueryRegistry {
  public:
    Values eval_correlated(const planner::CorrelatedSubqueryPlan&, const RecordBatch& batch) override {
        Values out;
        for (std::size_t i = 0; i < batch.num_rows(); ++i)
            out.push_back(ScalarValue::int64(static_cast<std::int64_t>(i)));
        return out;
    }
};

TEST(EvaluateExpr, ACorrelatedSubqueryIsAnsweredByTheRegistry) {
    RowNumbers registry;
    const PlanExpr correlated = PlanExpr::CorrelatedSubquery{
        planner::Box<planner::CorrelatedSubqueryPlan>(std::make_unique<planner::CorrelatedSubqueryPlan>())};
    EXPECT_EQ(evaluate_expr(ft_bin(correlated, Op::Add, ft_i64(10)), ee_batch(), &registry),
              (Values{ScalarValue::int64(10), ScalarValue::int64(11), ScalarValue::int64(12)}));
}

TEST(RebindExpr, FollowsColumnsByNameAndAggregatesToTheirOutputs) {
    const types::Schema bound{
        {ft_def("a", DataType::Int64), ft_def("b", DataType::Int64), ft_def("c", DataType::Int64)}};
    ColumnDef renamed = ft_def("d", DataType::Int64);
    renamed.previous_names = {"c"};
    const RecordBatch batch =
        ft_batch({ft_def("b", DataType::Int64), renamed, ft_def("SUM(DISTINCT A)", DataType::Int64)},
                 {ft_int64s({}), ft_int64s({}), ft_int64s({})});
    struct Case {
        const char* what;
        PlanExpr e;
        PlanExpr want;
    };
    const Case cases[] = {
        {"b moved to 0", ft_col(1), ft_col(0)},
        {"c found by its former name", ft_col(2), ft_col(1)},
        {"a is not there: kept", ft_col(0), ft_col(0)},
        {"beyond the bound schema: kept", ft_col(7), ft_col(7)},
        {"sum(DISTINCT a) to its output column", ft_agg(planner::AggFunc::Sum, ft_col(0), true), ft_col(2)},
        {"sum(b) has no output column: its argument moves", ft_agg(planner::AggFunc::Sum, ft_col(1)),
         ft_agg(planner::AggFunc::Sum, ft_col(0))},
        {"inside an operator", ft_bin(ft_col(1), Op::Lt, ft_col(2)), ft_bin(ft_col(0), Op::Lt, ft_col(1))},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(rebind_expr(c.e, bound, batch), c.want);
    }
}

}  // namespace
}  // namespace korvel::sql::execution::filter
