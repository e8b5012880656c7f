/*
 * Follows a row filter from plan to rows. Binding uses a PositionMap to rewrite table column
 * numbers to positions in the batch that was read, and raises an error for a column that was not
 * read; filter_batch then applies equalities, ranges, IN lists and the residual expression. The
 * RowFilterBatch tests skip binding and write a BoundRowFilter by hand, so their column numbers
 * are already batch positions. The last test checks InListKeySet, a set of IN-list values, on its
 * own.
 */
#include <gtest/gtest.h>

#include <limits>

#include "base/error.h"
#include "parser_test_util.h"
#include "scan_test_util.h"
#include "sql/execution/filter/evaluate_predicate.h"
#include "sql/execution/scan/in_list_set.h"
#include "sql/execution/scan/row_filter.h"
#include "types/column_views.h"

namespace korvel::sql::execution::scan {
namespace {

using namespace testing;
using Op = BinaryOperator;

// Only DbError is caught, so another exception type escapes and fails the test. A call that does
// not throw yields "no error", which then shows up as a text mismatch.
std::string rf_error_of(const std::function<void()>& f) {
    try {
        f();
    } catch (const DbError& e) {
        return e.display();
    }
    return "no error";
}

TEST(RowFilterBinding, RewritesColumnsToBatchPositions) {
    // Columns 4 and 7 were read in that order, so 4 becomes position 0 and 7 becomes position 1.
    const row_filter::PositionMap map = row_filter::position_map(std::vector<std::uint64_t>{4, 7}, 0);
    EXPECT_EQ(
        row_filter::bind_predicate(sc_and(sc_bin(sc_col(7), Op::Gt, sc_int(3)), sc_is_null(sc_col(4))), map),
        sc_and(sc_bin(sc_col(1), Op::Gt, sc_int(3)), sc_is_null(sc_col(0))));
    // Constants bind even without a map; a subquery keeps what it holds.
    const PlanExpr constant = sc_bin(sc_int(1), Op::Lt, sc_int(2));
    EXPECT_EQ(row_filter::bind_predicate(constant, {}), constant);
    // Column 9 is not in the map, so binding would raise an error if it went down into the
    // subquery's plan.
    const PlanExpr sub = PlanExpr::ScalarSubquery{
        planner::box_plan(sc_filter(sc_bin(sc_col(9), Op::Eq, sc_int(1)), sc_scan(sc_int64_columns({"a"}))))};
    EXPECT_EQ(row_filter::bind_predicate(sub, map), sub);
    // A later repeat wins; the base shifts every position.
    EXPECT_EQ(row_filter::position_map(std::vector<std::uint64_t>{3, 5, 3}, 10),
              (row_filter::PositionMap{{3, 12}, {5, 11}}));
}

TEST(RowFilterBinding, AMissingColumnNamesTheFirstOneInWalkOrder) {
    const row_filter::PositionMap map = row_filter::position_map(std::vector<std::uint64_t>{4, 7}, 0);
    auto case_of = [](PlanExpr when, PlanExpr then, PlanExpr otherwise) {
        PlanExpr::Case c;
        c.when_clauses.emplace_back(std::move(when), std::move(then));
        c.else_clause = planner::box_expr(std::move(otherwise));
        return PlanExpr(std::move(c));
    };
    struct Case {
        const char* name;
        PlanExpr predicate;
        std::uint64_t missing;
    };
    // Each WHEN and THEN pair is visited before the ELSE. In the third case both 8 and 9 are
    // missing, and 8 is reported because it stands in the WHEN.
    const Case cases[] = {
        {"plain comparison", sc_bin(sc_col(9), Op::Eq, sc_int(1)), 9},
        {"else after the pairs", case_of(sc_col(4), sc_col(7), sc_col(9)), 9},
        {"a pair before the else", case_of(sc_col(8), sc_col(7), sc_col(9)), 8},
        {"function argument", PlanExpr::Function{"abs", {sc_col(4), sc_col(6)}}, 6},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(rf_error_of([&] { row_filter::bind_predicate(c.predicate, map); }),
                  "internal error: predicate column " + std::to_string(c.missing) + " was not read");
    }
    // The range on column 7 can be bound but the IN list on column 5 cannot, so pushed lists raise
    // the same error as expressions do.
    ScanSpec spec;
    spec.ranges = {{ScalarValue::int64(1), 7, ComparisonOp::Lt}};
    spec.in_lists = {{{ScalarValue::int64(1)}, 5}};
    EXPECT_EQ(rf_error_of([&] { row_filter::bind_row_filter(spec, map); }),
              "internal error: predicate column 5 was not read");
}

// Conjuncts [first, first + n) of `x * y <> -k` (k the conjunct's number), as an AND tree as shallow as it can be.
PlanExpr rf_bushy_and(std::int64_t first, std::int64_t n) {
    // The product of two columns compared with a constant is not a plain column condition, so
    // from_plan leaves it in the residual.
    if (n == 1) return sc_bin(sc_bin(sc_col(0), Op::Mul, sc_col(1)), Op::Neq, sc_int(-first));
    // Halving keeps the height logarithmic, and the right half takes the odd conjunct: n = 3
    // splits into 1 and 2. n must be at least 1, since 0 would split into 0 and 0 without end.
    return sc_and(rf_bushy_and(first, n / 2), rf_bushy_and(first + n / 2, n - n / 2));
}

// Counts AND levels only; any other node ends the descent with 0, so a single conjunct has height
// 0.
std::size_t rf_and_height(const PlanExpr& e) {
    const auto* b = e.as_if<PlanExpr::BinaryOp>();
    if (b == nullptr || b->op != Op::And) return 0;
    return 1 + std::max(rf_and_height(*b->left), rf_and_height(*b->right));
}

// A bushy WHERE of 5000 conjuncts that no list holds, as the parser takes it, stays shallow in the
// residual: rebuilt as one chain it was 5000 levels deep, and binding it overflowed a request thread's stack.
TEST(RowFilterBinding, AResidualOfThousandsOfConjunctsStaysShallow) {
    const std::vector<ColumnDef> cols = sc_int64_columns({"x", "y"});
    const ScanSpec spec =
        ScanSpec::from_plan(sc_scan(cols, rf_bushy_and(1, 5000)), "t", cols, sc_meta(cols));
    ASSERT_TRUE(spec.residual_filter);
    // 13 is the least height that can hold 5000 conjuncts, as 2^12 is 4096 and 2^13 is 8192.
    ASSERT_LE(rf_and_height(*spec.residual_filter), 13u);
    const std::vector<PlanExpr> conjuncts = PlanExpr::split_conjuncts(*spec.residual_filter);
    ASSERT_EQ(conjuncts.size(), 5000u);
    EXPECT_TRUE(conjuncts.back().eq(rf_bushy_and(5000, 1)));
    // A short list keeps the chain in filter order.
    EXPECT_EQ(ScanSpec::from_plan(sc_scan(cols, rf_bushy_and(1, 3)), "t", cols, sc_meta(cols)).residual_filter,
              sc_and(sc_and(rf_bushy_and(1, 1), rf_bushy_and(2, 1)), rf_bushy_and(3, 1)));

    std::vector<std::optional<std::int64_t>> kept;
    // Binding and filtering both recurse over the residual, so they run on a stack of request
    // size, where a deep tree would overflow. The result is kept outside the lambda and compared
    // afterwards.
    parser::testing::run_on_stack(parser::testing::kRequestStack, [&] {
        const BoundRowFilter f = row_filter::bind_row_filter(spec, row_filter::position_map(std::vector<std::uint64_t>{0, 1}, 0));
        const RecordBatch b = sc_batch(cols, {sc_int64s({1, -3, 2}), sc_int64s({-1, 10000, -2})});
        kept = sc_ints_of(row_filter::filter_batch(b, f), 0);
    });
    // Row 0 makes -1 and row 2 makes -4, both among the excluded products; row 1 makes -30000.
    EXPECT_EQ(kept, (std::vector<std::optional<std::int64_t>>{-3}));
}

// x INT64 (row 1 NULL), f FLOAT64 (row 3 NaN), s VARCHAR.
class RowFilterBatch : public ::testing::Test {
  protected:
    // Must stay declared before batch_, whose initializer reads it.
    const double nan_ = std::numeric_limits<double>::quiet_NaN();
    RecordBatch batch_ = sc_batch(
        {sc_def("x", DataType::Int64), sc_def("f", DataType::Float64), sc_def("s", DataType::VarChar)},
        {sc_int64s({1, std::nullopt, 3, 4, 5}), sc_float64s({1.0, 2.0, 3.0, nan_, 5.0}),
         sc_texts({"a", "b", "c", "d", "e"})});

