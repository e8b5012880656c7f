// The window operator: rankings, neighbours and framed aggregates over one joined input batch.

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <memory>
#include <optional>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "common/query_cancel.h"
#include "common/query_memory.h"
#include "common/query_profile.h"
#include "filter_test_util.h"
#include "operators_test_util.h"
#include "sql/execution/operators/window.h"
#include "types/value_order.h"

namespace korvel::sql::execution::operators {
namespace {

using namespace testing;
using execution::testing::ft_column;
using execution::testing::ft_int32s;
using planner::AggFunc;
using planner::FrameBound;
using planner::FrameType;
using planner::SortKey;
using planner::WindowFrame;
using planner::WindowFuncKind;
using planner::WindowFuncPlan;
using Ints = std::vector<std::optional<std::int64_t>>;
using Floats = std::vector<std::optional<double>>;

// Serves as memory limit, as LEAD and LAG offset and as frame offset. In the last two roles any
// unchecked addition to a row position would wrap around.
constexpr std::uint64_t kNoLimit = std::numeric_limits<std::uint64_t>::max();

// Builds the plan of one window function. Without a frame the field stays unset and the operator
// applies its default. All functions share the output name, so tests find results by position: the
// input's columns come first, then one column per function in the order given.
WindowFuncPlan wt_func(WindowFuncKind kind, std::vector<PlanExpr> partition,
                       std::vector<planner::SortKey> order, std::optional<WindowFrame> frame = std::nullopt) {
    WindowFuncPlan f;
    f.kind = std::move(kind);
    f.partition_by = std::move(partition);
    f.order_by = std::move(order);
    f.frame = std::move(frame);
    f.output_name = "w";
    return f;
}

// No argument stands for COUNT(*), which counts rows; COUNT with an argument skips its NULLs.
WindowFuncKind wt_agg(planner::AggFunc func, std::optional<PlanExpr> arg, bool distinct = false) {
    WindowFuncKind::Aggregate a;
    a.func = func;
    if (arg) a.arg = planner::box_expr(std::move(*arg));
    a.distinct = distinct;
    return {a};
}

// Without a default, a row whose neighbour lies outside its partition gets NULL. The default is an
// expression evaluated for the current row, not for the neighbour.
WindowFuncKind wt_lead(PlanExpr arg, std::uint64_t offset, std::optional<PlanExpr> def = std::nullopt) {
    WindowFuncKind::Lead l;
    l.arg = planner::box_expr(std::move(arg));
    l.offset = offset;
    if (def) l.default_value = planner::box_expr(std::move(*def));
    return {l};
}

// The mirror image of LEAD: the offset counts rows backwards in the window's order.
WindowFuncKind wt_lag(PlanExpr arg, std::uint64_t offset, std::optional<PlanExpr> def = std::nullopt) {
    WindowFuncKind::Lag l;
    l.arg = planner::box_expr(std::move(arg));
    l.offset = offset;
    if (def) l.default_value = planner::box_expr(std::move(*def));
    return {l};
}

std::vector<SortKey> wt_by(std::uint64_t column, bool desc = false) {
    return {SortKey{sc_col(column), desc}};
}

FrameBound wt_up() {
    return {FrameBound::UnboundedPreceding{}};
}
// The offset means rows in a ROWS frame and distance in key values in a RANGE frame; the bound
// itself does not say which.
FrameBound wt_pre(std::uint64_t n) {
    return {FrameBound::Preceding{n}};
}
FrameBound wt_cur() {
    return {FrameBound::CurrentRow{}};
}
FrameBound wt_fol(std::uint64_t n) {
    return {FrameBound::Following{n}};
}
FrameBound wt_uf() {
    return {FrameBound::UnboundedFollowing{}};
}

// The bounds are not checked for order, so a test can build a frame that ends before it starts.
WindowFrame wt_rows(FrameBound start, FrameBound end) {
    return {FrameType::Rows, start, end};
}
WindowFrame wt_range(FrameBound start, FrameBound end) {
    return {FrameType::Range, start, end};
}

// Leaves the value as it is but turns a column into an expression. The operator then has to
// evaluate it instead of reading the column, and tests run both forms to show that they agree.
PlanExpr wt_plus0(PlanExpr e) {
    return sc_bin(std::move(e), BinaryOperator::Add, sc_int(0));
}

// Column `c` of every row as values.
std::vector<ScalarValue> wt_values(const RecordBatch& b, std::size_t c) {
    std::vector<ScalarValue> out;
    for (std::size_t r = 0; r < b.num_rows(); ++r) out.push_back(b.columns()[c].scalar(r));
    return out;
}

// NULL comes back as an empty optional. NaN stays NaN, so callers that expect it cannot compare
// with ==.
Floats wt_floats_of(const RecordBatch& b, std::size_t c) {
    Floats out;
    for (std::size_t r = 0; r < b.num_rows(); ++r) out.push_back(b.columns()[c].f64_at(r));
    return out;
}

// Takes the stored integers, not the decimal values: at scale 2, 150 stands for 1.50. The scale
// lives in the column definition.
std::vector<ScalarValue> wt_decimals(std::initializer_list<std::optional<std::int64_t>> stored) {
    std::vector<ScalarValue> out;
    for (const auto& v : stored) out.push_back(ScalarValue::decimal(v));
    return out;
}

// Holds one unlimited pool for its two runners, one for calls that succeed and one for calls that
// fail. Both check the same contract: one call does all the work, gives its memory back before it
// returns, and the next call ends the stream.
class WindowExecTest : public ::testing::Test {
  protected:
    // Needs at least one batch, since the planned schema is taken from the first one.
    RecordBatch run(std::vector<WindowFuncPlan> funcs, std::vector<RecordBatch> input) {
        // Copied before `input` is moved into the child.
        const types::Schema schema = input.front().schema();
        WindowExec w(std::move(funcs), schema, op_preloaded(std::move(input)), ~std::uint64_t{0}, pool_);
        std::optional<RecordBatch> out = w.next_batch();
        EXPECT_TRUE(out.has_value());
        // The operator still exists here, so the memory was released by the call itself and not by
        // the destructor.
        EXPECT_EQ(pool_.used_bytes(), 0u);
        EXPECT_FALSE(w.next_batch().has_value());
        return std::move(*out);
    }
    // The error of the one call, and that the stream ends after it.
    DbError run_error(std::vector<WindowFuncPlan> funcs, std::vector<RecordBatch> input) {
        const types::Schema schema = input.front().schema();
        WindowExec w(std::move(funcs), schema, op_preloaded(std::move(input)), ~std::uint64_t{0}, pool_);
        try {
            w.next_batch();
        } catch (const DbError& e) {
            // After an error the operator must not start again on a half-read input; it reports
            // the end instead.
            EXPECT_FALSE(w.next_batch().has_value());
            EXPECT_EQ(pool_.used_bytes(), 0u);
            return e;
        }
        // ADD_FAILURE is used because FAIL returns without a value and cannot stand in a function
        // that has a result.
        ADD_FAILURE() << "no error";
        return DbError::internal("no error");
    }
    common::QueryMemoryPool pool_{~std::uint64_t{0}};
};

// ---- shape and order

TEST_F(WindowExecTest, RunningSumGivesPeersOneTotal) {
    // Sorted, the values are 1, 2, 2, 3. The default frame runs up to the last peer of the current
    // row, so both 2s get 1 + 2 + 2 = 5 and the 3 gets 8. Results go back to the input positions:
    // 5, 1, 8, 5.
    const RecordBatch in = sc_batch({sc_def("x", DataType::Int64)}, {sc_int64s({2, 1, 3, 2})});
    const RecordBatch out = run(
        {wt_func(wt_agg(planner::AggFunc::Sum, sc_col(0)), {}, {planner::SortKey{sc_col(0), false}})}, {in});
    EXPECT_EQ(sc_ints_of(out, 1), (Ints{5, 1, 8, 5}));
}

TEST_F(WindowExecTest, RowNumberFollowsInputOrderWithoutKeys) {
    // The numbering goes on over the batch border, 3 rows and then 2, and does not start again.
    const RecordBatch out = run({wt_func({WindowFuncKind::RowNumber{}}, {}, {})}, {op_ints(3), op_ints(2)});
    EXPECT_EQ(sc_ints_of(out, 1), (Ints{1, 2, 3, 4, 5}));
}

// No batch at all takes the planned columns; empty batches take theirs. Either way one empty column per
// function, of its output type, then the end.
TEST_F(WindowExecTest, GivesOneEmptyBatchOfTheOutputShapeForAnEmptyInput) {
    const RecordBatch planned = sc_batch(
        {sc_def("x", DataType::Int64), sc_def("t", DataType::VarChar), sc_def("d", DataType::Decimal, 2)},
        {sc_int64s({}), sc_texts({}), sc_decimals({})});
    // Differs from the planned batch only in the first column, FLOAT64 instead of INT64, so the
    // output types tell which of the two schemas was used.
    const RecordBatch other = sc_batch(
        {sc_def("y", DataType::Float64), sc_def("t", DataType::VarChar), sc_def("d", DataType::Decimal, 2)},
        {sc_float64s({}), sc_texts({}), sc_decimals({})});
    struct Case {
        const char* name;
        std::vector<RecordBatch> batches;
        DataType first;
    };
    const Case cases[] = {
        {"no batch", {}, DataType::Int64},
        {"only empty batches", {other, other}, DataType::Float64},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::size_t pulls = 0;
        // Between them the functions cover a fixed result type (ROW_NUMBER and AVG) and a type
        // that follows the argument (LAG, SUM and MAX).
        WindowExec w(
            {wt_func({WindowFuncKind::RowNumber{}}, {}, {}), wt_func(wt_lag(sc_col(1), 1), {}, wt_by(0)),
             wt_func(wt_agg(AggFunc::Sum, sc_col(2)), {sc_col(1)}, {}),
             wt_func(wt_agg(AggFunc::Avg, sc_col(0)), {}, {}),
             wt_func(wt_agg(AggFunc::Max, sc_col(0)), {}, {})},
            planned.schema(), std::make_unique<ScriptedChild>(c.batches, std::nullopt, &pulls), kNoLimit,
            pool_);
        const std::optional<RecordBatch> out = w.next_batch();
        ASSERT_TRUE(out);
        EXPECT_EQ(out->num_rows(), 0u);
        std::vector<DataType> types;
        for (const ColumnArray& col : out->columns()) types.push_back(col.data_type());
        // The three input columns, then the five results. The first column and MAX over it change
        // type together from case to case.
        EXPECT_EQ(types,
                  (std::vector<DataType>{c.first, DataType::VarChar, DataType::Decimal, DataType::Int64,
                                         DataType::VarChar, DataType::Decimal, DataType::Float64, c.first}));
        std::vector<DataType> defs;
        for (const ColumnDef& d : out->schema().columns) defs.push_back(d.data_type);
        // The declared schema and the actual arrays must name the same types, even with no rows to
        // show a mismatch.
        EXPECT_EQ(defs, types);
        // Taken after the first call, so the comparison below shows that the second call no longer
        // asks the child.
        const std::size_t pulled = pulls;
        EXPECT_FALSE(w.next_batch());
        EXPECT_EQ(pulls, pulled);
    }
}

// (g INT64, x INT64) in a scrambled order: every function must hand its values back to the input rows.
TEST_F(WindowExecTest, KeepsInputOrderUnderAnyPartitionAndOrder) {
    // Partition g = 2 holds 30, 10, 20 at input rows 0, 2, 4, so its ascending row numbers are 3,
    // 1, 2 at those rows.
    const Ints g = {2, 1, 2, 1, 2, 1};
    const Ints x = {30, 20, 10, 5, 20, 40};
    const RecordBatch in = sc_batch(sc_int64_columns({"g", "x"}), {sc_int64s(g), sc_int64s(x)});
    // The second argument of `slice` is an end position, so the two batches hold rows 0 and 1 and
    // rows 2 to 5. Both partitions cross that border.
    const RecordBatch out = run({wt_func({WindowFuncKind::RowNumber{}}, {sc_col(0)}, wt_by(1)),
                                 wt_func({WindowFuncKind::RowNumber{}}, {sc_col(0)}, wt_by(1, true)),
                                 wt_func({WindowFuncKind::RowNumber{}}, {}, wt_by(1)),
                                 wt_func(wt_agg(AggFunc::Sum, sc_col(1)), {sc_col(0)}, {})},
                                {in.slice(0, 2), in.slice(2, 6)});
    EXPECT_EQ(sc_ints_of(out, 0), g);
    EXPECT_EQ(sc_ints_of(out, 1), x);
    EXPECT_EQ(sc_ints_of(out, 2), (Ints{3, 2, 1, 1, 2, 3}));
    EXPECT_EQ(sc_ints_of(out, 3), (Ints{1, 2, 3, 3, 2, 1}));
    // Over the whole input the order is 5, 10, 20, 20, 30, 40. The two 20s stand at input rows 1
    // and 4, and the earlier one gets number 3, the later one 4.
    EXPECT_EQ(sc_ints_of(out, 4), (Ints{5, 3, 2, 1, 4, 6}));
    EXPECT_EQ(sc_ints_of(out, 5), (Ints{60, 65, 60, 65, 60, 65}));
}

TEST_F(WindowExecTest, RanksTiesAndGivesOneWithoutOrder) {
    // Ascending, the two 10s share rank 1. RANK then jumps to 3 for the 20, counting the rows
    // before it, while DENSE_RANK goes on with 2. Without ORDER BY all rows are peers and every
    // rank is 1.
    const RecordBatch in = sc_batch({sc_def("x", DataType::Int64)}, {sc_int64s({20, 10, 10})});
    const RecordBatch out =
        run({wt_func({WindowFuncKind::Rank{}}, {}, wt_by(0)),
             wt_func({WindowFuncKind::DenseRank{}}, {}, wt_by(0)), wt_func({WindowFuncKind::Rank{}}, {}, {}),
             wt_func({WindowFuncKind::DenseRank{}}, {}, {})},
            {in});
    EXPECT_EQ(sc_ints_of(out, 1), (Ints{3, 1, 1}));
    EXPECT_EQ(sc_ints_of(out, 2), (Ints{2, 1, 1}));
    EXPECT_EQ(sc_ints_of(out, 3), (Ints{1, 1, 1}));
    EXPECT_EQ(sc_ints_of(out, 4), (Ints{1, 1, 1}));
}

// NULL keys are equal to each other: one partition, one peer group, before the values under ASC and after
// them under DESC. Keys read from a column and from an expression must agree.
TEST_F(WindowExecTest, PlacesNullKeysTogetherFirstAscendingAndLastDescending) {
    const Ints g = {std::nullopt, 1, std::nullopt, 1, std::nullopt};
    const Ints x = {5, std::nullopt, std::nullopt, 7, 1};
    const RecordBatch in = sc_batch(sc_int64_columns({"g", "x"}), {sc_int64s(g), sc_int64s(x)});
    // Each round takes the order key and the partition key either as a column or as an expression,
    // which gives four combinations with the same expected results.
    for (const PlanExpr& key : {sc_col(1), wt_plus0(sc_col(1))}) {
        for (const PlanExpr& part : {sc_col(0), wt_plus0(sc_col(0))}) {
            const RecordBatch out =
                run({wt_func(wt_agg(AggFunc::Count, std::nullopt), {part}, {}),
                     wt_func({WindowFuncKind::RowNumber{}}, {}, {SortKey{key, false}}),
                     wt_func({WindowFuncKind::RowNumber{}}, {}, {SortKey{key, true}}),
                     wt_func({WindowFuncKind::Rank{}}, {}, {SortKey{key, false}}),
                     wt_func({WindowFuncKind::RowNumber{}}, {part}, {SortKey{key, false}})},
                    {in});
            EXPECT_EQ(sc_ints_of(out, 2), (Ints{3, 2, 3, 2, 3}));
            // The NULLs of `x` at rows 1 and 2 come first in input order, then 1, 5 and 7 at rows
            // 4, 0 and 3.
            EXPECT_EQ(sc_ints_of(out, 3), (Ints{4, 1, 2, 5, 3}));
            // Under DESC the two NULLs go last but keep their input order, 4 before 5: reversing
            // the key does not reverse ties.
            EXPECT_EQ(sc_ints_of(out, 4), (Ints{2, 4, 5, 1, 3}));
            // Both NULL rows are peers with rank 1, so the next row has rank 3.
            EXPECT_EQ(sc_ints_of(out, 5), (Ints{4, 1, 1, 5, 3}));
            EXPECT_EQ(sc_ints_of(out, 6), (Ints{3, 1, 1, 2, 2}));
        }
    }
}

// ---- LEAD and LAG

// (g INT64, x INT64) with two partitions; the default is x * 10 of the current row.
TEST_F(WindowExecTest, ReadsNeighboursWithinThePartitionElseTheRowsDefault) {
    const RecordBatch in = sc_batch(sc_int64_columns({"g", "x"}),
                                    {sc_int64s({1, 1, 1, 2, 2}), sc_int64s({1, 2, 3, 4, std::nullopt})});
    // For the row that holds NULL the default is NULL as well, since NULL * 10 is NULL. That is
    // why the last expected value stays NULL even where a default is given.
    const PlanExpr times10 = sc_bin(sc_col(1), BinaryOperator::Mul, sc_int(10));
    struct Case {
        const char* name;
        WindowFuncKind kind;
        Ints want;
    };
    // LAG 1 with a default gives 10, 1, 2 in the first partition. The second starts afresh: its
    // first row gets its own 40 instead of the 3 before it, and its last row gets 4. With the
    // largest offset, row position plus offset would wrap to a position inside the partition, so
    // those cases fail unless the addition is guarded.
    const Case cases[] = {
        {"LEAD 0 is the row itself", wt_lead(sc_col(1), 0), {1, 2, 3, 4, std::nullopt}},
        {"LEAD 1", wt_lead(sc_col(1), 1), {2, 3, std::nullopt, std::nullopt, std::nullopt}},
        {"LAG 1 with default", wt_lag(sc_col(1), 1, times10), {10, 1, 2, 40, 4}},
        {"LAG past the partition",
         wt_lag(sc_col(1), 5),
         {std::nullopt, std::nullopt, std::nullopt, std::nullopt, std::nullopt}},
        {"LAG past the partition, default", wt_lag(sc_col(1), 5, times10), {10, 20, 30, 40, std::nullopt}},
        {"LEAD by the largest offset",
         wt_lead(sc_col(1), kNoLimit),
         {std::nullopt, std::nullopt, std::nullopt, std::nullopt, std::nullopt}},
        {"LEAD by the largest offset, default",
         wt_lead(sc_col(1), kNoLimit, times10),
         {10, 20, 30, 40, std::nullopt}},
        {"LAG by the largest offset, default",
         wt_lag(sc_col(1), kNoLimit, times10),
         {10, 20, 30, 40, std::nullopt}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const RecordBatch out = run({wt_func(c.kind, {sc_col(0)}, {})}, {in});
        EXPECT_EQ(sc_ints_of(out, 2), c.want);
    }
}

// The default takes the argument's type when it converts; when it cannot, the column refuses it.
TEST_F(WindowExecTest, ConvertsADefaultToTheArgumentsTypeOrFails) {
    const RecordBatch ints = sc_batch({sc_def("x", DataType::Int32)}, {ft_int32s({7, 8})});
    // The first row has no predecessor and takes the default 0, stored as INT32 like the argument.
    const RecordBatch out = run({wt_func(wt_lag(sc_col(0), 1, sc_int(0)), {}, {})}, {ints});
    EXPECT_EQ(wt_values(out, 1), (std::vector<ScalarValue>{ScalarValue::int32(0), ScalarValue::int32(7)}));
    EXPECT_EQ(out.schema().columns[1].data_type, DataType::Int32);

    const RecordBatch dates =
        sc_batch({sc_def("d", DataType::Date)}, {ft_column(DataType::Date, {ScalarValue::date(1)})});
    // With a single row the neighbour is always missing, so the default is really needed and its
    // text meets the DATE column.
    const DbError e =
        run_error({wt_func(wt_lead(sc_col(0), 1, sc_lit(ScalarValue::varchar("soon"))), {}, {})}, {dates});
    EXPECT_EQ(e.message(), "type mismatch: column is DATE but value is VARCHAR");
}

// Values of an expression take the column's type: an INT64 NULL of `x + 0` over FLOAT64, the INT64 sums of
// INT32 operands.
TEST_F(WindowExecTest, StoresExpressionValuesInTheOutputType) {
    const RecordBatch in = sc_batch({sc_def("x", DataType::Float64), sc_def("a", DataType::Int32)},
                                    {sc_float64s({1.5, std::nullopt, 2.5}), ft_int32s({1, 2, std::nullopt})});
    // The result column is INT32 and each stored value must be INT32 too; for a = 1 and 2 the sums
    // are 2 and 4, and for NULL the sum is a NULL of that type.
    const PlanExpr a_plus_a = sc_bin(sc_col(1), BinaryOperator::Add, sc_col(1));
    // Two input columns come first, so the results stand at positions 2 to 5. The LAG default 7
    // must arrive as the FLOAT64 value 7, and the frame of one row makes MIN hand back each row's
    // own sum.
    const RecordBatch out = run({wt_func(wt_lead(wt_plus0(sc_col(0)), 1), {}, {}),
                                 wt_func(wt_lag(wt_plus0(sc_col(0)), 1, sc_int(7)), {}, {}),
                                 wt_func(wt_agg(AggFunc::Min, a_plus_a), {}, {}, wt_rows(wt_cur(), wt_cur())),
                                 wt_func(wt_lead(a_plus_a, 1), {}, {})},
                                {in});
    EXPECT_EQ(wt_values(out, 2),
              (std::vector<ScalarValue>{ScalarValue::null(DataType::Float64), ScalarValue::float64(2.5),
                                        ScalarValue::null(DataType::Float64)}));
    EXPECT_EQ(wt_values(out, 3), (std::vector<ScalarValue>{ScalarValue::float64(7), ScalarValue::float64(1.5),
                                                           ScalarValue::null(DataType::Float64)}));
    EXPECT_EQ(wt_values(out, 4), (std::vector<ScalarValue>{ScalarValue::int32(2), ScalarValue::int32(4),
                                                           ScalarValue::null(DataType::Int32)}));
    EXPECT_EQ(wt_values(out, 5),
              (std::vector<ScalarValue>{ScalarValue::int32(4), ScalarValue::null(DataType::Int32),
                                        ScalarValue::null(DataType::Int32)}));
}

// ---- frames

struct FrameCase {
    // Shown in the trace when the case fails; the cases run in one loop.
    const char* name;
    WindowFuncPlan func;
    // One value per input row, in input order and not in the window's order.
    std::vector<ScalarValue> want;
};

std::vector<ScalarValue> wt_i64(const Ints& v) {
    std::vector<ScalarValue> out;
    for (const auto& x : v) out.push_back(ScalarValue::int64(x));
    return out;
}
// Builds FLOAT64 values, so an empty optional becomes a FLOAT64 NULL, the result type of AVG.
std::vector<ScalarValue> wt_f64(const Floats& v) {
    std::vector<ScalarValue> out;
    for (const auto& x : v) out.push_back(ScalarValue::float64(x));
    return out;
}

// Adds a runner for tables of frame cases over one input batch.
class WindowFrameTest : public WindowExecTest {
  protected:
    // Runs each function in an operator of its own, so its result is always the first column after
    // the input's.
    void expect(const RecordBatch& in, const std::vector<FrameCase>& cases) {
        for (const FrameCase& c : cases) {
            SCOPED_TRACE(c.name);
            const RecordBatch out = run({c.func}, {in});
            EXPECT_EQ(wt_values(out, in.columns().size()), c.want);
        }
    }
};

// (g INT64, x INT64) ordered by x within g: g 1 holds 1, 2, 2, 3 and g 2 holds 10, NULL, 20.
TEST_F(WindowFrameTest, CoversTheRowsOfEachFrameKind) {
    const RecordBatch in =
        sc_batch(sc_int64_columns({"g", "x"}),
                 {sc_int64s({1, 1, 1, 1, 2, 2, 2}), sc_int64s({1, 2, 2, 3, 10, std::nullopt, 20})});
    // The builders are lambdas because `wt_func` consumes its parts; each case needs a fresh
    // partition list and a fresh argument.
    const auto g = [] { return std::vector<PlanExpr>{sc_col(0)}; };
    const auto sum = [] { return wt_agg(AggFunc::Sum, sc_col(1)); };
    const auto count = [] { return wt_agg(AggFunc::Count, sc_col(1)); };
    const auto all = [] { return wt_agg(AggFunc::Count, std::nullopt); };
    const std::optional<std::int64_t> null;
    // Five ways to hold no row: the end lies before the start, the start lies after the last row,
    // or the end lies before the first row. Both frame types are included.
    const WindowFrame empty_frames[] = {
        wt_rows(wt_fol(1), wt_pre(1)), wt_rows(wt_uf(), wt_uf()),   wt_rows(wt_up(), wt_up()),
        wt_range(wt_uf(), wt_cur()),   wt_range(wt_cur(), wt_up()),
    };
    // NULL sorts first, so the second partition is read as NULL, 10, 20. Its running sums are
    // NULL, 10, 30, and back in input order 10, NULL, 30. With one row on each side the NULL row
    // sees only 10, the 10 sees 10 + 20, and the 20 sees the same 30. RANGE by the largest offsets
    // still keeps the NULL row apart from the numbers, so its sum is NULL.
    std::vector<FrameCase> cases = {
        {"running sum, peers share it", wt_func(sum(), g(), wt_by(1)), wt_i64({1, 5, 5, 8, 10, null, 30})},
        {"no order: the partition total", wt_func(sum(), g(), {}), wt_i64({8, 8, 8, 8, 30, 30, 30})},
        {"no partition, no order: the total", wt_func(sum(), {}, {}), wt_i64({38, 38, 38, 38, 38, 38, 38})},
        {"ROWS 1 PRECEDING .. 1 FOLLOWING shrinks at the edges",
         wt_func(sum(), g(), wt_by(1), wt_rows(wt_pre(1), wt_fol(1))), wt_i64({3, 5, 7, 5, 30, 10, 30})},
        {"COUNT(x) skips NULL", wt_func(count(), g(), {}), wt_i64({4, 4, 4, 4, 2, 2, 2})},
        {"COUNT(*) counts it", wt_func(all(), g(), {}), wt_i64({4, 4, 4, 4, 3, 3, 3})},
        {"ROWS CURRENT ROW .. UNBOUNDED FOLLOWING", wt_func(sum(), g(), wt_by(1), wt_rows(wt_cur(), wt_uf())),
         wt_i64({8, 7, 5, 3, 30, 30, 20})},
        {"RANGE CURRENT ROW .. UNBOUNDED FOLLOWING",
         wt_func(sum(), g(), wt_by(1), wt_range(wt_cur(), wt_uf())), wt_i64({8, 7, 7, 3, 30, 30, 20})},
        {"ROWS by the largest offsets: the partition",
         wt_func(sum(), g(), wt_by(1), wt_rows(wt_pre(kNoLimit), wt_fol(kNoLimit))),
         wt_i64({8, 8, 8, 8, 30, 30, 30})},
        {"RANGE by the largest offsets: the numbers, or the NULL rows",
         wt_func(sum(), g(), wt_by(1), wt_range(wt_pre(kNoLimit), wt_fol(kNoLimit))),
         wt_i64({8, 8, 8, 8, 30, null, 30})},
    };
    // Over no rows both counts give 0 and every other aggregate gives NULL in its own result type.
    // MAX over an expression repeats the check on the road that works on evaluated values.
    for (const WindowFrame& f : empty_frames) {
        cases.push_back(
            {"empty frame: COUNT 0", wt_func(count(), g(), wt_by(1), f), wt_i64({0, 0, 0, 0, 0, 0, 0})});
        cases.push_back(
            {"empty frame: COUNT(*) 0", wt_func(all(), g(), wt_by(1), f), wt_i64({0, 0, 0, 0, 0, 0, 0})});
        cases.push_back({"empty frame: SUM NULL", wt_func(sum(), g(), wt_by(1), f),
                         wt_i64({null, null, null, null, null, null, null})});
        cases.push_back({"empty frame: MIN NULL", wt_func(wt_agg(AggFunc::Min, sc_col(1)), g(), wt_by(1), f),
                         wt_i64({null, null, null, null, null, null, null})});
        cases.push_back({"empty frame: AVG NULL", wt_func(wt_agg(AggFunc::Avg, sc_col(1)), g(), wt_by(1), f),
                         wt_f64({std::nullopt, std::nullopt, std::nullopt, std::nullopt, std::nullopt,
                                 std::nullopt, std::nullopt})});
        cases.push_back({"empty frame: MAX(x + 0) NULL",
                         wt_func(wt_agg(AggFunc::Max, wt_plus0(sc_col(1))), g(), wt_by(1), f),
                         wt_i64({null, null, null, null, null, null, null})});
    }
    expect(in, cases);
}

// Infinities are counted, not summed, so one that leaves takes nothing of the finite sum with it.
TEST_F(WindowFrameTest, RecoversTheFiniteSumWhenAnInfinityLeaves) {
    const double inf = std::numeric_limits<double>::infinity();
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const RecordBatch in =
        sc_batch({sc_def("x", DataType::Float64)}, {sc_float64s({1, inf, 2, 4, -inf, inf, 8, nan, 16, 32})});
    // Each frame holds the previous and the current value. At the fourth row the infinity has just
    // left and 2 + 4 must give 6; a running total that subtracted it would be left with NaN,
    // because inf - inf is NaN.
    const WindowFrame moving = wt_rows(wt_pre(1), wt_cur());
    for (const PlanExpr& arg : {sc_col(0), wt_plus0(sc_col(0))}) {
        const RecordBatch out = run({wt_func(wt_agg(AggFunc::Sum, arg), {}, {}, moving)}, {in});
        const Floats got = wt_floats_of(out, 1);
        // The sixth value is NaN because -inf and inf share the frame. The last is 16 + 32 = 48,
        // finite again after the NaN has left.
        const Floats want = {1, inf, inf, 6, -inf, nan, inf, nan, nan, 48};
        ASSERT_EQ(got.size(), want.size());
        for (std::size_t r = 0; r < want.size(); ++r) {
            SCOPED_TRACE(r);
            // NaN needs its own test, since EXPECT_EQ on two NaNs fails.
            if (std::isnan(*want[r])) {
                EXPECT_TRUE(std::isnan(*got[r]));
            } else {
                EXPECT_EQ(got[r], want[r]);
            }
        }
    }
    // NaN is the largest value of the window's order on both roads.
    for (const PlanExpr& arg : {sc_col(0), wt_plus0(sc_col(0))}) {
        const RecordBatch out = run({wt_func(wt_agg(AggFunc::Min, arg), {}, {}, moving),
                                     wt_func(wt_agg(AggFunc::Max, arg), {}, {}, moving)},
                                    {in});
        // Texts are compared because they can show NaN, which the values themselves could not
        // match.
        std::vector<std::string> min, max;
        for (std::size_t r = 0; r < in.num_rows(); ++r) {
            min.push_back(types::value_order::display_text(out.columns()[1].scalar(r)));
            max.push_back(types::value_order::display_text(out.columns()[2].scalar(r)));
        }
        // NaN counts as the largest value, so it never wins MIN against a number: the frame 8, NaN
        // gives 8, and the same frame gives NaN for MAX below.
        EXPECT_EQ(min, (std::vector<std::string>{"1", "1", "2", "2", "-inf", "-inf", "8", "8", "16", "16"}));
        EXPECT_EQ(max,
                  (std::vector<std::string>{"1", "inf", "inf", "4", "4", "inf", "inf", "nan", "nan", "32"}));
    }
}

// A value leaves a DISTINCT count only with its last copy; MIN and MAX move on to the next value left.
TEST_F(WindowFrameTest, FollowsValuesLeavingAMovingFrame) {
    const RecordBatch in = sc_batch({sc_def("x", DataType::Int64)}, {sc_int64s({5, 5, 1, 7, 5, 9, 2, 2})});
    // Three rows at most. At the fourth row the frame is 5, 1, 7: one 5 has left, the other is
    // still inside, so the distinct count is 3 and the distinct sum is 13.
    const WindowFrame three = wt_rows(wt_pre(2), wt_cur());
    std::vector<FrameCase> cases;
    for (const PlanExpr& arg : {sc_col(0), wt_plus0(sc_col(0))}) {
        cases.push_back({"COUNT(DISTINCT x)", wt_func(wt_agg(AggFunc::Count, arg, true), {}, {}, three),
                         wt_i64({1, 1, 2, 3, 3, 3, 3, 2})});
        cases.push_back({"SUM(DISTINCT x)", wt_func(wt_agg(AggFunc::Sum, arg, true), {}, {}, three),
                         wt_i64({5, 5, 6, 13, 13, 21, 16, 11})});
        // At the sixth row the 1 has left and the frame is 7, 5, 9, so MIN has to find 5 among
        // values that came in earlier.
        cases.push_back(
            {"MIN", wt_func(wt_agg(AggFunc::Min, arg), {}, {}, three), wt_i64({5, 5, 1, 1, 1, 5, 2, 2})});
        cases.push_back(
            {"MAX", wt_func(wt_agg(AggFunc::Max, arg), {}, {}, three), wt_i64({5, 5, 5, 7, 7, 9, 9, 9})});
    }
    expect(in, cases);
}

// (k INT64 with NULLs, x INT64 = 1 per row): COUNT(*) over RANGE offsets counts the rows in key reach.
TEST_F(WindowFrameTest, ReachesRangeOffsetsByKeyValueInEitherDirection) {
    // Example under ASC with 5 PRECEDING: key 6 reaches back to 1 and counts 3, 5, 5, 6, which is
    // 4 rows; key 11 reaches back to 6 and counts 2. Under DESC the same words reach upwards, so
    // key 6 covers 6 to 11 and counts 2. The two NULL keys count each other.
    const Ints k = {0, 3, 5, 5, 6, 11, std::nullopt, std::nullopt, 20};
    const RecordBatch in = sc_batch(sc_int64_columns({"k"}), {sc_int64s(k)});
    const auto all = [] { return wt_agg(AggFunc::Count, std::nullopt); };
    // The sum over the keys shows which rows are in the frame. With 1 to 6 FOLLOWING, key 0 covers
    // 1 to 6 and gets 3 + 5 + 5 + 6 = 19, while under DESC key 6 covers 0 to 5 and gets 0 + 3 + 5
    // + 5 = 13.
    const auto sum = [] { return wt_agg(AggFunc::Sum, sc_col(0)); };
    const std::optional<std::int64_t> null;
    const std::vector<FrameCase> cases = {
        {"5 PRECEDING .. CURRENT ROW, ASC", wt_func(all(), {}, wt_by(0), wt_range(wt_pre(5), wt_cur())),
         wt_i64({1, 2, 4, 4, 4, 2, 2, 2, 1})},
        {"5 PRECEDING .. CURRENT ROW, DESC",
         wt_func(all(), {}, wt_by(0, true), wt_range(wt_pre(5), wt_cur())),
         wt_i64({4, 4, 3, 3, 2, 1, 2, 2, 1})},
        {"1 FOLLOWING .. 6 FOLLOWING, ASC", wt_func(sum(), {}, wt_by(0), wt_range(wt_fol(1), wt_fol(6))),
         wt_i64({19, 16, 17, 17, 11, null, null, null, null})},
        {"1 FOLLOWING .. 6 FOLLOWING, DESC",
         wt_func(sum(), {}, wt_by(0, true), wt_range(wt_fol(1), wt_fol(6))),
         wt_i64({null, 0, 3, 3, 13, 16, null, null, null})},
        // NULL-key rows frame each other only, and no numeric row's frame holds them.
        {"1 PRECEDING .. 1 FOLLOWING, ASC", wt_func(all(), {}, wt_by(0), wt_range(wt_pre(1), wt_fol(1))),
         wt_i64({1, 1, 3, 3, 3, 1, 2, 2, 1})},
        {"1 PRECEDING .. 1 FOLLOWING, DESC",
         wt_func(all(), {}, wt_by(0, true), wt_range(wt_pre(1), wt_fol(1))),
         wt_i64({1, 1, 3, 3, 3, 1, 2, 2, 1})},
    };
    expect(in, cases);
}

// ---- DECIMAL, DATE, INTERVAL and the integer sum

// (d DECIMAL(10,2)) holding 1.50 and 2.50.
TEST_F(WindowFrameTest, KeepsTheDecimalScaleOfItsArgument) {
    ColumnDef d = sc_def("d", DataType::Decimal, 2);
    // Set to a value of its own so that the loop at the end can see it carried over to the
    // results.
    d.precision = 10;
    const RecordBatch in = sc_batch({d}, {sc_decimals({150, 250})});
    const RecordBatch out = run(
        {wt_func(wt_agg(AggFunc::Sum, sc_col(0)), {}, {}), wt_func(wt_lag(sc_col(0), 1), {}, {}),
         wt_func(wt_agg(AggFunc::Min, sc_col(0)), {}, {}), wt_func(wt_agg(AggFunc::Max, sc_col(0)), {}, {}),
         wt_func(wt_lead(sc_col(0), 1), {}, {}), wt_func(wt_agg(AggFunc::Avg, sc_col(0)), {}, {}),
         wt_func(wt_agg(AggFunc::Avg, sc_bin(sc_col(0), BinaryOperator::Mul, sc_int(1))), {}, {}),
         wt_func(wt_agg(AggFunc::Sum, sc_col(0)), {}, wt_by(0), wt_rows(wt_cur(), wt_cur()))},
        {in});
    EXPECT_EQ(wt_values(out, 1), wt_decimals({400, 400}));
    EXPECT_EQ(wt_values(out, 2), wt_decimals({std::nullopt, 150}));
    EXPECT_EQ(wt_values(out, 3), wt_decimals({150, 150}));
    EXPECT_EQ(wt_values(out, 4), wt_decimals({250, 250}));
    EXPECT_EQ(wt_values(out, 5), wt_decimals({250, std::nullopt}));
    // The averages are the real value 2.0, not the stored 200: the scale is applied when the
    // result becomes FLOAT64, for a plain column and for an expression alike.
    EXPECT_EQ(wt_floats_of(out, 6), (Floats{2.0, 2.0}));
    EXPECT_EQ(wt_floats_of(out, 7), (Floats{2.0, 2.0}));
    EXPECT_EQ(wt_values(out, 8), wt_decimals({150, 250}));
    // Columns 6 and 7 are the averages, which are FLOAT64 and have no scale to keep.
    for (const std::size_t c : {1u, 2u, 3u, 4u, 5u, 8u}) {
        SCOPED_TRACE(c);
        EXPECT_EQ(out.schema().columns[c].data_type, DataType::Decimal);
        EXPECT_EQ(out.schema().columns[c].scale, 2);
        EXPECT_EQ(out.schema().columns[c].precision, 10);
    }
}

// A DECIMAL expression counts in its own scale: d + 1 over 1.50 and 2.50 is 2.50 and 3.50, d * d is at
// scale 4.
TEST_F(WindowFrameTest, EvaluatesDecimalExpressionsExactly) {
    const RecordBatch in = sc_batch({sc_def("d", DataType::Decimal, 2)}, {sc_decimals({150, 250})});
    // Every argument has the DECIMAL column as its left operand and is therefore evaluated as an
    // expression.
    const auto d_op = [](BinaryOperator op, PlanExpr r) { return sc_bin(sc_col(0), op, std::move(r)); };
    const RecordBatch out = run({wt_func(wt_agg(AggFunc::Sum, d_op(BinaryOperator::Add, sc_int(1))), {}, {}),
                                 wt_func(wt_agg(AggFunc::Avg, d_op(BinaryOperator::Add, sc_int(1))), {}, {}),
                                 wt_func(wt_agg(AggFunc::Min, d_op(BinaryOperator::Mul, sc_int(1))), {}, {}),
                                 wt_func(wt_lead(d_op(BinaryOperator::Mul, sc_int(2)), 1), {}, {}),
                                 wt_func(wt_agg(AggFunc::Max, d_op(BinaryOperator::Mul, sc_col(0))), {}, {})},
                                {in});
    // Stored 250 + 350 = 600, which is 6.00 at scale 2.
    EXPECT_EQ(wt_values(out, 1), wt_decimals({600, 600}));
    EXPECT_EQ(wt_floats_of(out, 2), (Floats{3.0, 3.0}));
    EXPECT_EQ(wt_values(out, 3), wt_decimals({150, 150}));
    EXPECT_EQ(wt_values(out, 4), wt_decimals({500, std::nullopt}));
    // 2.50 * 2.50 is 6.25, stored as 62500 because the product has scale 4.
    EXPECT_EQ(wt_values(out, 5), wt_decimals({62500, 62500}));
    const std::int32_t scales[] = {2, 0, 2, 2, 4};
    for (std::size_t c = 1; c <= 5; ++c) {
        // Result 2 is the FLOAT64 average; its entry in `scales` only holds the place.
        if (c != 2) {
            EXPECT_EQ(out.schema().columns[c].scale, scales[c - 1]) << c;
        }
    }
}

// The offset counts in the key's units: 5 PRECEDING over a scale-2 key reaches back 5.00, stored 500.
TEST_F(WindowFrameTest, CountsARangeOffsetInTheDecimalKeysUnits) {
    // The keys are 1.00, 4.00, 6.00, 6.50 and 12.00. Key 6.50 reaches back to 1.50 and counts
    // 4.00, 6.00 and itself. Read in stored units, the offset 5 would be only 0.05 and every count
    // would be 1.
    const RecordBatch in =
        sc_batch({sc_def("d", DataType::Decimal, 2)}, {sc_decimals({100, 400, 600, 650, 1200})});
    expect(in,
           {{"5 PRECEDING .. CURRENT ROW",
             wt_func(wt_agg(AggFunc::Count, std::nullopt), {}, wt_by(0), wt_range(wt_pre(5), wt_cur())),
             wt_i64({1, 2, 3, 3, 1})},
            {"DESC 5 PRECEDING .. CURRENT ROW",
             wt_func(wt_agg(AggFunc::Count, std::nullopt), {}, wt_by(0, true), wt_range(wt_pre(5), wt_cur())),
             wt_i64({3, 3, 2, 1, 1})},
            // d * 1 keeps scale 2, and counts in the same units.
            {"ORDER BY d * 1, 5 PRECEDING .. CURRENT ROW",
             wt_func(wt_agg(AggFunc::Count, std::nullopt), {},
                     {SortKey{sc_bin(sc_col(0), BinaryOperator::Mul, sc_int(1)), false}}, wt_range(wt_pre(5), wt_cur())),
             wt_i64({1, 2, 3, 3, 1})}});
}

// A default of a DECIMAL neighbour takes the argument's scale: an integer scaled up, a DECIMAL of other
// digits moved to them, rounding half away from zero.
TEST_F(WindowFrameTest, ScalesADefaultToTheDecimalArgument) {
    const RecordBatch in = sc_batch({sc_def("d", DataType::Decimal, 2)}, {sc_decimals({150, 250})});
    // Only the first row lacks a predecessor, so it alone shows the converted default; the second
    // row always gets the stored 150.
    const auto lag_with = [](PlanExpr def) { return wt_func(wt_lag(sc_col(0), 1, std::move(def)), {}, {}); };
    // The integer 3 becomes stored 300 and 0.5 becomes 50. The value -0.125 is exact in binary and
    // lies halfway between -12 and -13 in stored units, so it settles the rounding direction: away
    // from zero, -13.
    expect(in, {{"an integer", lag_with(sc_int(3)), wt_decimals({300, 150})},
                {"fewer digits", lag_with(sc_lit(ScalarValue::float64(0.5))), wt_decimals({50, 150})},
                {"more digits", lag_with(sc_lit(ScalarValue::float64(-0.125))), wt_decimals({-13, 150})}});
}

TEST_F(WindowFrameTest, RejectsARangeOffsetOverADateKey) {
    const RecordBatch in = sc_batch(
        {sc_def("day", DataType::Date), sc_def("x", DataType::Int64)},
        {ft_column(DataType::Date, {ScalarValue::date(3), ScalarValue::date(1), ScalarValue::date(3)}),
         sc_int64s({1, 2, 4})});
    // The offset is what makes the query fail; the frames further down use the same DATE key
    // without one and succeed.
    const DbError e = run_error(
        {wt_func(wt_agg(AggFunc::Sum, sc_col(1)), {}, wt_by(0), wt_range(wt_pre(1), wt_cur()))}, {in});
    EXPECT_EQ(e.kind(), ErrorKind::Sql);
    EXPECT_EQ(e.message(), "RANGE with an offset requires a numeric ORDER BY key");

    const RecordBatch out =
        run({wt_func(wt_agg(AggFunc::Sum, sc_col(1)), {}, wt_by(0)),
             wt_func(wt_agg(AggFunc::Sum, sc_col(1)), {}, wt_by(0), wt_range(wt_cur(), wt_uf()))},
            {in});
    // In date order the arguments are 2 on day 1, then 1 and 4 on day 3. The two rows of day 3 are
    // peers and both get 7.
    EXPECT_EQ(sc_ints_of(out, 2), (Ints{7, 2, 7}));
    // From the current row's peers to the end, day 3 sees 1 + 4 = 5 and day 1 sees everything, 7.
    EXPECT_EQ(sc_ints_of(out, 3), (Ints{5, 7, 5}));
}

TEST_F(WindowFrameTest, FailsAnIntegerSumBeyondInt64) {
    const std::int64_t big = std::numeric_limits<std::int64_t>::max();
    const RecordBatch in = sc_batch({sc_def("x", DataType::Int64)}, {sc_int64s({big, 1, 5})});
    for (const PlanExpr& arg : {sc_col(0), wt_plus0(sc_col(0))}) {
        // The three values are all different, so DISTINCT has to reach the same overflow.
        for (const bool distinct : {false, true}) {
            SCOPED_TRACE(distinct);
            const DbError e = run_error({wt_func(wt_agg(AggFunc::Sum, arg, distinct), {}, {})}, {in});
            EXPECT_EQ(e.kind(), ErrorKind::Sql);
            EXPECT_EQ(e.message(), "window aggregate integer overflow");
        }
    }
    // Past the range on the way, back inside at every result: nothing overflows.
    const RecordBatch out =
        run({wt_func(wt_agg(AggFunc::Sum, sc_col(0)), {}, {}, wt_rows(wt_cur(), wt_fol(2)))},
            {sc_batch({sc_def("x", DataType::Int64)}, {sc_int64s({-5, big, 1, -5})})});
    // The first frame is -5, max, 1 and the second is max, 1, -5. The second passes max + 1 on the
    // way and still ends at max - 4, so the range must be checked on the result and not after each
    // addition.
    EXPECT_EQ(sc_ints_of(out, 1), (Ints{big - 4, big - 4, -4, -5}));

    // UINT64 values above the INT64 range add exactly; AVG has no 64-bit result to fit, on either road.
    const std::uint64_t top = std::numeric_limits<std::uint64_t>::max();
    // Two of these values no longer fit in 64 bits when added: the largest one plus 1 is 2 to the
    // power 64. The average of such a frame is 9223372036854775808, exactly half of it.
    const RecordBatch unsigned_in = sc_batch(
        {sc_def("u", DataType::UInt64)},
        {ft_column(DataType::UInt64, {ScalarValue::uint64(top), ScalarValue::uint64(1), ScalarValue::uint64(top)})});
    for (const bool distinct : {false, true}) {
        SCOPED_TRACE(distinct);
        const RecordBatch avg =
            run({wt_func(wt_agg(AggFunc::Avg, sc_col(0), distinct), {}, {}, wt_rows(wt_pre(1), wt_cur()))}, {unsigned_in});
        // The first expected literal has no exact double and rounds to 2 to the power 64, just as
        // the computed average does.
        EXPECT_EQ(wt_floats_of(avg, 1), (Floats{18446744073709551615.0, 9223372036854775808.0, 9223372036854775808.0}));
    }
}

TEST_F(WindowFrameTest, SumsOnlyNumbersAndIntervals) {
    const RecordBatch in = sc_batch(
        {sc_def("t", DataType::VarChar), sc_def("day", DataType::Date), sc_def("span", DataType::Interval)},
        {sc_texts({"a", "b"}), ft_column(DataType::Date, {ScalarValue::date(1), ScalarValue::date(2)}),
         ft_column(DataType::Interval, {ScalarValue::interval(1000), ScalarValue::interval(-3)})});
    // The index matches the input column, text first and then date. The message names the type of
    // the values.
    const char* const want[] = {"SUM is not supported for VARCHAR values",
                                "SUM is not supported for DATE values"};
    for (std::uint64_t c = 0; c < 2; ++c) {
        SCOPED_TRACE(c);
        const DbError e = run_error({wt_func(wt_agg(AggFunc::Sum, sc_col(c)), {}, {})}, {in});
        EXPECT_EQ(e.kind(), ErrorKind::Sql);
        EXPECT_EQ(e.message(), want[c]);
    }
    // Intervals add like integers, negative ones included: 1000 and then 1000 - 3 = 997. The
    // DISTINCT form over the whole input gives 997 on both rows.
    const RecordBatch out = run({wt_func(wt_agg(AggFunc::Sum, sc_col(2)), {}, {}, wt_rows(wt_up(), wt_cur())),
                                 wt_func(wt_agg(AggFunc::Sum, sc_col(2), true), {}, {})},
                                {in});
    EXPECT_EQ(wt_values(out, 3),
              (std::vector<ScalarValue>{ScalarValue::interval(1000), ScalarValue::interval(997)}));
    EXPECT_EQ(wt_values(out, 4),
              (std::vector<ScalarValue>{ScalarValue::interval(997), ScalarValue::interval(997)}));
    EXPECT_EQ(out.schema().columns[3].data_type, DataType::Interval);
}

// Batches fed inside the scan's tasks arrive out of order; put back by their places they give what the pulled
// input gives, to functions whose values follow the arrival order of tied rows, also when part of the input
// still comes through `next_batch`. A child that cannot hand places on is pulled instead. Enough batches
// that their columns are joined on the pool.
TEST_F(WindowExecTest, RowsFedInTheScansTasksKeepTheChildsOrder) {
    // 80 batches of five rows. `x` is the row's position from 0 to 399, while `g` and `t` repeat
    // every 3 and 4 rows, so the order key has long runs of ties.
    const auto input = [] {
        std::vector<RecordBatch> out;
        for (std::int64_t b = 0; b < 80; ++b) {
            Ints x, g, t;
            for (std::int64_t v = b * 5; v < b * 5 + 5; ++v) {
                x.push_back(v);
                g.push_back(v % 3);
                t.push_back(v % 4);
            }
            out.push_back(sc_batch({sc_def("x", DataType::Int64), sc_def("g", DataType::Int64), sc_def("t", DataType::Int64)},
                                   {sc_int64s(x), sc_int64s(g), sc_int64s(t)}));
        }
        return out;
    };
    // None of these has a full order by key: one numbers the rows as they arrive, two order by the
    // tied `t`, and the last uses a ROWS frame without any order. A batch put back in the wrong
    // place would change their values.
    const std::vector<WindowFuncPlan> funcs = {
        wt_func({WindowFuncKind::RowNumber{}}, {}, {}),
        wt_func({WindowFuncKind::RowNumber{}}, {sc_col(1)}, wt_by(2)),
        wt_func(wt_lag(sc_col(0), 1), {sc_col(1)}, wt_by(2, true)),
        wt_func(wt_agg(AggFunc::Sum, sc_col(0)), {sc_col(2)}, {}, wt_rows(wt_pre(1), wt_cur())),
    };
    // The reference is computed from a preloaded child, which is pulled in order.
    const RecordBatch want = run(funcs, input());
    ASSERT_EQ(want.num_rows(), 400u);
    struct Case {
        std::size_t fed;
        bool placed;
    };
    // All batches fed, a mix of 47 fed and 33 pulled, a single one fed, and a child that feeds
    // without places.
    for (const Case c : {Case{80, true}, Case{47, true}, Case{1, true}, Case{80, false}}) {
        SCOPED_TRACE(fmt::format("fed {} placed {}", c.fed, c.placed));
        bool drained = false;
        WindowExec w(funcs, want.schema(), std::make_unique<FeedingChild>(input(), c.fed, &drained, c.placed),
                     kNoLimit, pool_);
        const std::optional<RecordBatch> got = w.next_batch();
        ASSERT_TRUE(got.has_value());
        // The operator may take the tasks' road only if the child can hand places on; without them
        // the arrival order could not be restored.
        EXPECT_EQ(drained, c.placed);
        EXPECT_EQ(pool_.used_bytes(), 0u);
        // Checked first, because the comparison below reads every row.
        ASSERT_EQ(got->num_rows(), want.num_rows());
        for (std::size_t col = 0; col < want.columns().size(); ++col) {
            SCOPED_TRACE(col);
            EXPECT_EQ(wt_values(*got, col), wt_values(want, col));
        }
    }
}

// A batch fed in a task counts against the budget there: the refusal is the window's, and its share goes back.
TEST_F(WindowExecTest, RefusesFedRowsPastItsBudget) {
    std::vector<RecordBatch> in;
    for (int b = 0; b < 6; ++b) in.push_back(op_ints(100));
    // One and a half times the size of one batch's column: the first batch fits and the second
    // goes over.
    const std::uint64_t limit = in.front().columns().front().memory_size() * 3 / 2;
    const types::Schema schema = in.front().schema();
    bool drained = false;
    WindowExec w({wt_func({WindowFuncKind::RowNumber{}}, {}, {})}, schema,
                 std::make_unique<FeedingChild>(std::move(in), 6, &drained, true), limit, pool_);
    try {
        w.next_batch();
        ADD_FAILURE() << "no error";
    } catch (const DbError& e) {
        EXPECT_EQ(e.kind(), ErrorKind::ResourceBusy);
        EXPECT_NE(e.message().find("Window exceeded the query memory budget"), std::string::npos) << e.message();
    }
    // The child was asked to feed its tasks, so the refusal came from that road and not from the
    // pulled one.
    EXPECT_TRUE(drained);
    // The error has ended the stream, as it does for a pulled input.
    EXPECT_FALSE(w.next_batch().has_value());
    EXPECT_EQ(pool_.used_bytes(), 0u);
}

// ---- errors and the end of the stream

TEST_F(WindowExecTest, EndsTheStreamAfterAChildErrorWithoutPullingAgain) {
    std::size_t pulls = 0;
    WindowExec w(
        {wt_func({WindowFuncKind::RowNumber{}}, {}, {})}, op_ints(0).schema(),
        std::make_unique<ScriptedChild>(std::vector<RecordBatch>{op_ints(2)}, DbError::io_errno(5), &pulls),
        kNoLimit, pool_);
    try {
        w.next_batch();
        FAIL() << "no error";
    } catch (const DbError& e) {
        EXPECT_EQ(e.kind(), ErrorKind::Io);
    }
    // The first pull gave the batch and the second raised the error. The count must stay there
    // after the next call.
    EXPECT_EQ(pulls, 2u);
    EXPECT_FALSE(w.next_batch());
    EXPECT_EQ(pulls, 2u);
    EXPECT_EQ(pool_.used_bytes(), 0u);
}

TEST_F(WindowExecTest, FailsACancelledQuery) {
    const std::shared_ptr<common::query_cancel::CancelToken> token =
        common::query_cancel::CancelToken::create(0);
    // Makes the token the current one until the end of the test; the operator is not given it
    // directly.
    common::query_cancel::ScopedCurrent current(token);
    // Cancelled before the operator has run at all, with a message of its own so that the error
    // can be recognised.
    token->cancel("stopped by KILL");
    std::size_t pulls = 0;
    WindowExec w({wt_func({WindowFuncKind::RowNumber{}}, {}, {})}, op_ints(0).schema(),
                 std::make_unique<ScriptedChild>(std::vector<RecordBatch>{op_ints(2), op_ints(3)},
                                                 std::nullopt, &pulls),
                 kNoLimit, pool_);
    try {
        w.next_batch();
        FAIL() << "not cancelled";
    } catch (const DbError& e) {
        EXPECT_EQ(e.kind(), ErrorKind::Sql);
        EXPECT_EQ(e.message(), "stopped by KILL");
    }
    // The child is asked once and no more, although it has a second batch ready.
    EXPECT_EQ(pulls, 1u);
    EXPECT_FALSE(w.next_batch());
    EXPECT_EQ(pulls, 1u);
}

// A child that needs no column (ROW_NUMBER() OVER () over a pruned scan) still hands out rows.
TEST_F(WindowExecTest, CountsTheRowsOfBatchesWithoutColumns) {
    const auto rows = [](std::size_t n) {
        // The row count is passed explicitly because there is no column to take it from. An
        // operator that counted rows through its first column would find none.
        return RecordBatch::try_new_with_rows(std::make_shared<const types::Schema>(), {}, n);
    };
    const RecordBatch out =
        run({wt_func({WindowFuncKind::RowNumber{}}, {}, {})}, {rows(2), rows(0), rows(3)});
    // The input has no columns, so the result is column 0. The batch without rows in the middle
    // leaves no gap in the numbers.
    EXPECT_EQ(sc_ints_of(out, 0), (Ints{1, 2, 3, 4, 5}));
}

// Hands out its batches, then cancels the query as it reports the end: only the row loops can notice.
class CancelAtEnd final : public Operator {
  public:
    CancelAtEnd(std::vector<RecordBatch> batches, std::shared_ptr<common::query_cancel::CancelToken> token)
        : batches_(std::move(batches)), token_(std::move(token)) {}
    std::optional<RecordBatch> next_batch() override {
        // Moves each batch out, so it can be handed out once only.
        if (next_ < batches_.size()) return std::move(batches_[next_++]);
        // Runs when the operator asks for more after the last batch. A check made between pulls
        // has already passed by then.
        token_->cancel("stopped late");
        return std::nullopt;
    }

  private:
    std::vector<RecordBatch> batches_;
    // Shared with the test, which makes the same token current for the operator.
    std::shared_ptr<common::query_cancel::CancelToken> token_;
    std::size_t next_ = 0;
};

TEST_F(WindowExecTest, NoticesACancellationInItsRowLoops) {
    struct Case {
        const char* name;
        WindowFuncPlan func;
    };
    // One case for each kind of row loop: ranking, neighbours, an aggregate that reads a column,
    // and an aggregate over evaluated values.
    const Case cases[] = {
        {"ROW_NUMBER", wt_func({WindowFuncKind::RowNumber{}}, {}, wt_by(0))},
        {"LAG", wt_func(wt_lag(sc_col(0), 1), {}, {})},
        {"SUM over elements", wt_func(wt_agg(AggFunc::Sum, sc_col(0)), {}, {})},
        {"MIN over values", wt_func(wt_agg(AggFunc::Min, wt_plus0(sc_col(0))), {}, {})},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const auto token = common::query_cancel::CancelToken::create(0);
        common::query_cancel::ScopedCurrent current(token);
        // 3000 rows in one batch, so each loop has to look at the token at least once within that
        // many rows to pass.
        WindowExec w({c.func}, op_ints(0).schema(),
                     std::make_unique<CancelAtEnd>(std::vector<RecordBatch>{op_ints(3000)}, token), kNoLimit,
                     pool_);
        try {
            w.next_batch();
            ADD_FAILURE() << "not cancelled";
        } catch (const DbError& e) {
            EXPECT_EQ(e.message(), "stopped late");
        }
        // A cancelled computation must also give back what it reserved for its rows.
        EXPECT_EQ(pool_.used_bytes(), 0u);
    }
}

TEST_F(WindowExecTest, RefusesBatchesOfAnotherColumnType) {
    const RecordBatch texts = sc_batch({sc_def("x", DataType::VarChar)}, {sc_texts({"a"})});
    // The outcome depends on which type comes first, since the first batch fixes the type of the
    // joined column: INT64 followed by text fails with one message, text followed by INT64 with
    // another.
    const DbError e = run_error({wt_func({WindowFuncKind::RowNumber{}}, {}, {})}, {op_ints(2), texts});
    EXPECT_EQ(e.kind(), ErrorKind::Internal);
    EXPECT_EQ(e.message(), "cannot append VARCHAR to a different column type");
    const DbError f = run_error({wt_func({WindowFuncKind::RowNumber{}}, {}, {})}, {texts, op_ints(2)});
    EXPECT_EQ(f.message(), "cannot extend VARCHAR with INT64");
    // Two columns followed by a batch with one: the column count is checked as well as the types.
    const RecordBatch pair = sc_batch(sc_int64_columns({"x", "y"}), {sc_int64s({1}), sc_int64s({2})});
    const DbError g = run_error({wt_func({WindowFuncKind::RowNumber{}}, {}, {})}, {pair, op_ints(2)});
    EXPECT_EQ(g.kind(), ErrorKind::Internal);
    EXPECT_TRUE(g.message().starts_with("column length mismatch")) << g.message();
}

// ---- the memory budget

// (x INT64, g INT64) in two batches under SUM(x) OVER () (no keys), then ROW_NUMBER() OVER (PARTITION BY g
// ORDER BY x): the reservation grows at every step, so a local limit one byte below a step's figure is
// refused at that step, with that figure.
class WindowBudgetTest : public ::testing::Test {
  protected:
    // Builds fresh batches on every call, so each run can consume its own and the sizes can still
    // be measured on another copy.
    static std::vector<RecordBatch> input() {
        return {
            sc_batch(sc_int64_columns({"x", "g"}), {sc_int64s({3, 1, std::nullopt}), sc_int64s({1, 2, 1})}),
            sc_batch(sc_int64_columns({"x", "g"}), {sc_int64s({4, 2}), sc_int64s({2, 2})})};
    }
    // Adds up the arrays' own sizes, the same measure the expected reservations are built from.
    static std::uint64_t bytes_of(const RecordBatch& b) {
        std::uint64_t n = 0;
        for (const ColumnArray& c : b.columns()) n += c.memory_size();
        return n;
    }
    // The window over `input()` on `pool`; `peak` gets the largest reservation.
    static RecordBatch run(common::QueryMemoryPool& pool, std::uint64_t local_limit,
                           std::uint64_t* peak = nullptr) {
        // The profile is used to observe the reservation: the handle records the peak of the
        // operator that runs while it is current.
        common::QueryProfile profile;
        const common::OperatorProfileHandle window = profile.register_operator(0, "Window", 0);
        // Declared outside the block so that the result outlives the operator and its profile
        // scope.
        std::optional<RecordBatch> out;
        {
            // The scope has to be open while the operator runs and is closed before the peak is
            // read below.
            const common::profile::CurrentScope current(window);
            std::vector<RecordBatch> in = input();
            const types::Schema schema = in.front().schema();
            WindowExec w({wt_func(wt_agg(AggFunc::Sum, sc_col(0)), {}, {}),
                          wt_func({WindowFuncKind::RowNumber{}}, {sc_col(1)}, wt_by(0))},
                         schema, std::make_unique<ScriptedChild>(std::move(in)), local_limit, pool);
            out = w.next_batch();
            EXPECT_EQ(pool.used_bytes(), 0u);  // released by the call, not by the operator's end
        }
        if (peak) *peak = window.snapshot().peak_memory;
        return std::move(*out);
    }
    // The full text of a refusal. `n` is the total the operator asked for, not what it held
    // before.
    static std::string refusal(std::uint64_t n, std::uint64_t limit) {
        return fmt::format("Window exceeded the query memory budget ({} bytes, local limit {} bytes)", n,
                           limit);
    }
};

TEST_F(WindowBudgetTest, ReservesByTheRuleAtEveryStep) {
    common::QueryMemoryPool unlimited(kNoLimit);
    std::uint64_t peak = 0;
    const RecordBatch out = run(unlimited, kNoLimit, &peak);
    // 3 + 1 + 4 + 2 = 10 on every row, with the NULL skipped.
    EXPECT_EQ(sc_ints_of(out, 2), (Ints{10, 10, 10, 10, 10}));
    // Partition 1 holds 3 and NULL; NULL comes first, so row 2 gets 1 and row 0 gets 2. Partition
    // 2 holds 1, 4 and 2, numbered 1, 3, 2.
    EXPECT_EQ(sc_ints_of(out, 3), (Ints{2, 1, 1, 3, 2}));

    // The sizes of batches built the same way are the sizes of the batches the child hands out.
    const std::vector<RecordBatch> in = input();
    const std::uint64_t b1 = bytes_of(in[0]);
    const std::uint64_t bytes = b1 + bytes_of(in[1]);
    const std::uint64_t n = 5;
    // The finished SUM column stays reserved while ROW_NUMBER is computed, so its size enters the
    // last step.
    const std::uint64_t out1 = out.columns()[2].memory_size();
    // The figures rise from step to step, which the loop below depends on. With five rows the
    // fourth is 4 * bytes + 1120, and the last is 6 * bytes + 5 * 288 + out1, that is 6 * bytes +
    // 1440 + out1.
    const std::uint64_t steps[] = {
        b1,                                           // after the first batch
        bytes,                                        // after the second
        2 * bytes,                                    // after the input
        bytes * (0 + 4) + n * 224,                    // before SUM: no keys
        bytes * (2 + 4) + n * (32 * 2 + 224) + out1,  // before ROW_NUMBER: two keys, SUM's column held
    };
    // The last step is the largest, so the recorded peak has to match it exactly.
    EXPECT_EQ(peak, steps[4]);
    for (const std::uint64_t step : steps) {
        SCOPED_TRACE(step);
        common::QueryMemoryPool pool(kNoLimit);
        try {
            // One byte less than this step needs. All earlier steps need less and pass, so the
            // refusal must name exactly this figure.
            run(pool, step - 1);
            ADD_FAILURE() << "no error";
        } catch (const DbError& e) {
            EXPECT_EQ(e.kind(), ErrorKind::ResourceBusy);
            EXPECT_EQ(e.message(), refusal(step, step - 1));
        }
        EXPECT_EQ(pool.used_bytes(), 0u);
    }
    common::QueryMemoryPool pool(kNoLimit);
    // A limit equal to the peak is enough: the bound itself is still allowed.
    EXPECT_EQ(sc_ints_of(run(pool, steps[4]), 3), (Ints{2, 1, 1, 3, 2}));
}

// The pool is shared: what another operator holds counts against the window, and stays after it fails.
TEST_F(WindowBudgetTest, FailsWhenThePoolIsShortAndGivesItsShareBack) {
    common::QueryMemoryPool unlimited(kNoLimit);
    std::uint64_t peak = 0;
    // This run is only there to learn how many bytes the window needs at its peak.
    run(unlimited, kNoLimit, &peak);

    common::QueryMemoryPool pool(peak);
    common::MemoryReservation other("Sort", kNoLimit, pool);
    // Takes one byte of a pool that is exactly as large as the window's peak, so the window falls
    // short by that byte at its last step.
    other.try_resize(1);
    try {
        run(pool, kNoLimit);
        ADD_FAILURE() << "no error";
    } catch (const DbError& e) {
        EXPECT_EQ(e.kind(), ErrorKind::ResourceBusy);
        // The message gives the requested peak and the unlimited local limit, although it was the
        // pool that refused.
        EXPECT_EQ(e.message(), refusal(peak, kNoLimit));
    }
    // The byte left is the one held by `other`; the window's share has gone back.
    EXPECT_EQ(pool.used_bytes(), 1u);

    // A refused call ends the stream too.
    std::size_t pulls = 0;
    // A local limit of one byte refuses the first batch already, hence a single pull.
    WindowExec w({wt_func({WindowFuncKind::RowNumber{}}, {}, {})}, input().front().schema(),
                 std::make_unique<ScriptedChild>(input(), std::nullopt, &pulls), 1, pool);
    EXPECT_THROW(w.next_batch(), DbError);
    EXPECT_EQ(pulls, 1u);
    EXPECT_FALSE(w.next_batch());
    EXPECT_EQ(pulls, 1u);
    EXPECT_EQ(pool.used_bytes(), 1u);
    other.release();
    // With the other byte released the same pool is just large enough, which shows that the failed
    // runs left nothing behind.
    run(pool, kNoLimit);
    EXPECT_EQ(pool.used_bytes(), 0u);
}

// `query_memory_limit_mb` 0 is no limit: the builder's `limit_for` gives the largest value, not one byte.
TEST_F(WindowBudgetTest, RunsWithoutAQueryMemoryLimit) {
    // Used for both the pool and the local limit, as either one read as a real bound of zero would
    // refuse the first batch.
    common::QueryMemoryPool pool(common::QueryMemoryPool::limit_for(0));
    const RecordBatch out = run(pool, common::QueryMemoryPool::limit_for(0));
    EXPECT_EQ(sc_ints_of(out, 2), (Ints{10, 10, 10, 10, 10}));
}

// ---- the cross-check against frames computed afresh

// One input row: partition g, order key k (INT64 or FLOAT64), arguments xi INT64 and xf FLOAT64.
struct XcRow {
    // NULL here means that the row belongs to the partition of NULL keys, not that it has no
    // partition.
    std::optional<std::int64_t> g;
    // Kept as a double for both key types; the small whole numbers used for INT64 keys are exact
    // in it.
    std::optional<double> k;
    std::optional<std::int64_t> xi;
    std::optional<double> xf;
};

struct XcSetup {
    // Empty means that the plan names no frame, so the reference has to apply the default as well.
    std::optional<WindowFrame> frame;
    bool ordered = true;
    bool desc = false;
    bool partitioned = false;
};

// The window's key order: NULL first, two NULLs equal; reversed under DESC.
int xc_compare(const std::optional<double>& a, const std::optional<double>& b, bool desc) {
    int c = 0;
    if (!a || !b) {
        // Only one side or neither has a value here. A present value is greater than NULL, and two
        // NULLs tie, which makes NULL keys peers.
        c = a ? 1 : b ? -1 : 0;
    } else {
        c = *a < *b ? -1 : *a > *b ? 1 : 0;
    }
    // The sign is turned after NULL has been placed, so DESC moves NULL to the end too.
    return desc ? -c : c;
}

// The input rows of every row's frame: the rows of its partition that lie at or after the start bound
// and at or before the end bound, each bound tested on its own against every row.
std::vector<std::vector<std::size_t>> xc_frames(const std::vector<XcRow>& rows, const XcSetup& s) {
    // Holds input positions in window order, so the frames found below can be reported as input
    // rows.
    std::vector<std::size_t> sorted(rows.size());
    for (std::size_t i = 0; i < rows.size(); ++i) sorted[i] = i;
    // Without partitioning every row gets the same empty key and all rows fall into one partition.
    // With it, rows whose `g` is NULL share one of their own.
    const auto part = [&](std::size_t i) {
        return s.partitioned && rows[i].g ? std::optional<double>(static_cast<double>(*rows[i].g))
                                          : std::nullopt;
    };
    std::stable_sort(sorted.begin(), sorted.end(), [&](std::size_t a, std::size_t b) {
        if (const int c = xc_compare(part(a), part(b), false); c != 0) return c < 0;
        // Without an order the rows of a partition compare as equal, and the stable sort leaves
        // them in input order.
        return s.ordered && xc_compare(rows[a].k, rows[b].k, s.desc) < 0;
    });
    // The default frame: up to the current row's peers when there is an order, otherwise the whole
    // partition.
    WindowFrame frame = s.frame.value_or(s.ordered ? wt_range(wt_up(), wt_cur()) : wt_rows(wt_up(), wt_uf()));

    std::vector<std::vector<std::size_t>> out(rows.size());
    // Each round handles one partition, the positions from `ps` up to but not including `pe`, and
    // then goes on at its end.
    for (std::size_t ps = 0; ps < sorted.size();) {
        std::size_t pe = ps;
        while (pe < sorted.size() && xc_compare(part(sorted[pe]), part(sorted[ps]), false) == 0) ++pe;
        for (std::size_t p = ps; p < pe; ++p) {
            const XcRow& cur = rows[sorted[p]];
            // The current row's offset within its partition; ROWS bounds are measured from it.
            const auto k = static_cast<std::int64_t>(p - ps);
            const bool numeric = s.ordered && cur.k.has_value();
            // For a bound of kind `b`: whether the row at partition offset j (value x) is inside it.
            const auto inside = [&](const FrameBound& b, bool is_start, std::int64_t j,
                                    const std::optional<double>& x) {
                // Negative when the tested row sorts before the current one, zero for a peer.
                // Without an order every row is a peer.
                const int vs_current = s.ordered ? xc_compare(x, cur.k, s.desc) : 0;
                // A start bound at the peers lets in everything from the first peer on, an end
                // bound everything up to the last peer. Both together leave the peer group.
                const bool peer_side = is_start ? vs_current >= 0 : vs_current <= 0;
                if (std::holds_alternative<FrameBound::UnboundedPreceding>(b.kind))
                    return !is_start ? false : true;
                // As a start this bound admits no row, and UNBOUNDED PRECEDING does the same as an
                // end, so such frames come out empty instead of needing a special case.
                if (std::holds_alternative<FrameBound::UnboundedFollowing>(b.kind)) return !is_start;
                if (std::holds_alternative<FrameBound::CurrentRow>(b.kind)) {
                    if (frame.frame_type == FrameType::Rows) return is_start ? j >= k : j <= k;
                    return peer_side;
                }
                const auto* pre = std::get_if<FrameBound::Preceding>(&b.kind);
                const std::int64_t n =
                    static_cast<std::int64_t>(pre ? pre->rows : std::get<FrameBound::Following>(b.kind).rows);
                if (frame.frame_type == FrameType::Rows) {
                    // The edge may lie outside the partition, for example -2 for the second row
                    // with 3 PRECEDING. That is harmless, because only offsets of real rows are
                    // tested against it.
                    const std::int64_t edge = pre ? k - n : k + n;
                    return is_start ? j >= edge : j <= edge;
                }
                // A NULL key has no distance to other keys, so an offset bound falls back to the
                // peers. The NULL rows then frame each other.
                if (!numeric) return peer_side;
                // The farthest key in reach. PRECEDING means smaller keys under ASC and larger
                // ones under DESC: for key 5 and 2 PRECEDING this is 3 under ASC and 7 under DESC.
                const double t = (pre != nullptr) != s.desc ? *cur.k - static_cast<double>(n)
                                                            : *cur.k + static_cast<double>(n);
                // NULL keys sort first under ASC, so they lie before any numeric start and are not
                // excluded by a numeric end.
                if (!s.desc) return is_start ? x.has_value() && *x >= t : !x.has_value() || *x <= t;
                // Under DESC NULL sorts last, so the two answers for NULL change places, and the
                // comparisons with the edge turn around.
                return is_start ? !x.has_value() || *x <= t : x.has_value() && *x >= t;
            };
            // Tests every row of the partition against both bounds. That is quadratic, but it
            // shares no sliding state with the operator, which is the point of the comparison.
            for (std::size_t q = ps; q < pe; ++q) {
                const std::int64_t j = static_cast<std::int64_t>(q - ps);
                const std::optional<double>& x = rows[sorted[q]].k;
                if (inside(frame.start, true, j, x) && inside(frame.end, false, j, x))
                    out[sorted[p]].push_back(sorted[q]);
            }
        }
        ps = pe;
    }
    return out;
}

// The aggregate of the frame's values, counted directly. `values` holds one entry per input row.
ScalarValue xc_aggregate(AggFunc func, bool distinct, bool star, bool is_int,
                         const std::vector<std::optional<double>>& values,
                         const std::vector<std::size_t>& frame) {
    // COUNT(*) counts the rows of the frame, including those whose argument is NULL.
    if (star) return ScalarValue::int64(static_cast<std::int64_t>(frame.size()));
    std::vector<double> v;
    for (const std::size_t r : frame) {
        if (values[r]) v.push_back(*values[r]);
    }
    if (distinct) {
        // A set is enough to drop duplicates because the generated values contain no NaN, which
        // would break its ordering.
        const std::set<double> once(v.begin(), v.end());
        v.assign(once.begin(), once.end());
    }
    // The type of SUM, MIN and MAX results, needed also for their NULLs. AVG is FLOAT64 for both
    // arguments.
    const DataType t = is_int ? DataType::Int64 : DataType::Float64;
    const auto typed = [&](double x) {
        return is_int ? ScalarValue::int64(static_cast<std::int64_t>(x)) : ScalarValue::float64(x);
    };
    double sum = 0;
    for (const double x : v) sum += x;  // small integers and quarters: exact in any order
    // When no value is left COUNT gives 0 and the others give NULL.
    switch (func) {
        case AggFunc::Count:
            return ScalarValue::int64(static_cast<std::int64_t>(v.size()));
        case AggFunc::Sum:
            return v.empty() ? ScalarValue::null(t) : typed(sum);
        case AggFunc::Avg:
            return v.empty() ? ScalarValue::null(DataType::Float64)
                             : ScalarValue::float64(sum / static_cast<double>(v.size()));
        case AggFunc::Min:
            return v.empty() ? ScalarValue::null(t) : typed(*std::min_element(v.begin(), v.end()));
        case AggFunc::Max:
            return v.empty() ? ScalarValue::null(t) : typed(*std::max_element(v.begin(), v.end()));
    }
    return ScalarValue::null(t);
}

std::string xc_bound_text(const FrameBound& b) {
    // Picks the text by the type held in the bound's variant; the last branch is reached by
    // UNBOUNDED FOLLOWING alone.
    return std::visit(
        []<class B>(const B& x) -> std::string {
            if constexpr (std::is_same_v<B, FrameBound::UnboundedPreceding>)
                return "UNBOUNDED PRECEDING";
            else if constexpr (std::is_same_v<B, FrameBound::Preceding>)
                return fmt::format("{} PRECEDING", x.rows);
            else if constexpr (std::is_same_v<B, FrameBound::CurrentRow>)
                return "CURRENT ROW";
            else if constexpr (std::is_same_v<B, FrameBound::Following>)
                return fmt::format("{} FOLLOWING", x.rows);
            else
                return "UNBOUNDED FOLLOWING";
        },
        b.kind);
}

// Writes the setup in SQL form for the failure message, so a failing case can be read as a query.
std::string xc_setup_text(const XcSetup& s) {
    std::string out = s.partitioned ? "PARTITION BY g " : "";
    if (s.ordered) out += s.desc ? "ORDER BY k DESC " : "ORDER BY k ";
    if (!s.frame) return out + "(default frame)";
    return out + (s.frame->frame_type == FrameType::Rows ? "ROWS " : "RANGE ") +
           xc_bound_text(s.frame->start) + " .. " + xc_bound_text(s.frame->end);
}

// Every frame kind with offsets 0 to 3, ROWS and RANGE, ASC and DESC, with and without partitions and
// keys, over NULL and duplicate keys; every aggregate, plain and DISTINCT, over an INT64 and a FLOAT64
// argument, each read as a plain column (the typed road) and as two expressions (the road over values).
TEST_F(WindowExecTest, MatchesFramesComputedAfreshForEveryRow) {
    // Three bounds without an offset, and two more for each offset from 0 to 3, make 11.
    std::vector<FrameBound> bounds = {wt_up(), wt_cur(), wt_uf()};
    for (std::uint64_t n = 0; n <= 3; ++n) {
        bounds.push_back(wt_pre(n));
        bounds.push_back(wt_fol(n));
    }
    // Starts with no frame at all, for the default. With two frame types and 11 * 11 pairs of
    // bounds there are 243 entries, including pairs that can hold no row.
    std::vector<std::optional<WindowFrame>> frames = {std::nullopt};
    for (const FrameType type : {FrameType::Rows, FrameType::Range}) {
        for (const FrameBound& start : bounds) {
            for (const FrameBound& end : bounds) frames.push_back(WindowFrame{type, start, end});
        }
    }
    std::vector<XcSetup> setups;
    // Five setups per frame make 1215 in total.
    for (const auto& frame : frames) {
        setups.push_back({frame, true, false, true});
        setups.push_back({frame, true, true, false});
        setups.push_back({frame, true, false, false});
        setups.push_back({frame, true, true, true});
        // Without an order, partitioning alternates from frame to frame instead of doubling the
        // setups: the size before this entry is 4 for the first frame, 9 for the second, and so
        // on.
        setups.push_back({frame, false, false, setups.size() % 2 == 0});
    }

    struct Func {
        std::string name;
        AggFunc func;
        bool distinct;
        bool star;
        bool is_int;
        // Empty for COUNT(*) alone.
        std::optional<PlanExpr> arg;
    };
    // COUNT(*) once, then two arguments in three forms, five aggregates and two DISTINCT settings:
    // 61 functions.
    std::vector<Func> funcs = {{"COUNT(*)", AggFunc::Count, false, true, true, std::nullopt}};
    const char* const names[] = {"COUNT", "SUM", "AVG", "MIN", "MAX"};
    for (const bool is_int : {true, false}) {
        // Positions of `xi` and `xf` in the input batch built further down.
        const std::uint64_t c = is_int ? 2 : 3;
        const std::string x = is_int ? "xi" : "xf";
        // Gives x where it is not NULL and, having no ELSE, NULL otherwise. The values equal the
        // column's, but they come out of an evaluated expression.
        const PlanExpr as_case =
            PlanExpr::Case{{}, {{PlanExpr::IsNotNull{planner::box_expr(sc_col(c))}, sc_col(c)}}, {}};
        const std::pair<std::string, PlanExpr> args[] = {
            {x, sc_col(c)},
            {x + " + 0", wt_plus0(sc_col(c))},
            {"CASE WHEN " + x + " IS NOT NULL THEN " + x + " END", as_case}};
        for (const auto& [text, arg] : args) {
            // The number is cast to the aggregate's enum value, so `names` must stand in the
            // enum's order. A change there would pair a name with the wrong function.
            for (int f = 0; f < 5; ++f) {
                for (const bool distinct : {false, true}) {
                    funcs.push_back({fmt::format("{}({}{})", names[f], distinct ? "DISTINCT " : "", text),
                                     static_cast<AggFunc>(f), distinct, false, is_int, arg});
                }
            }
        }
    }

    // A fixed seed, so a failure can be reproduced.
    std::mt19937 rng(20240611);
    // Both ends are included.
    const auto pick = [&](int lo, int hi) { return std::uniform_int_distribution<int>(lo, hi)(rng); };
    int failures = 0;
    // Stops after ten reported failures, since one fault would otherwise repeat across many
    // setups.
    for (std::size_t i = 0; i < setups.size() && failures < 10; ++i) {
        const XcSetup& s = setups[i];
        // The key's type and form follow i modulo 4. Each frame has five setups, so from one frame
        // to the next the same kind of setup meets the next of the four combinations.
        const bool float_key = i % 2 == 1;
        const bool key_expr = i % 4 >= 2;
        // Few rows and narrow value ranges make duplicate keys, peers and frames cut off at an
        // edge common.
        std::vector<XcRow> rows(static_cast<std::size_t>(pick(1, 18)));
        for (XcRow& r : rows) {
            // About one in six partition and order keys is NULL, and about one in five arguments
            // below.
            if (pick(0, 5) > 0) r.g = pick(0, 2);
            // FLOAT64 keys are halves from -2 to 4, so some lie between the whole offsets of a
            // RANGE frame. INT64 keys are whole numbers from -2 to 6.
            if (pick(0, 5) > 0) r.k = float_key ? pick(-4, 8) * 0.5 : pick(-2, 6);
            if (pick(0, 4) > 0) r.xi = pick(-9, 9);
            // Quarters are exact in binary, so the sums here and in the operator can be compared
            // with plain equality.
            if (pick(0, 4) > 0) r.xf = pick(-16, 16) * 0.25;
        }
        Ints g, ki, xi;
        Floats kf, xf;
        for (const XcRow& r : rows) {
            g.push_back(r.g);
            // Used as the key column only when the key is INT64, and then every value is whole and
            // the cast loses nothing.
            ki.push_back(r.k ? std::optional<std::int64_t>(static_cast<std::int64_t>(*r.k)) : std::nullopt);
            kf.push_back(r.k);
            xi.push_back(r.xi);
            xf.push_back(r.xf);
        }
        const RecordBatch in = sc_batch(
            {sc_def("g", DataType::Int64), sc_def("k", float_key ? DataType::Float64 : DataType::Int64),
             sc_def("xi", DataType::Int64), sc_def("xf", DataType::Float64)},
            {sc_int64s(g), float_key ? sc_float64s(kf) : sc_int64s(ki), sc_int64s(xi), sc_float64s(xf)});
        std::vector<WindowFuncPlan> plans;
        for (const Func& f : funcs) {
            std::vector<PlanExpr> partition;
            if (s.partitioned) partition.push_back(sc_col(0));
            std::vector<SortKey> order;
            // The expression form leads to the same order but makes the operator evaluate the key
            // first.
            if (s.ordered) order.push_back(SortKey{key_expr ? wt_plus0(sc_col(1)) : sc_col(1), s.desc});
            plans.push_back(
                wt_func(wt_agg(f.func, f.arg, f.distinct), std::move(partition), std::move(order), s.frame));
        }
        // Every third setup with more than one row is split in two. Both halves then have rows,
        // and the results must not depend on the border.
        std::vector<RecordBatch> batches = {in};
        if (rows.size() > 1 && i % 3 == 0)
            batches = {in.slice(0, rows.size() / 2), in.slice(rows.size() / 2, rows.size())};
        // All 61 functions share one operator and one input, so a function that disturbed the
        // state of the next would show up as well.
        const RecordBatch out = run(std::move(plans), std::move(batches));

        // Computed once per setup, as the frames depend on the keys and not on the aggregate.
        const std::vector<std::vector<std::size_t>> frame_rows = xc_frames(rows, s);
        // The arguments as doubles, one list per column, since the reference counts in doubles and
        // converts back at the end. The small integers pass through unchanged.
        std::vector<std::optional<double>> ints, floats;
        for (const XcRow& r : rows) {
            ints.push_back(r.xi ? std::optional<double>(static_cast<double>(*r.xi)) : std::nullopt);
            floats.push_back(r.xf);
        }
        for (std::size_t f = 0; f < funcs.size() && failures < 10; ++f) {
            const Func& fn = funcs[f];
            for (std::size_t r = 0; r < rows.size(); ++r) {
                const ScalarValue want = xc_aggregate(fn.func, fn.distinct, fn.star, fn.is_int,
                                                      fn.is_int ? ints : floats, frame_rows[r]);
                // The four input columns come first, so function f stands at 4 + f.
                const ScalarValue got = out.columns()[4 + f].scalar(r);
                if (got == want) continue;
                // Put together only after a mismatch. The whole input goes into the message, which
                // is enough to work the case out by hand.
                std::string input;
                for (const XcRow& x : rows) {
                    input += fmt::format(" ({}, {}, {}, {})", x.g ? std::to_string(*x.g) : "NULL",
                                         x.k ? fmt::format("{}", *x.k) : "NULL",
                                         x.xi ? std::to_string(*x.xi) : "NULL",
                                         x.xf ? fmt::format("{}", *x.xf) : "NULL");
                }
                ADD_FAILURE() << fn.name << " OVER (" << xc_setup_text(s) << "), key "
                              << (float_key ? "FLOAT64" : "INT64") << (key_expr ? " k + 0" : " k") << ", row "
                              << r << ": got " << types::value_order::display_text(got) << ", want "
                              << types::value_order::display_text(want)
                              << "\n  rows (g, k, xi, xf):" << input;
                ++failures;
                // One report per function is enough; the remaining rows would most likely repeat
                // it.
                break;
            }
        }
    }
}
}  // namespace
}  // namespace korvel::sql::execution::operators
