/*
 * Evaluates expression trees over small in-memory batches and checks the column of values that
 * comes back, one per row and in row order. Helpers build the PlanExpr and the RecordBatch, and
 * evaluate_expr combines them with a subquery registry, which stays null except where a correlated
 * subquery is to be answered. The last test covers the step that goes before evaluation when a
 * batch is laid out differently from the schema an expression was bound to: rebind_expr rewrites
 * the column positions and evaluates nothing.
 */
#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "base/error.h"
#include "correlated_test_util.h"
#include "filter_test_util.h"
#include "sql/execution/base/subquery_registry.h"
#include "sql/execution/filter/evaluate_expr.h"
#include "sql/execution/filter/rebind_expr.h"

namespace korvel::sql::execution::filter {
namespace {

using namespace execution::testing;
using Values = std::vector<ScalarValue>;

// Unknown as a predicate yields it. It is kept apart from the INT64 NULL that a missing column or
// an unmatched CASE gives.
const ScalarValue kNullBool = ScalarValue::null(DataType::Bool);
const ScalarValue kTrue = ScalarValue::boolean(true);
const ScalarValue kFalse = ScalarValue::boolean(false);

// x INT32: NULL, 1, 3.
RecordBatch ee_batch() {
    return sc_batch({sc_def("x", DataType::Int32)}, {ft_int32s({std::nullopt, 1, 3})});
}

TEST(EvaluateExpr, InBetweenAndNotAreThreeValued) {
    const auto i64 = [](std::int64_t v) { return ScalarValue::int64(v); };
    const ScalarValue null64 = ScalarValue::null(DataType::Int64);
    struct Case {
        const char* what;
        PlanExpr e;
        Values want;
    };
    // For x = 3, IN (1, NULL) is FALSE OR unknown, which is unknown, and NOT leaves unknown as it
    // is, so neither form accepts the row. For x = 1 the match on 1 decides the answer despite the
    // NULL. NOT of a number is unknown rather than an error, and a column index past the batch
    // reads as INT64 NULL in every row.
    const Case cases[] = {
        {"x IN (1, 2)", sc_in(sc_col(0), {i64(1), i64(2)}), {kNullBool, kTrue, kFalse}},
        {"x NOT IN (1, 2)", sc_in(sc_col(0), {i64(1), i64(2)}, true), {kNullBool, kFalse, kTrue}},
        {"x IN (1, NULL)", sc_in(sc_col(0), {i64(1), null64}), {kNullBool, kTrue, kNullBool}},
        {"x NOT IN (1, NULL)", sc_in(sc_col(0), {i64(1), null64}, true), {kNullBool, kFalse, kNullBool}},
        {"x BETWEEN 1 AND 2", ft_between(sc_col(0), sc_int(1), sc_int(2)), {kNullBool, kTrue, kFalse}},
        {"x NOT BETWEEN 1 AND 2",
         ft_between(sc_col(0), sc_int(1), sc_int(2), true),
         {kNullBool, kFalse, kTrue}},
        // (x >= 2) AND (x <= NULL): FALSE for 1, unknown for 3.
        {"x BETWEEN 2 AND NULL",
         ft_between(sc_col(0), sc_int(2), sc_lit(null64)),
         {kNullBool, kFalse, kNullBool}},
        {"x NOT BETWEEN 2 AND NULL",
         ft_between(sc_col(0), sc_int(2), sc_lit(null64), true),
         {kNullBool, kTrue, kNullBool}},
        {"NOT (x > 1)", ft_not(sc_bin(sc_col(0), Op::Gt, sc_int(1))), {kNullBool, kTrue, kFalse}},
        {"NOT 5", ft_not(sc_int(5)), {kNullBool, kNullBool, kNullBool}},
        {"NULL NOT IN (1, 2)",
         sc_in(sc_lit(null64), {i64(1), i64(2)}, true),
         {kNullBool, kNullBool, kNullBool}},
        {"3 NOT IN (1, NULL)", sc_in(sc_int(3), {i64(1), null64}, true), {kNullBool, kNullBool, kNullBool}},
        {"a column beyond the batch", sc_col(5), {null64, null64, null64}},
    };
    const RecordBatch b = ee_batch();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(evaluate_expr(c.e, b, nullptr), c.want);
    }
}

// One IN list over batches of several row types: what is made from the list for a row type is made once
// and shared by every copy of the list, and a batch of another type gets its own.
TEST(EvaluateExpr, AnInListMadeOnceServesEachRowTypeItsOwn) {
    Values list;
    for (std::int64_t v = 1; v <= 20; v += 2) list.push_back(ScalarValue::int64(v));  // 1, 3, ..., 19
    const PlanExpr in = sc_in(sc_col(0), list);
    // Copied before anything is evaluated, so the sharing checked below cannot come from copying a
    // list whose derived data was already filled in.
    const PlanExpr copied = in;
    struct Case {
        const char* what;
        RecordBatch batch;
        const PlanExpr* e;
    };
    // INT32 returns after INT64 and FLOAT64 to show that the later types did not displace or spoil
    // what the first batch used. In the FLOAT64 batch 2.5 must miss, though rounding it to an
    // integer could turn it into the listed 3.
    const Case cases[] = {
        {"INT32", sc_batch({sc_def("x", DataType::Int32)}, {ft_int32s({std::nullopt, 1, 2, 19})}), &in},
        {"INT64", sc_batch({sc_def("x", DataType::Int64)}, {sc_int64s({std::nullopt, 1, 2, 19})}), &copied},
        {"FLOAT64", sc_batch({sc_def("x", DataType::Float64)},
                             {scan::testing::sc_float64s({std::nullopt, 1.0, 2.5, 19.0})}), &in},
        {"INT32 again", sc_batch({sc_def("x", DataType::Int32)}, {ft_int32s({std::nullopt, 1, 2, 19})}), &copied},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(evaluate_expr(*c.e, c.batch, nullptr), (Values{kNullBool, kTrue, kFalse, kTrue}));
    }
    const planner::InListValues& values = in.as_if<PlanExpr::In>()->values;
    int made = 0;
    const auto make = [&] {
        ++made;
        return std::make_shared<const int>(7);
    };
    // The factory returns 7 each time, so only the pointers can tell the results apart: a and b
    // must be one object, reached through the list and through its copy, while c is another object
    // for another row type. The factory therefore runs twice for three requests.
    const auto a = values.derived<int>(DataType::Int64, make);
    const auto b = copied.as_if<PlanExpr::In>()->values.derived<int>(DataType::Int64, make);
    const auto c = values.derived<int>(DataType::Int32, make);
    EXPECT_EQ(a, b);
    EXPECT_NE(a, c);
    EXPECT_EQ(made, 2);
}

TEST(EvaluateExpr, CaseTakesTheFirstClauseThatHolds) {
    const RecordBatch b = sc_batch({sc_def("x", DataType::Int64)}, {sc_int64s({1, -1, std::nullopt})});
    PlanExpr::Case simple;
    simple.operand = planner::box_expr(sc_col(0));
    // Both clauses match x = 1, so the answer "a" shows that the search stops at the first. The
    // rows -1 and NULL match neither and there is no ELSE.
    simple.when_clauses = {{sc_int(1), sc_lit(ScalarValue::varchar("a"))},
                           {sc_int(1), sc_lit(ScalarValue::varchar("b"))}};
    // The NULL of a CASE without a match is typed INT64 even though its branches are text.
    const ScalarValue no_text = ScalarValue::null(DataType::Int64);
    EXPECT_EQ(evaluate_expr(PlanExpr(simple), b, nullptr),
              (Values{ScalarValue::varchar("a"), no_text, no_text}));
    PlanExpr::Case searched;
    // For the NULL row x > 0 is unknown, which does not count as holding, so that row takes the
    // ELSE just as -1 does.
    searched.when_clauses = {{sc_bin(sc_col(0), Op::Gt, sc_int(0)), sc_lit(ScalarValue::varchar("p"))}};
    searched.else_clause = planner::box_expr(sc_lit(ScalarValue::varchar("n")));
    EXPECT_EQ(evaluate_expr(PlanExpr(searched), b, nullptr),
              (Values{ScalarValue::varchar("p"), ScalarValue::varchar("n"), ScalarValue::varchar("n")}));
}

TEST(EvaluateExpr, ErrorsOfAggregatesFunctionsAndSubqueries) {
    // Aggregates are read here from columns already computed, found by their output names. Both
    // names count as SUM whatever their letter case, so the lookup has two candidates and must
    // refuse instead of taking the first.
    const RecordBatch sums = sc_batch({sc_def("sum(a)", DataType::Int64), sc_def("SUM(b)", DataType::Int64)},
                                      {sc_int64s({1}), sc_int64s({2})});
    EXPECT_EQ(
        ft_error([&] { evaluate_expr(ft_agg(planner::AggFunc::Sum, sc_col(0)), sums, nullptr); }),
        "internal error: ambiguous SUM aggregate output; projection was not resolved to an exact column");
    // No column is a MAX output, and that gives NULL, not an error.
    EXPECT_EQ(evaluate_expr(ft_agg(planner::AggFunc::Max, sc_col(0)), sums, nullptr),
              (Values{ScalarValue::null(DataType::Int64)}));
    // A lone SUM output is taken even though its name has (*) where the expression has a column.
    EXPECT_EQ(evaluate_expr(ft_agg(planner::AggFunc::Sum, sc_col(0)),
                            sc_batch({sc_def("Sum(*)", DataType::Int64)}, {sc_int64s({7})}), nullptr),
              (Values{ScalarValue::int64(7)}));

    const PlanExpr nosuch = ft_call("nosuch", {sc_col(0)});
    // With no rows the call is never looked up, so an unknown function name passes and the result
    // is empty. The three rows of ee_batch bring the error out.
    const RecordBatch none = sc_batch({sc_def("x", DataType::Int32)}, {ft_int32s({})});
    EXPECT_TRUE(evaluate_expr(nosuch, none, nullptr).empty());
    EXPECT_EQ(ft_error([&] { evaluate_expr(nosuch, ee_batch(), nullptr); }),
              "SQL error: unknown function 'nosuch'");

    EXPECT_EQ(ft_error([&] { evaluate_expr(PlanExpr::Wildcard{}, ee_batch(), nullptr); }),
              "internal error: unsupported expression shape in filter evaluation: Wildcard");
    // An empty plan is enough, because the missing registry is what gets reported.
    const PlanExpr correlated = PlanExpr::CorrelatedSubquery{
        planner::Box<planner::CorrelatedSubqueryPlan>(std::make_unique<planner::CorrelatedSubqueryPlan>())};
    EXPECT_EQ(ft_error([&] { evaluate_expr(correlated, ee_batch(), nullptr); }),
              "SQL error: correlated subquery cannot be evaluated in this context (no subquery registry); "
              "correlated subqueries are only supported in SELECT queries");
}

TEST(EvaluateExpr, ACorrelatedSubqueryIsAnsweredByTheRegistry) {
    // s(k, v) = (1, 100), (3, 300); the subquery reads x of each row.
    auto registry = subquery_runtime::SubqueryRegistry::create();
    const std::uint64_t id = ct_register_table(
        *registry, "s", sc_batch({sc_def("k", DataType::Int64), sc_def("v", DataType::Int64)},
                                 {sc_int64s({1, 3}), sc_int64s({100, 300})}));
    // The trailing {0} names the outer column whose value fills the ? for each row, here x.
    const PlanExpr correlated = ct_subquery(id, {planner::CorrelatedKind::Scalar{}}, "SELECT v FROM s WHERE k = ?", {0});
    // x = 1 finds v = 100 and gives 110, and x = 3 gives 310. For the NULL row k = NULL matches
    // nothing, so the scalar subquery is NULL and adding 10 keeps it NULL.
    EXPECT_EQ(evaluate_expr(sc_bin(correlated, Op::Add, sc_int(10)), ee_batch(), registry.get()),
              (Values{ScalarValue::null(DataType::Int64), ScalarValue::int64(110), ScalarValue::int64(310)}));
}

TEST(RebindExpr, FollowsColumnsByNameAndAggregatesToTheirOutputs) {
    const types::Schema bound{
        {sc_def("a", DataType::Int64), sc_def("b", DataType::Int64), sc_def("c", DataType::Int64)}};
    ColumnDef renamed = sc_def("d", DataType::Int64);
    renamed.previous_names = {"c"};
    // Positions differ from the bound schema: b is now 0, the renamed c is 1 and the aggregate
    // output is 2. The columns are empty because rebinding needs only the schema.
    const RecordBatch batch =
        sc_batch({sc_def("b", DataType::Int64), renamed, sc_def("SUM(DISTINCT A)", DataType::Int64)},
                 {sc_int64s({}), sc_int64s({}), sc_int64s({})});
    struct Case {
        const char* what;
        PlanExpr e;
        PlanExpr want;
    };
    // An aggregate is first matched to an output column as a whole: sum(DISTINCT a) becomes column
    // 2 although a itself is gone, with letter case ignored. Without such a column the aggregate
    // stays and only its argument moves, so b goes from 1 to 0. An index that cannot be resolved
    // is left unchanged.
    const Case cases[] = {
        {"b moved to 0", sc_col(1), sc_col(0)},
        {"c found by its former name", sc_col(2), sc_col(1)},
        {"a is not there: kept", sc_col(0), sc_col(0)},
        {"beyond the bound schema: kept", sc_col(7), sc_col(7)},
        {"sum(DISTINCT a) to its output column", ft_agg(planner::AggFunc::Sum, sc_col(0), true), sc_col(2)},
        {"sum(b) has no output column: its argument moves", ft_agg(planner::AggFunc::Sum, sc_col(1)),
         ft_agg(planner::AggFunc::Sum, sc_col(0))},
        {"inside an operator", sc_bin(sc_col(1), Op::Lt, sc_col(2)), sc_bin(sc_col(0), Op::Lt, sc_col(1))},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(rebind_expr(c.e, bound, batch), c.want);
    }
}

}  // namespace
}  // namespace korvel::sql::execution::filter
