// The folded aggregate: a metadata answer handed out once, the ordinary pipeline when the fold declines
// (the same batches as a hash aggregate over a plain scan), the fallback's limits read at the first call,
// cancellation before any work in every state, and a failed fold left to be tried again.

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/error.h"
#include "base/scope_exit.h"
#include "common/config/engine_settings.h"
#include "common/query_cancel.h"
#include "common/query_memory.h"
#include "scan_executor_test_util.h"
#include "sql/execution/operators/aggregate/aggregate_exec.h"
#include "sql/execution/operators/folded_aggregate.h"
#include "sql/execution/operators/scan.h"
#include "storage/storage_context_util.h"

namespace korvel::sql::execution::operators {
namespace {

using namespace scan::testing;
namespace config = common::config;
namespace query_cancel = common::query_cancel;
using aggregate::AggregateExec;
using planner::AggFunc;
using planner::AggregateExpr;
using scan::ScanSpec;

AggregateExpr fa_call(AggFunc f, std::optional<std::uint64_t> column, bool distinct = false) {
    PlanExpr arg = column ? sc_col(*column) : PlanExpr(PlanExpr::Wildcard{});
    return AggregateExpr{f, planner::box_expr(std::move(arg)), distinct};
}

// GROUP BY `groups` with `calls` over (k, v).
struct FaShape {
    std::vector<PlanExpr> groups;
    std::vector<AggregateExpr> calls;
};

using FaRows = std::vector<std::vector<ScalarValue>>;

FaRows fa_rows(const RecordBatch& b) {
    FaRows rows;
    for (std::size_t r = 0; r < b.num_rows(); ++r) {
        std::vector<ScalarValue> row;
        for (const ColumnArray& c : b.columns()) row.push_back(c.scalar(r));
        rows.push_back(std::move(row));
    }
    return rows;
}

// The fold answers groups in its own order; the hash aggregate in first-seen order.
FaRows fa_sorted_rows(const std::vector<RecordBatch>& batches) {
    FaRows rows;
    for (const RecordBatch& b : batches) {
        FaRows part = fa_rows(b);
        rows.insert(rows.end(), part.begin(), part.end());
    }
    std::sort(rows.begin(), rows.end(), [](const auto& a, const auto& b) {
        return std::lexicographical_compare(
            a.begin(), a.end(), b.begin(), b.end(),
            [](const ScalarValue& x, const ScalarValue& y) { return x.debug() < y.debug(); });
    });
    return rows;
}

class FoldedAggregateTest : public ScanExecutorTest {
  protected:
    scan::ScanStorage storage() const { return scan::ScanStorage{data_, manager_, memtables_, hot_}; }
    storage::spill::SpillPlace place() const { return {spill_ctx_, data_ / "spill"}; }

    FoldedAggregateExec folded(const FaShape& s, std::optional<ScanSpec> table_spec = std::nullopt) const {
        return FoldedAggregateExec(table_spec.value_or(spec()), storage(), meta_, "db", s.groups, s.calls,
                                   types::Schema{cols_}, place());
    }
    // The ordinary pipeline built by hand, with the limits in force now.
    std::vector<RecordBatch> reference(const FaShape& s,
                                       std::optional<ScanSpec> table_spec = std::nullopt) const {
        const config::ExecutionLimits now = config::buffer_settings();
        aggregate::AggregateLimits limits;
        limits.max_groups = now.max_aggregate_groups;
        limits.memory_limit = common::QueryMemoryPool::limit_for(now.query_memory_limit_mb);
        limits.spill_batch_rows = now.spill_batch_rows;
        limits.max_parallel_row_groups = now.max_parallel_row_groups;
        AggregateExec op(s.groups, s.calls, types::Schema{cols_},
                         std::make_unique<ScanExec>(
                             ScanExec::create(table_spec.value_or(spec()), storage(), cols_, meta_, "db")),
                         limits, place());
        std::vector<RecordBatch> out;
        while (std::optional<RecordBatch> b = op.next_batch()) out.push_back(std::move(*b));
        return out;
    }
    // Sealed rows and rows still in a memtable: k = 1, 1, 2, 3 and 2, 4.
    void two_sources() {
        segment(1, {1, 1, 2, 3});
        memtable({2, 4});
    }

