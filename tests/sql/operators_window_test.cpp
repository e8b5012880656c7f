// The window operator: rankings, neighbours and framed aggregates over one joined input batch.

#include <gtest/gtest.h>

#include "common/query_memory.h"
#include "operators_test_util.h"
#include "sql/execution/operators/window.h"

namespace korvel::sql::execution::operators {
namespace {

using namespace testing;
using planner::FrameBound;
using planner::WindowFrame;
using planner::WindowFuncKind;
using planner::WindowFuncPlan;

WindowFuncPlan wt_func(WindowFuncKind kind, std::vector<PlanExpr> partition, std::vector<planner::SortKey> order,
                       std::optional<WindowFrame> frame = std::nullopt) {
    WindowFuncPlan f;
    f.kind = std::move(kind);
    f.partition_by = std::move(partition);
    f.order_by = std::move(order);
    f.frame = std::move(frame);
    f.output_name = "w";
    return f;
}

WindowFuncKind wt_agg(planner::AggFunc func, std::optional<PlanExpr> arg, bool distinct = false) {
    WindowFuncKind::Aggregate a;
    a.func = func;
    if (arg) a.arg = planner::box_expr(std::move(*arg));
    a.distinct = distinct;
    return {a};
}

class WindowExecTest : public ::testing::Test {
  protected:
    RecordBatch run(std::vector<WindowFuncPlan> funcs, std::vector<RecordBatch> input) {
        const types::Schema schema = input.front().schema();
        WindowExec w(std::move(funcs), schema, op_preloaded(std::move(input)), ~std::uint64_t{0}, pool_);
        std::optional<RecordBatch> out = w.next_batch();
        EXPECT_TRUE(out.has_value());
        EXPECT_FALSE(w.next_batch().has_value());
        return std::move(*out);
    }
    common::QueryMemoryPool pool_{~std::uint64_t{0}};
};

TEST_F(WindowExecTest, RunningSumGivesPeersOneTotal) {
    const RecordBatch in = sc_batch({sc_def("x", DataType::Int64)}, {sc_int64s({2, 1, 3, 2})});
    const RecordBatch out = run({wt_func(wt_agg(planner::AggFunc::Sum, sc_col(0)), {}, {planner::SortKey{sc_col(0), false}})}, {in});
    EXPECT_EQ(sc_ints_of(out, 1), (Keys{5, 1, 8, 5}));
}

TEST_F(WindowExecTest, RowNumberFollowsInputOrderWithoutKeys) {
    const RecordBatch out = run({wt_func({WindowFuncKind::RowNumber{}}, {}, {})}, {op_ints(3), op_ints(2)});
    EXPECT_EQ(sc_ints_of(out, 1), (Keys{1, 2, 3, 4, 5}));
}

}  // namespace
}  // namespace korvel::sql::execution::operators