    // Column x identifies the surviving rows: 1, 3, 4 and 5 are rows 0, 2, 3 and 4, and a NULL
    // stands for row 1. The schema is checked on each call as well.
    std::vector<std::optional<std::int64_t>> kept(const BoundRowFilter& f) const {
        const RecordBatch out = row_filter::filter_batch(batch_, f);
        EXPECT_EQ(out.schema(), batch_.schema());
        return sc_ints_of(out, 0);
    }
};

TEST_F(RowFilterBatch, KeepsThePassingRowsOfEveryConjunct) {
    const auto i64 = [](std::int64_t v) { return ScalarValue::int64(v); };
    const auto f64 = [](double v) { return ScalarValue::float64(v); };
    using Rows = std::vector<std::optional<std::int64_t>>;
    // An unknown function fails when evaluated: it shows whether the residual ran.
    const PlanExpr failing = sc_bin(PlanExpr::Function{"no_such_function", {}}, Op::Eq, sc_int(1));
    struct Case {
        const char* name;
        BoundRowFilter filter;
        Rows rows;
    };
    // Each filter lists equalities, ranges, IN lists and the residual, in that order. The hashed
    // IN cases use five values and the linear one two. A column beyond the batch keeps no row and
    // raises no error, unlike a missing column at binding. For the NaN cases, C++ itself finds NaN
    // != 1 true and NaN < 2 false, so a direct comparison, or its negation under NOT, would
    // wrongly keep row 3, where x is 4.
    const Case cases[] = {
        {"nothing pushed", {}, {1, std::nullopt, 3, 4, 5}},
        {"equality", {{{0, i64(3)}}, {}, {}, {}}, {3}},
        {"no row equal: the residual is not evaluated", {{{0, i64(9)}}, {}, {}, failing}, {}},
        {"range", {{}, {{i64(3), 0, ComparisonOp::Gte}}, {}, {}}, {3, 4, 5}},
        {"hashed IN drops NULL rows",
         {{}, {}, {{{ScalarValue::null(DataType::Int64), i64(1), i64(2), i64(3), i64(4)}, 0}}, {}},
         {1, 3, 4}},
        {"hashed IN on text",
         {{},
          {},
          {{{ScalarValue::varchar("a"), ScalarValue::varchar("c"), ScalarValue::varchar("q"),
             ScalarValue::varchar("r"), ScalarValue::varchar("e")},
            2}},
          {}},
         {1, 3, 5}},
        {"NaN matches no hashed IN list",
         {{}, {}, {{{f64(nan_), f64(1), f64(2), f64(3), f64(4)}, 1}}, {}},
         {1, std::nullopt, 3}},
        {"NaN matches no linear IN list", {{}, {}, {{{f64(nan_), f64(1)}, 1}}, {}}, {1}},
        {"empty IN list keeps no row", {{}, {}, {{{}, 0}}, {}}, {}},
        {"equality beyond the batch", {{{7, i64(1)}}, {}, {}, {}}, {}},
        {"range beyond the batch", {{}, {{i64(1), 7, ComparisonOp::Gt}}, {}, {}}, {}},
        {"IN list beyond the batch", {{}, {}, {{{i64(1)}, 7}}, {}}, {}},
        // A NaN operand makes a comparison unknown, whether the residual runs column-wise or row by row.
        {"NaN <> 1 is unknown column-wise", {{}, {}, {}, sc_bin(sc_col(1), Op::Neq, sc_lit(f64(1)))},
         {std::nullopt, 3, 5}},
        {"NaN <> 1 is unknown row by row",
         {{}, {}, {}, sc_and(sc_bin(sc_col(1), Op::Neq, sc_lit(f64(1))), sc_like(sc_col(2), "%"))},
         {std::nullopt, 3, 5}},
        {"NOT (NaN < 2) is unknown row by row",
         {{},
          {},
          {},
          sc_and(PlanExpr::Not{planner::box_expr(sc_bin(sc_col(1), Op::Lt, sc_lit(f64(2))))},
                 sc_like(sc_col(2), "%"))},
         {std::nullopt, 3, 5}},
        {"residual LIKE",
         {{}, {}, {}, sc_bin(sc_like(sc_col(2), "b"), Op::Or, sc_like(sc_col(2), "d"))},
         {std::nullopt, 4}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(kept(c.filter), c.rows);
    }
    // With nothing pushed, the same residual does raise its error, which shows that the equality
    // case above got its empty result without evaluating it.
    EXPECT_EQ(rf_error_of([&] {
                  kept({{}, {}, {}, failing});
              }),
              "SQL error: unknown function 'no_such_function'");
}

// The inner call empties the batch with x = 9, and the outer one filters that empty batch on a
// column it does not have. Both must still hand on the schema and all three columns.
TEST_F(RowFilterBatch, EmptyBatchComesBackWithItsSchema) {
    const RecordBatch none =
        row_filter::filter_batch(row_filter::filter_batch(batch_, {{{0, ScalarValue::int64(9)}}, {}, {}, {}}),
                                 {{{7, ScalarValue::int64(1)}}, {}, {}, {}});
    EXPECT_EQ(none.num_rows(), 0u);
    EXPECT_EQ(none.schema(), batch_.schema());
    EXPECT_EQ(none.columns().size(), 3u);
}

TEST(RowFilterKeptRows, GatheredAcrossEightRowStretches) {
    // 20 rows, so the kept rows are found both a word of eight mask bytes at a time and in the tail.
    std::vector<std::optional<std::int64_t>> x;
    std::vector<std::optional<std::string>> s;
    for (std::int64_t i = 0; i < 20; ++i) {
        x.push_back(i);
        // Lengths cycle through 0, 1 and 2, so text gathered from a wrong offset or row is likely
        // to differ from what x predicts.
        s.push_back(std::string(static_cast<std::size_t>(i % 3), 'a'));
    }
    const RecordBatch b = sc_batch({sc_def("x", DataType::Int64), sc_def("s", DataType::VarChar)},
                                   {sc_int64s(x), sc_texts(s)});
    const auto i64 = [](std::int64_t v) { return ScalarValue::int64(v); };
    using Rows = std::vector<std::optional<std::int64_t>>;
    struct Case {
        const char* name;
        BoundRowFilter filter;
        Rows rows;
    };
    // Rows 0 to 7 and 8 to 15 fill two mask words, and 16 to 19 form the tail. The scattered case
    // takes rows from all three stretches, while row 12 leaves the first word and the tail without
    // a match.
    const Case cases[] = {
        {"a prefix", {{}, {{i64(3), 0, ComparisonOp::Lt}}, {}, {}}, {0, 1, 2}},
        {"a suffix in the tail", {{}, {{i64(17), 0, ComparisonOp::Gte}}, {}, {}}, {17, 18, 19}},
        {"scattered", {{}, {}, {{{i64(0), i64(8), i64(9), i64(15), i64(19)}, 0}}, {}}, {0, 8, 9, 15, 19}},
        {"one in the middle word", {{{0, i64(12)}}, {}, {}, {}}, {12}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const RecordBatch out = row_filter::filter_batch(b, c.filter);
        EXPECT_EQ(sc_ints_of(out, 0), c.rows);
        // Stops on a wrong length before the loop reads the text column by row.
        ASSERT_EQ(out.columns()[1].len(), c.rows.size());
        for (std::size_t r = 0; r < c.rows.size(); ++r) {
            EXPECT_EQ(out.columns()[1].scalar(r),
                      ScalarValue::varchar(std::string(static_cast<std::size_t>(*c.rows[r] % 3), 'a')));
        }
    }
}

TEST(RowFilterDictionary, DictionaryColumnsAreDecodedFirst) {
    types::DictionaryVarChar d;
    // The codes spell x, y, x, z, so the IN list below keeps rows 0, 2 and 3, and z ends up at
    // index 2.
    d.codes = {0, 1, 0, 2};
    d.dictionary.push_str("x");
    d.dictionary.push_str("y");
    d.dictionary.push_str("z");
    d.nulls = types::Bitmap::new_cleared(4);
    const RecordBatch b = sc_batch({sc_def("s", DataType::VarChar)}, {ColumnArray(std::move(d))});
    const auto text = [](const char* s) { return ScalarValue::varchar(s); };
    const RecordBatch kept = row_filter::filter_batch(
        b, {{}, {}, {{{text("x"), text("z"), text("p"), text("q"), text("r")}, 0}}, {}});
    ASSERT_EQ(kept.num_rows(), 3u);
    EXPECT_EQ(kept.columns()[0].scalar(2), text("z"));
    // Even a filter with no conditions returns the column in plain form, so the result's form does
    // not depend on whether anything was pushed.
    const RecordBatch all = row_filter::filter_batch(b, {});
    EXPECT_EQ(all.columns()[0].form(), types::ColumnForm::Plain);
}

TEST(RowFilterDecimal, InexactConstantsCompareExactlyInTheResidual) {
    const std::vector<ColumnDef> cols = {sc_def("d", DataType::Decimal, 2)};
    const TableMeta meta = sc_meta(cols);
    // 1.00, 1.01, 0.00
    const RecordBatch b = sc_batch(cols, {sc_decimals({100, 101, 0})});
    struct Case {
        const char* name;
        PlanExpr filter;
        std::vector<std::optional<std::int64_t>> stored;
    };
    const double nan = std::numeric_limits<double>::quiet_NaN();
    // Stored values are hundredths, so 100 is 1.00. At scale 2 the constant 1.005 has no exact
    // form, and rounding it would change answers: as 1.00 it would drop 1.00 from d < 1.005 and
    // add it to d >= 1.005, and either rounding would give d = 1.005 a match. 1.01 has an exact
    // form, 101.
    const Case cases[] = {
        {"d < 1.005 keeps 1.00", sc_bin(sc_col(0), Op::Lt, sc_lit(ScalarValue::float64(1.005))), {100, 0}},
        {"d = 1.005 keeps nothing", sc_bin(sc_col(0), Op::Eq, sc_lit(ScalarValue::float64(1.005))), {}},
        {"d = NaN keeps nothing", sc_bin(sc_col(0), Op::Eq, sc_lit(ScalarValue::float64(nan))), {}},
        {"d >= 1.005 keeps 1.01", sc_bin(sc_col(0), Op::Gte, sc_lit(ScalarValue::float64(1.005))), {101}},
        {"d = 1.01 converts", sc_bin(sc_col(0), Op::Eq, sc_lit(ScalarValue::float64(1.01))), {101}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The filter goes through from_plan and binding, not a hand-written BoundRowFilter,
        // because the treatment of the constant is what is being tested.
        const ScanSpec s = ScanSpec::from_plan(sc_scan(cols, c.filter), "t", cols, meta);
        const RecordBatch out = row_filter::filter_batch(
            b, row_filter::bind_row_filter(s, row_filter::position_map(std::vector<std::uint64_t>{0}, 0)));
        EXPECT_EQ(sc_ints_of(out, 0), c.stored);
    }
}

TEST(InListKeySet, KeysMeetAcrossWidthsAndSignsButNotAcrossKinds) {
    // Eight values leave five keys: -1, 5, 0.5, zero and the text ab.
    const InListKeySet set(std::vector<ScalarValue>{
        ScalarValue::int32(-1), ScalarValue::uint64(5), ScalarValue::float32(0.5), ScalarValue::float64(-0.0),
        ScalarValue::null(DataType::Int64), ScalarValue::float64(std::numeric_limits<double>::quiet_NaN()),
        ScalarValue::int64(-1), ScalarValue::varchar("ab")});
    EXPECT_EQ(set.size(), 5u);  // NULL and NaN left out, -1 once
    EXPECT_TRUE(set.contains(eval::key_from_scalar(ScalarValue::int8(-1))));
    // 4294967295 has the same 32 bits as the INT32 value -1, yet the two differ as numbers and
    // must not match.
    EXPECT_FALSE(set.contains(eval::key_from_scalar(ScalarValue::uint32(4294967295u))));
    EXPECT_TRUE(set.contains(eval::key_from_scalar(ScalarValue::uint64(5))));
    EXPECT_TRUE(set.contains(eval::key_from_scalar(ScalarValue::int64(5))));  // an integer by its value
    EXPECT_FALSE(set.contains(eval::key_from_scalar(ScalarValue::uint64(1ull << 63))));
    // 0.5 is exact in both float widths, so the FLOAT32 entry matches a FLOAT64 probe.
    EXPECT_TRUE(set.contains(eval::key_from_scalar(ScalarValue::float64(0.5))));
    // The list holds -0.0, whose bits differ from those of 0.0 although the two compare equal.
    EXPECT_TRUE(set.contains(eval::key_from_scalar(ScalarValue::float64(0.0))));
    EXPECT_TRUE(set.contains_text("ab"));
    EXPECT_FALSE(set.contains_text("a"));
    // A NULL probe finds nothing, even though the list itself contained a NULL.
    EXPECT_FALSE(set.contains(eval::key_from_scalar(ScalarValue::null(DataType::Int64))));
}

}  // namespace
}  // namespace korvel::sql::execution::scan