    storage::segment::StorageContextPtr spill_ctx_ = storage::segment::make_test_context();
};

FaShape fa_count_star() {
    return {{}, {fa_call(AggFunc::Count, std::nullopt)}};
}

// Installs `max_parallel_row_groups` for the rest of the test; false when settings were installed earlier
// in this process (they are installed once).
bool fa_install_threads(std::uint64_t threads) {
    config::ExecutionLimits limits = config::buffer_settings();
    limits.max_parallel_row_groups = threads;
    config::install_buffer_settings(limits);
    return config::buffer_settings().max_parallel_row_groups == threads;
}

TEST_F(FoldedAggregateTest, AFoldedAnswerIsOneBatchThenEndOfStreamForGood) {
    // Under a condition the fold answers a grouped query that decodes row groups too.
    if (!fa_install_threads(1)) GTEST_SKIP() << "the buffer settings were installed earlier in this process";
    two_sources();
    ScanSpec k_from_zero = spec();
    k_from_zero.ranges.push_back(scan::ColumnComparison{ScalarValue::int64(0), 0, scan::ComparisonOp::Gte});
    struct Case {
        const char* name;
        FaShape shape;
        ScanSpec table_spec;
    };
    const Case cases[] = {
        {"COUNT(*)", fa_count_star(), spec()},
        {"GROUP BY k with COUNT, SUM, MIN and MAX where k >= 0",
         {{sc_col(0)},
          {fa_call(AggFunc::Count, std::nullopt), fa_call(AggFunc::Sum, 1), fa_call(AggFunc::Min, 1),
           fa_call(AggFunc::Max, 1)}},
         k_from_zero},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        FoldedAggregateExec op = folded(c.shape, c.table_spec);
        EXPECT_FALSE(op.resolved());
        std::optional<RecordBatch> answer = op.next_batch();
        ASSERT_TRUE(answer);
        EXPECT_FALSE(op.delegated());
        EXPECT_FALSE(op.next_batch());
        EXPECT_FALSE(op.next_batch());
        const std::vector<RecordBatch> want = reference(c.shape, c.table_spec);
        ASSERT_FALSE(want.empty());
        EXPECT_EQ(answer->schema().columns, want.front().schema().columns);
        EXPECT_EQ(fa_sorted_rows({*answer}), fa_sorted_rows(want));
    }
}

// At one thread and at several: at several the hash aggregate groups inside the scan's tasks.
class FoldedAggregateThreadsTest : public FoldedAggregateTest, public ::testing::WithParamInterface<std::uint64_t> {};

TEST_P(FoldedAggregateThreadsTest, AGroupedFoldThatWouldDecodeRowGroupsLeavesThemToTheHashAggregate) {
    if (!fa_install_threads(GetParam())) GTEST_SKIP() << "the buffer settings were installed earlier in this process";
    two_sources();
    const FaShape per_key{{sc_col(0)},
                          {fa_call(AggFunc::Count, std::nullopt), fa_call(AggFunc::Sum, 1), fa_call(AggFunc::Min, 1),
                           fa_call(AggFunc::Max, 1)}};
    struct Case {
        const char* name;
        FaShape shape;
        bool delegated;
    };
    const Case cases[] = {{"COUNT(*)", fa_count_star(), false}, {"GROUP BY k", per_key, true}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        FoldedAggregateExec op = folded(c.shape);
        std::vector<RecordBatch> got;
        while (std::optional<RecordBatch> b = op.next_batch()) got.push_back(std::move(*b));
        EXPECT_EQ(op.delegated(), c.delegated);
        EXPECT_EQ(fa_sorted_rows(got), fa_sorted_rows(reference(c.shape)));
    }
}

INSTANTIATE_TEST_SUITE_P(Threads, FoldedAggregateThreadsTest, ::testing::Values(std::uint64_t{1}, std::uint64_t{8}));

TEST_F(FoldedAggregateTest, WhatTheFoldDeclinesGivesTheBatchesOfTheHashAggregateOverAPlainScan) {
    two_sources();
    // k = 2 on a table clustered by k: the fold leaves a point lookup on the cluster key to the scan.
    ScanSpec clustered_point = spec();
    clustered_point.cluster_key = std::vector<std::string>{"k"};
    clustered_point.equalities.push_back(scan::ColumnEquality{0, ScalarValue::int64(2)});
    struct Case {
        const char* name;
        FaShape shape;
        ScanSpec table_spec;
    };
    const Case cases[] = {
        {"COUNT(DISTINCT k)", {{}, {fa_call(AggFunc::Count, 0, true)}}, spec()},
        {"GROUP BY k with COUNT(DISTINCT v)", {{sc_col(0)}, {fa_call(AggFunc::Count, 1, true)}}, spec()},
        {"SUM(v) at one cluster key", {{}, {fa_call(AggFunc::Sum, 1)}}, clustered_point},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        FoldedAggregateExec op = folded(c.shape, c.table_spec);
        std::vector<RecordBatch> got;
        while (std::optional<RecordBatch> b = op.next_batch()) {
            EXPECT_TRUE(op.delegated());
            got.push_back(std::move(*b));
        }
        EXPECT_TRUE(op.delegated());
        const std::vector<RecordBatch> want = reference(c.shape, c.table_spec);
        ASSERT_EQ(got.size(), want.size());
        for (std::size_t i = 0; i < got.size(); ++i) {
            EXPECT_EQ(got[i].schema().columns, want[i].schema().columns);
            EXPECT_EQ(fa_rows(got[i]), fa_rows(want[i]));
        }
    }
}

// A table with a TTL is never folded: metadata cannot tell the expired rows.
TEST_F(FoldedAggregateTest, ATtlTableGoesThroughTheScan) {
    segment(1, {1, 2, 3});
    meta_.ttl = storage::catalog::schema::TtlInfo{"v", std::int64_t{1} << 40, 1};
    FoldedAggregateExec op = folded(fa_count_star());
    std::optional<RecordBatch> b = op.next_batch();
    ASSERT_TRUE(b);
    EXPECT_TRUE(op.delegated());
    EXPECT_EQ(fa_rows(*b), fa_rows(reference(fa_count_star()).front()));
}

TEST_F(FoldedAggregateTest, ACancelledQueryFailsEveryCallBeforeAnyWork) {
    two_sources();
    const FaShape declined{{sc_col(0)}, {fa_call(AggFunc::Count, 1, true)}};
    const std::shared_ptr<query_cancel::CancelToken> token = query_cancel::CancelToken::create(0);
    token->cancel_disconnected();
    const auto expect_cancelled = [&](FoldedAggregateExec& op) {
        query_cancel::ScopedCurrent current(token);
        try {
            (void)op.next_batch();
            ADD_FAILURE() << "not cancelled";
        } catch (const DbError& e) {
            EXPECT_EQ(e.kind(), ErrorKind::Sql);
            EXPECT_EQ(e.message(), "query cancelled because the client disconnected");
        }
    };

    // Unresolved: nothing is decided, so the answer still comes whole afterwards.
    FoldedAggregateExec answered = folded(fa_count_star());
    expect_cancelled(answered);
    EXPECT_FALSE(answered.resolved());
    FoldedAggregateExec declined_op = folded(declined);
    expect_cancelled(declined_op);
    EXPECT_FALSE(declined_op.resolved());

    // Ready, its batch handed out: still cancelled first, then end of stream.
    ASSERT_TRUE(answered.next_batch());
    expect_cancelled(answered);
    EXPECT_FALSE(answered.next_batch());

    // Delegated: the call fails before it reaches the aggregate.
    ASSERT_TRUE(declined_op.next_batch());
    ASSERT_TRUE(declined_op.delegated());
    expect_cancelled(declined_op);
    EXPECT_FALSE(declined_op.next_batch());
}

// The settings cell is set once per process; the test needs it still empty.
TEST_F(FoldedAggregateTest, TheFallbackTakesTheGroupLimitInForceAtTheFirstCall) {
    segment(1, key_range(1, 5));
    const FaShape per_key{{sc_col(0)}, {fa_call(AggFunc::Count, 1, true)}};
    FoldedAggregateExec op = folded(per_key);

    const config::ExecutionLimits before = config::buffer_settings();
    config::ExecutionLimits small = before;
    small.max_aggregate_groups = 3;
    config::install_buffer_settings(small);
    ScopeExit restore([&] { config::install_buffer_settings(before); });
    if (config::buffer_settings().max_aggregate_groups != 3) {
        GTEST_SKIP() << "the buffer settings were installed earlier in this process";
    }
    try {
        (void)op.next_batch();
        ADD_FAILURE() << "the limit at construction was used";
    } catch (const DbError& e) {
        EXPECT_EQ(e.kind(), ErrorKind::Sql);
        EXPECT_EQ(e.message(),
                  "aggregate group count exceeds limit 3; consider refining GROUP BY to reduce cardinality");
    }
    EXPECT_TRUE(op.delegated());
}

// A fold that fails (here: the table's directory is a file, which cannot be listed) decides nothing, and
// the next call runs it again.
TEST_F(FoldedAggregateTest, AFailedFoldStaysUnresolvedAndIsTriedAgain) {
    fs::remove_all(table_dir());
    std::ofstream(table_dir()) << "not a directory";
    memtable({1, 2});
    FoldedAggregateExec op = folded(fa_count_star());
    EXPECT_THROW((void)op.next_batch(), DbError);
    EXPECT_FALSE(op.resolved());

    fs::remove(table_dir());
    std::optional<RecordBatch> b = op.next_batch();
    ASSERT_TRUE(b);
    EXPECT_FALSE(op.delegated());
    EXPECT_EQ(keys_of({*b}), (Keys{2}));
    EXPECT_FALSE(op.next_batch());
}

}  // namespace
}  // namespace korvel::sql::execution::operators
