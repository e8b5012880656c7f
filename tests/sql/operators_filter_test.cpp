/*
 * Checks how rows are filtered by a predicate, mostly through FilterExec and at the end through
 * filter_batch_by_mask alone. A scripted child supplies batches, the operator evaluates the
 * predicate on each and passes on the rows for which it is true; false and unknown both drop a
 * row. Many tests are tables run through fe_kept, which returns one integer column of the
 * surviving rows. Others look at the child as well, to see how often it was pulled, what was
 * offered to it, or whether its tasks fed the operator. Columns in a predicate are numbered by the
 * planned schema, so batches with another column order must be rebound by name.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <string>

#include "filter_test_util.h"
#include "sql/execution/filter/evaluate_predicate.h"
#include "sql/execution/filter/filter_batch.h"
#include "sql/execution/operators/filter.h"
#include "types/column_views.h"

namespace korvel::sql::execution::operators {
namespace {

using namespace execution::testing;
using Rows = std::vector<std::optional<std::int64_t>>;

// Column `column` of every row of the batch that the predicate keeps, through the operator.
Rows fe_kept(const RecordBatch& batch, PlanExpr predicate, std::size_t column = 0) {
    // The operator is planned with the batch's own schema, so no rebinding takes place here.
    auto child = std::make_unique<ScriptedChild>(std::vector<RecordBatch>{batch});
    FilterExec f(batch.schema(), std::move(predicate), std::move(child));
    Rows out;
    // The end of the stream ends the loop; a predicate that keeps nothing leaves the result empty.
    while (std::optional<RecordBatch> b = f.next_batch()) {
        const Rows part = sc_ints_of(*b, column);
        out.insert(out.end(), part.begin(), part.end());
    }
    return out;
}

TEST(FilterExec, SkipsBatchesWithoutRows) {
    const auto rows = [](std::vector<std::optional<std::int64_t>> v) {
        return sc_batch({sc_def("x", DataType::Int64)}, {sc_int64s(v)});
    };
    auto child =
        std::make_unique<ScriptedChild>(std::vector<RecordBatch>{rows({1, 2, 3}), rows({}), rows({4, 5})});
    // Taken before the child is moved into the operator; it stays usable because the operator
    // keeps the child alive.
    ScriptedChild* seen = child.get();
    FilterExec f(rows({}).schema(), sc_lit(ScalarValue::boolean(true)), std::move(child));
    std::vector<std::size_t> sizes;
    while (std::optional<RecordBatch> b = f.next_batch()) sizes.push_back(b->num_rows());
    // The predicate is always true, so only the empty batch can go missing from the sizes.
    EXPECT_EQ(sizes, (std::vector<std::size_t>{3, 2}));
    // Three batches and the end of the input. The empty batch is passed over within a call and not
    // returned to the caller.
    EXPECT_EQ(seen->pulls(), 4u);
}

TEST(FilterExec, FedInsideItsChildsTasksKeepsTheRowsItsPullsKeep) {
    // x > 2 over (x, y): a batch with its columns the other way round, which its task rebinds by name, and
    // one with no row kept go through the tasks; the last batch comes through `next_batch`.
    const std::vector<ColumnDef> xy{sc_def("x", DataType::Int64), sc_def("y", DataType::Int64)};
    // The same two columns swapped, so position 0 means y in such a batch.
    const std::vector<ColumnDef> yx{xy[1], xy[0]};
    std::vector<RecordBatch> batches;
    batches.push_back(sc_batch(xy, {sc_int64s({1, 2, 3, 4}), sc_int64s({10, 20, 30, 40})}));
    // Here x is 5, 1, 7 and y is 50, 60, 70. Read by position, the predicate would test y and keep
    // all three rows; bound by name it drops 1/60.
    batches.push_back(sc_batch(yx, {sc_int64s({50, 60, 70}), sc_int64s({5, 1, 7})}));
    // 0 > 2 is false and NULL > 2 is unknown, so this batch leaves no row.
    batches.push_back(sc_batch(xy, {sc_int64s({0, std::nullopt}), sc_int64s({80, 90})}));
    batches.push_back(sc_batch(xy, {sc_int64s({9, 2}), sc_int64s({100, 110})}));
    bool drained = false;
    // The 3 is the number of batches fed through the tasks; the fourth is left for the pull
    // further down.
    FilterExec f(types::Schema{xy}, sc_bin(sc_col(0), Op::Gt, sc_int(2)),
                 std::make_unique<testing::FeedingChild>(std::move(batches), 3, &drained));
    testing::CollectingSink sink;
    ASSERT_TRUE(f.drain_row_groups(sink));
    EXPECT_TRUE(drained);
    std::vector<std::string> fed;
    for (const RecordBatch& b : sink.batches) {
        // A batch may reach the sink in either column order, so x is found by name and each row is
        // written as x/y.
        const std::size_t x = b.schema().columns[0].name == "x" ? 0 : 1;
        for (std::size_t r = 0; r < b.num_rows(); ++r) {
            const auto text = [&](std::size_t c) { return std::to_string(b.columns()[c].int_at(r).value_or(-1)); };
            fed.push_back(text(x) + "/" + text(1 - x));
        }
    }
    // The order in which tasks deliver their batches is not part of what is checked, so the rows
    // are sorted first.
    std::sort(fed.begin(), fed.end());
    EXPECT_EQ(fed, (std::vector<std::string>{"3/30", "4/40", "5/50", "7/70"}));
    // After the drain the operator can still be pulled, and the remaining batch with x = 9 and 2
    // is filtered in the same way.
    std::optional<RecordBatch> rest = f.next_batch();
    ASSERT_TRUE(rest);
    EXPECT_EQ(sc_ints_of(*rest, 0), (Rows{9}));
    EXPECT_FALSE(f.next_batch());
}

TEST(FilterExec, ThreeValuedPredicatesKeepOnlyTrueRows) {
    // x INT32: NULL, 1, 3, 5, 7.
    const RecordBatch b = sc_batch({sc_def("x", DataType::Int32)}, {ft_int32s({std::nullopt, 1, 3, 5, 7})});
    const auto i64s = [](std::initializer_list<std::int64_t> v) {
        std::vector<ScalarValue> out;
        for (std::int64_t x : v) out.push_back(ScalarValue::int64(x));
        return out;
    };
    // A NULL typed as INT64, for the lists and the comparison that contain one.
    const ScalarValue null64 = ScalarValue::null(DataType::Int64);
    struct Case {
        const char* what;
        PlanExpr predicate;
        Rows kept;
    };
    // With x = 3, NOT IN (1, NULL) asks 3 = 1, which is false, and 3 = NULL, which is unknown. The
    // IN is then unknown, and so is its negation, so the row goes; x = 1 fails outright, and
    // nothing is left. NOT (x > 3) likewise keeps 1 and 3 but not the NULL row. A constant such as
    // 0.5 is true whatever x holds, so there the NULL row stays. In the mixed list 3.0 matches the
    // integer 3, but the text '1' does not match 1.
    const Case cases[] = {
        {"x NOT IN (1, NULL)", sc_in(sc_col(0), {ScalarValue::int64(1), null64}, true), {}},
        {"x NOT IN (1, 2)", sc_in(sc_col(0), i64s({1, 2}), true), {3, 5, 7}},
        {"x NOT BETWEEN 2 AND 6", ft_between(sc_col(0), sc_int(2), sc_int(6), true), {1, 7}},
        {"x BETWEEN 2 AND 6", ft_between(sc_col(0), sc_int(2), sc_int(6)), {3, 5}},
        {"x + 0 NOT BETWEEN 2 AND 6, row by row",
         ft_between(sc_bin(sc_col(0), Op::Add, sc_int(0)), sc_int(2), sc_int(6), true),
         {1, 7}},
        {"NOT (x IN (1, NULL))", ft_not(sc_in(sc_col(0), {ScalarValue::int64(1), null64})), {}},
        {"NOT (x > 3)", ft_not(sc_bin(sc_col(0), Op::Gt, sc_int(3))), {1, 3}},
        {"eight IN values, hashed", sc_in(sc_col(0), i64s({1, 2, 4, 5, 6, 8, 9, 10})), {1, 5}},
        {"seven IN values", sc_in(sc_col(0), i64s({1, 2, 4, 5, 6, 8, 9})), {1, 5}},
        {"eight IN values of mixed types",
         sc_in(sc_col(0), {ScalarValue::float64(3.0), ScalarValue::uint64(7), ScalarValue::varchar("1"),
                           ScalarValue::int8(5), ScalarValue::int64(100), ScalarValue::int64(101),
                           ScalarValue::int64(102), ScalarValue::int64(103)}),
         {3, 5, 7}},
        {"WHERE 0.5", ft_f64(0.5), {std::nullopt, 1, 3, 5, 7}},
        {"WHERE 'x'", sc_lit(ScalarValue::varchar("x")), {}},
        {"WHERE NULL", sc_lit(ScalarValue::null(DataType::Bool)), {}},
        {"x = NULL", sc_bin(sc_col(0), Op::Eq, sc_lit(null64)), {}},
        {"arithmetic is no condition", sc_bin(sc_col(0), Op::Add, sc_int(1)), {}},
        {"3 < x, literal first", sc_bin(sc_int(3), Op::Lt, sc_col(0)), {5, 7}},
        {"x = 1 OR x = 7",
         sc_bin(sc_bin(sc_col(0), Op::Eq, sc_int(1)), Op::Or, sc_bin(sc_col(0), Op::Eq, sc_int(7))),
         {1, 7}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // One batch serves all cases, so a case cannot depend on the one before it.
        EXPECT_EQ(fe_kept(b, c.predicate), c.kept);
    }
}

TEST(FilterExec, LongInListsOverTextsAndViews) {
    // The codes point into the dictionary a, b, c, so the rows read a, b, NULL, b.
    types::DictionaryVarChar d;
    d.codes = {0, 1, 2, 1};
    for (const char* t : {"a", "b", "c"}) d.dictionary.push_str(t);
    d.nulls = types::Bitmap::new_cleared(4);
    // Row 2 is NULL although its code still points at "c"; the null bit has to win over the code.
    d.nulls.set(2);
    const RecordBatch b = sc_batch({sc_def("s", DataType::VarChar), sc_def("k", DataType::Int64)},
                                   {ColumnArray(std::move(d)), sc_int64s({1, 2, 3, 4})});
    std::vector<ScalarValue> texts;
    // Only "b" occurs in the column; the other seven values just make the list long.
    for (const char* t : {"b", "q", "r", "s", "t", "u", "v", "w"}) texts.push_back(ScalarValue::varchar(t));
    // fe_kept reads integers, so the surviving rows are identified by k in column 1.
    EXPECT_EQ(fe_kept(b, sc_in(sc_col(0), texts), 1), (Rows{2, 4}));
    // Row 1 holds "a" and passes. Row 3 is NULL, so NOT IN is unknown for it and it is dropped
    // here too.
    EXPECT_EQ(fe_kept(b, sc_in(sc_col(0), texts, true), 1), (Rows{1}));
}

TEST(FilterExec, AndDoesNotEvaluateItsRightSideWhenTheLeftKeepsNoRow) {
    const RecordBatch b = sc_batch({sc_def("x", DataType::Int64)}, {sc_int64s({1, 2})});
    // A call to a function that does not exist, so evaluating this side raises an error. That
    // makes it visible whether the right side was reached.
    const PlanExpr failing = sc_bin(ft_call("nosuch", {}), Op::Eq, sc_int(1));
    EXPECT_EQ(fe_kept(b, sc_bin(sc_bin(sc_col(0), Op::Gt, sc_int(5)), Op::And, failing)), Rows{});
    // The same holds for OR the other way round: x > 0 is already true for both rows, so the right
    // side has nothing left to decide.
    EXPECT_EQ(fe_kept(b, sc_bin(sc_bin(sc_col(0), Op::Gt, sc_int(0)), Op::Or, failing)), (Rows{1, 2}));
    // x > 1 keeps the row with 2, so here the right side must be evaluated, and its error reaches
    // the caller.
    EXPECT_THROW(fe_kept(b, sc_bin(sc_bin(sc_col(0), Op::Gt, sc_int(1)), Op::And, failing)), DbError);
}

TEST(FilterExec, DecimalComparisonsMeetAtTheLargerScale) {
    // price DECIMAL(10,2): 1.50, 1.51, 0.02, NULL.
    const RecordBatch b =
        sc_batch({sc_def("price", DataType::Decimal, 2)}, {ft_decimals({150, 151, 2, std::nullopt})});
    // The kept rows are given as unscaled integers, so 151 means 1.51 and 2 means 0.02.
    struct Case {
        const char* what;
        PlanExpr predicate;
        Rows kept;
    };
    const PlanExpr price = sc_col(0);
    // Against 1.505 the prices must be compared at three decimals: 1.500 passes <=, 1.510 does
    // not. Rounding the literal to the column's scale, to 1.51, would let 1.51 in. In the same way
    // 0.015 rounded to 0.02 would wrongly exclude 0.02 from the NOT IN case. A product has more
    // decimals: 1.50 * 1.50 is exactly 2.25 and fails > 2.25, while 1.51 * 1.51 = 2.2801 passes.
    const Case cases[] = {
        {"price > 1.5", sc_bin(price, Op::Gt, ft_f64(1.5)), {151}},
        {"1.5 < price", sc_bin(ft_f64(1.5), Op::Lt, price), {151}},
        {"price * 2 > 3", sc_bin(sc_bin(price, Op::Mul, sc_int(2)), Op::Gt, sc_int(3)), {151}},
        {"price + 0 = 1.51", sc_bin(sc_bin(price, Op::Add, sc_int(0)), Op::Eq, ft_f64(1.51)), {151}},
        {"price * price > 2.25", sc_bin(sc_bin(price, Op::Mul, price), Op::Gt, ft_f64(2.25)), {151}},
        {"price <= 1.505", sc_bin(price, Op::Lte, ft_f64(1.505)), {150, 2}},
        {"price = NaN", sc_bin(price, Op::Eq, ft_f64(std::numeric_limits<double>::quiet_NaN())), {}},
        {"price BETWEEN 1.5 AND 1.505", ft_between(price, ft_f64(1.5), ft_f64(1.505)), {150}},
        {"price * 1 BETWEEN 1.5 AND 1.505",
         ft_between(sc_bin(price, Op::Mul, sc_int(1)), ft_f64(1.5), ft_f64(1.505)),
         {150}},
        {"price IN (1.51, 2)", sc_in(price, {ScalarValue::float64(1.51), ScalarValue::int64(2)}), {151}},
        {"price NOT IN (1.51, 0.015)",
         sc_in(price, {ScalarValue::float64(1.51), ScalarValue::float64(0.015)}, true),
         {150, 2}},
        {"NOT (price > 1.5)", ft_not(sc_bin(price, Op::Gt, ft_f64(1.5))), {150, 2}},
        {"(price > 1.5) = TRUE",
         sc_bin(sc_bin(price, Op::Gt, ft_f64(1.5)), Op::Eq, sc_lit(ScalarValue::boolean(true))),
         {151}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(fe_kept(b, c.predicate), c.kept);
    }
}

TEST(FilterExec, RebindsOncePerChangeOfSchema) {
    // Planned (a, b); the batches come as (b, a) and back, alternating.
    const types::Schema planned{{sc_def("a", DataType::Int64), sc_def("b", DataType::Int64)}};
    const auto ab = [](std::int64_t a, std::int64_t b) {
        return sc_batch({sc_def("a", DataType::Int64), sc_def("b", DataType::Int64)},
                        {sc_int64s({a}), sc_int64s({b})});
    };
    const auto ba = [](std::int64_t a, std::int64_t b) {
        return sc_batch({sc_def("b", DataType::Int64), sc_def("a", DataType::Int64)},
                        {sc_int64s({b}), sc_int64s({a})});
    };
    // The arguments are always given as a, b, whichever order the batch stores them in. The order
    // changes before the second, third and fourth batch, and the last two share one schema.
    auto child = std::make_unique<ScriptedChild>(
        std::vector<RecordBatch>{ab(1, 0), ba(2, 0), ab(3, 9), ba(4, 0), ba(5, 9)});
    // The predicate is b = 0, with b at planned position 1. In a (b, a) batch that position holds
    // a, so without rebinding the rows with a = 2 and a = 4 would be lost.
    FilterExec f(planned, sc_bin(sc_col(1), Op::Eq, sc_int(0)), std::move(child));
    Rows a;
    while (std::optional<RecordBatch> b = f.next_batch()) {
        // Output batches keep the column order they came with, so a is looked up by name.
        const std::size_t col = b->schema().columns[0].name == "a" ? 0 : 1;
        // Each batch has a single row, so row 0 is all there is to read.
        a.push_back(b->columns()[col].int_at(0));
    }
    EXPECT_EQ(a, (Rows{1, 2, 4}));
}

TEST(FilterExec, HandsInListFiltersToItsChild) {
    // The child once accepts the filter and once refuses it, and the operator must report the
    // child's own answer.
    for (const bool takes : {true, false}) {
        SCOPED_TRACE(takes);
        auto child = std::make_unique<ScriptedChild>(std::vector<RecordBatch>{}, takes);
        ScriptedChild* seen = child.get();
        FilterExec f(types::Schema{}, sc_lit(ScalarValue::boolean(true)), std::move(child));
        // The filter names column 2 with the single value 4. The child must see it once, with the
        // column number and the value list unchanged.
        EXPECT_EQ(f.push_in_list_filter({2, {ScalarValue::int64(4)}}), takes);
        ASSERT_EQ(seen->offered().size(), 1u);
        EXPECT_EQ(seen->offered()[0].column, 2u);
        EXPECT_EQ(seen->offered()[0].values, (std::vector<ScalarValue>{ScalarValue::int64(4)}));
    }
}

TEST(FilterBatchByMask, KeepsTheBatchWhenEveryRowPasses) {
    const RecordBatch b = sc_batch({sc_def("x", DataType::Int64)}, {sc_int64s({1, 2, 3})});
    // Buffer addresses are compared further down, because equal values alone could not tell a
    // reused buffer from a copied one.
    const std::int64_t* data = b.columns()[0].as<types::Int64Array>().values.data();
    const RecordBatch all = filter::filter_batch_by_mask(b, std::vector<std::uint8_t>{1, 1, 1});
    // A copy with its own buffer, whose address is noted before the batch is moved away.
    RecordBatch moved = b;
    const std::int64_t* moved_data = moved.columns()[0].as<types::Int64Array>().values.data();
    // A batch handed over by move whose mask keeps each row must come back with the very same
    // buffer, so no row was copied.
    EXPECT_EQ(filter::filter_batch_by_mask(std::move(moved), std::vector<std::uint8_t>{1, 1, 1})
                  .columns()[0]
                  .as<types::Int64Array>()
                  .values.data(),
              moved_data);
    // Confirms that the moved batch did not share its buffer with b; otherwise the address check
    // above would prove less.
    EXPECT_NE(moved_data, data);
    EXPECT_EQ(sc_ints_of(all, 0), (Rows{1, 2, 3}));
    // The mask has one byte per row, and here only the middle row, with value 2, is kept.
    EXPECT_EQ(sc_ints_of(filter::filter_batch_by_mask(b, std::vector<std::uint8_t>{0, 1, 0}), 0), (Rows{2}));
    // With no row kept the result is still a batch: zero rows, but the full schema.
    const RecordBatch none = filter::filter_batch_by_mask(b, std::vector<std::uint8_t>{0, 0, 0});
    EXPECT_EQ(none.num_rows(), 0u);
    EXPECT_EQ(none.schema(), b.schema());
}

}  // namespace
}  // namespace korvel::sql::execution::operators
