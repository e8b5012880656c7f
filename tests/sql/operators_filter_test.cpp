#include <gtest/gtest.h>

#include <memory>

#include "filter_test_util.h"
#include "sql/execution/filter/evaluate_predicate.h"
#include "sql/execution/filter/filter_batch.h"
#include "sql/execution/operators/filter.h"

namespace korvel::sql::execution::operators {
namespace {

using namespace execution::testing;
using Rows = std::vector<std::optional<std::int64_t>>;

// Every row of a one-column batch that the predicate keeps, through the operator.
Rows fe_kept(const RecordBatch& batch, PlanExpr predicate) {
    auto child = std::make_unique<ScriptedChild>(std::vector<RecordBatch>{batch});
    FilterExec f(batch.schema(), std::move(predicate), std::move(child));
    Rows out;
    while (std::optional<RecordBatch> b = f.next_batch()) {
        const Rows part = ft_ints(*b, 0);
        out.insert(out.end(), part.begin(), part.end());
    }
    return out;
}

TEST(FilterExec, SkipsBatchesWithoutRows) {
    const auto rows = [](std::vector<std::optional<std::int64_t>> v) {
        return ft_batch({ft_def("x", DataType::Int64)}, {ft_int64s(v)});
    };
    auto child =
        std::make_unique<ScriptedChild>(std::vector<RecordBatch>{rows({1, 2, 3}), rows({}), rows({4, 5})});
    ScriptedChild* seen = child.get();
    FilterExec f(rows({}).schema(), ft_lit(ScalarValue::boolean(true)), std::move(child));
    std::vector<std::size_t> sizes;
    while (std::optional<RecordBatch> b = f.next_batch()) sizes.push_back(b->num_rows());
    EXPECT_EQ(sizes, (std::vector<std::size_t>{3, 2}));
    EXPECT_EQ(seen->pulls(), 4u);
}

TEST(FilterExec, ThreeValuedPredicatesKeepOnlyTrueRows) {
    // x INT32: NULL, 1, 3, 5, 7.
    const RecordBatch b = ft_batch({ft_def("x", DataType::Int32)}, {ft_int32s({std::nullopt, 1, 3, 5, 7})});
    const auto i64s = [](std::initializer_list<std::int64_t> v) {
        std::vector<ScalarValue> out;
        for (std::int64_t x : v) out.push_back(ScalarValue::int64(x));
        return out;
    };
    const ScalarValue null64 = ScalarValue::null(DataType::Int64);
    struct Case {
        const char* what;
        PlanExpr predicate;
        Rows kept;
    };
    const Case cases[] = {
        {"x NOT IN (1, NULL)", ft_in(ft_col(0), {ScalarValue::int64(1), null64}, true), {}},
        {"x NOT IN (1, 2)", ft_in(ft_col(0), i64s({1, 2}), true), {3, 5, 7}},
        {"x NOT BETWEEN 2 AND 6", ft_between(ft_col(0), ft_i64(2), ft_i64(6), true), {1, 7}},
        {"x BETWEEN 2 AND 6", ft_between(ft_col(0), ft_i64(2), ft_i64(6)), {3, 5}},
        {"x + 0 NOT BETWEEN 2 AND 6, row by row",
         ft_between(ft_bin(ft_col(0), Op::Add, ft_i64(0)), ft_i64(2), ft_i64(6), true),
         {1, 7}},
        {"NOT (x IN (1, NULL))", ft_not(ft_in(ft_col(0), {ScalarValue::int64(1), null64})), {}},
        {"NOT (x > 3)", ft_not(ft_bin(ft_col(0), Op::Gt, ft_i64(3))), {1, 3}},
        {"eight IN values, hashed", ft_in(ft_col(0), i64s({1, 2, 4, 5, 6, 8, 9, 10})), {1, 5}},
        {"seven IN values", ft_in(ft_col(0), i64s({1, 2, 4, 5, 6, 8, 9})), {1, 5}},
        {"eight IN values of mixed types",
         ft_in(ft_col(0), {ScalarValue::float64(3.0), ScalarValue::uint64(7), ScalarValue::varchar("1"),
                           ScalarValue::int8(5), ScalarValue::int64(100), ScalarValue::int64(101),
                           ScalarValue::int64(102), ScalarValue::int64(103)}),
         {3, 5, 7}},
        {"WHERE 0.5", ft_f64(0.5), {std::nullopt, 1, 3, 5, 7}},
        {"WHERE 'x'", ft_lit(ScalarValue::varchar("x")), {}},
        {"WHERE NULL", ft_lit(ScalarValue::null(DataType::Bool)), {}},
        {"x = NULL", ft_bin(ft_col(0), Op::Eq, ft_lit(null64)), {}},
        {"arithmetic is no condition", ft_bin(ft_col(0), Op::Add, ft_i64(1)), {}},
        {"3 < x, literal first", ft_bin(ft_i64(3), Op::Lt, ft_col(0)), {5, 7}},
        {"x = 1 OR x = 7",
         ft_bin(ft_bin(ft_col(0), Op::Eq, ft_i64(1)), Op::Or, ft_bin(ft_col(0), Op::Eq, ft_i64(7))),
         {1, 7}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(fe_kept(b, c.predicate), c.kept);
    }
}

TEST(FilterExec, AndDoesNotEvaluateItsRightSideWhenTheLeftKeepsNoRow) {
    const RecordBatch b = ft_batch({ft_def("x", DataType::Int64)}, {ft_int64s({1, 2})});
    const PlanExpr failing = ft_bin(ft_call("nosuch", {}), Op::Eq, ft_i64(1));
    EXPECT_EQ(fe_kept(b, ft_bin(ft_bin(ft_col(0), Op::Gt, ft_i64(5)), Op::And, failing)), Rows{});
    EXPECT_EQ(fe_kept(b, ft_bin(ft_bin(ft_col(0), Op::Gt, ft_i64(0)), Op::Or, failing)), (Rows{1, 2}));
    EXPECT_THROW(fe_kept(b, ft_bin(ft_bin(ft_col(0), Op::Gt, ft_i64(1)), Op::And, failing)), DbError);
}

TEST(FilterExec, DecimalComparisonsMeetAtTheLargerScale) {
    // price DECIMAL(10,2): 1.50, 1.51, 0.02, NULL.
    const RecordBatch b =
        ft_batch({ft_def("price", DataType::Decimal, 2)}, {ft_decimals({150, 151, 2, std::nullopt})});
    struct Case {
        const char* what;
        PlanExpr predicate;
        Rows kept;
    };
    const PlanExpr price = ft_col(0);
    const Case cases[] = {
        {"price > 1.5", ft_bin(price, Op::Gt, ft_f64(1.5)), {151}},
        {"1.5 < price", ft_bin(ft_f64(1.5), Op::Lt, price), {151}},
        {"price * 2 > 3", ft_bin(ft_bin(price, Op::Mul, ft_i64(2)), Op::Gt, ft_i64(3)), {151}},
        {"price + 0 = 1.51", ft_bin(ft_bin(price, Op::Add, ft_i64(0)), Op::Eq, ft_f64(1.51)), {151}},
        {"price * price > 2.25", ft_bin(ft_bin(price, Op::Mul, price), Op::Gt, ft_f64(2.25)), {151}},
        {"price <= 1.505", ft_bin(price, Op::Lte, ft_f64(1.505)), {150, 2}},
        {"price = NaN", ft_bin(price, Op::Eq, ft_f64(std::numeric_limits<double>::quiet_NaN())), {}},
        {"price BETWEEN 1.5 AND 1.505", ft_between(price, ft_f64(1.5), ft_f64(1.505)), {150}},
        {"price * 1 BETWEEN 1.5 AND 1.505",
         ft_between(ft_bin(price, Op::Mul, ft_i64(1)), ft_f64(1.5), ft_f64(1.505)),
         {150}},
        {"price IN (1.51, 2)", ft_in(price, {ScalarValue::float64(1.51), ScalarValue::int64(2)}), {151}},
        {"price NOT IN (1.51, 0.015)",
         ft_in(price, {ScalarValue::float64(1.51), ScalarValue::float64(0.015)}, true),
         {150, 2}},
        {"NOT (price > 1.5)", ft_not(ft_bin(price, Op::Gt, ft_f64(1.5))), {150, 2}},
        {"(price > 1.5) = TRUE",
         ft_bin(ft_bin(price, Op::Gt, ft_f64(1.5)), Op::Eq, ft_lit(ScalarValue::boolean(true))),
         {151}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(fe_kept(b, c.predicate), c.kept);
    }
}

TEST(FilterExec, RebindsOncePerChangeOfSchema) {
    // Planned (a, b); the batches come as (b, a) and back, alternating.
    const types::Schema planned{{ft_def("a", DataType::Int64), ft_def("b", DataType::Int64)}};
    const auto ab = [](std::int64_t a, std::int64_t b) {
        return ft_batch({ft_def("a", DataType::Int64), ft_def("b", DataType::Int64)},
                        {ft_int64s({a}), ft_int64s({b})});
    };
    const auto ba = [](std::int64_t a, std::int64_t b) {
        return ft_batch({ft_def("b", DataType::Int64), ft_def("a", DataType::Int64)},
                        {ft_int64s({b}), ft_int64s({a})});
    };
    auto child = std::make_unique<ScriptedChild>(
        std::vector<RecordBatch>{ab(1, 0), ba(2, 0), ab(3, 9), ba(4, 0), ba(5, 9)});
    FilterExec f(planned, ft_bin(ft_col(1), Op::Eq, ft_i64(0)), std::move(child));
    Rows a;
    while (std::optional<RecordBatch> b = f.next_batch()) {
        const std::size_t col = b->schema().columns[0].name == "a" ? 0 : 1;
        a.push_back(b->columns()[col].int_at(0));
    }
    EXPECT_EQ(a, (Rows{1, 2, 4}));
}

TEST(FilterExec, HandsInListFiltersToItsChild) {
    for (const bool takes : {true, false}) {
        SCOPED_TRACE(takes);
        auto child = std::make_unique<ScriptedChild>(std::vector<RecordBatch>{}, takes);
        ScriptedChild* seen = child.get();
        FilterExec f(types::Schema{}, ft_lit(ScalarValue::boolean(true)), std::move(child));
        EXPECT_EQ(f.push_in_list_filter({2, {ScalarValue::int64(4)}}), takes);
        ASSERT_EQ(seen->offered().size(), 1u);
        EXPECT_EQ(seen->offered()[0].column, 2u);
        EXPECT_EQ(seen->offered()[0].values, (std::vector<ScalarValue>{ScalarValue::int64(4)}));
    }
}

TEST(FilterBatchByMask, KeepsTheBatchWhenEveryRowPasses) {
    const RecordBatch b = ft_batch({ft_def("x", DataType::Int64)}, {ft_int64s({1, 2, 3})});
    const std::int64_t* data = b.columns()[0].as<types::Int64Array>().values.data();
    const RecordBatch all = filter::filter_batch_by_mask(b, std::vector<std::uint8_t>{1, 1, 1});
    RecordBatch moved = b;
    const std::int64_t* moved_data = moved.columns()[0].as<types::Int64Array>().values.data();
    EXPECT_EQ(filter::filter_batch_by_mask(std::move(moved), std::vector<std::uint8_t>{1, 1, 1})
                  .columns()[0]
                  .as<types::Int64Array>()
                  .values.data(),
              moved_data);
    EXPECT_NE(moved_data, data);
    EXPECT_EQ(ft_ints(all, 0), (Rows{1, 2, 3}));
    EXPECT_EQ(ft_ints(filter::filter_batch_by_mask(b, std::vector<std::uint8_t>{0, 1, 0}), 0), (Rows{2}));
    const RecordBatch none = filter::filter_batch_by_mask(b, std::vector<std::uint8_t>{0, 0, 0});
    EXPECT_EQ(none.num_rows(), 0u);
    EXPECT_EQ(none.schema(), b.schema());
}

}  // namespace
}  // namespace korvel::sql::execution::operators
