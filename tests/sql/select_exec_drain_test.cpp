/*
 * Drains small operator trees into a DrainedRows and checks which columns and batches come out,
 * what happens when a pull fails or the query is cancelled, and how large a result may grow. The
 * trees are preloaded, scripted or defined on the spot, so a test decides exactly what each pull
 * yields. The size tests come in two halves: one computes the limit from given settings, the other
 * installs settings and drains against them.
 */
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <optional>
#include <vector>

#include "base/error.h"
#include "common/config/engine_settings.h"
#include "common/query_cancel.h"
#include "operators_test_util.h"
#include "sql/execution/query/select_exec/select_exec.h"
#include "sql/execution/scan/batch_helpers.h"

namespace korvel::sql::execution::query::select_exec {
namespace {

using namespace operators::testing;
using operators::Operator;
namespace config = common::config;
namespace query_cancel = common::query_cancel;

// A batch without rows shows up as a 0 here, so comparing these counts also proves that empty
// batches are kept.
std::vector<std::size_t> dr_rows(const DrainedRows& d) {
    std::vector<std::size_t> out;
    for (const RecordBatch& b : d.batches) out.push_back(b.num_rows());
    return out;
}

TEST(DrainPipeline, CollectsEveryBatchUnderTheFirstBatchsColumns) {
    const DrainedRows d = drain_pipeline(op_preloaded({op_ints(3), op_ints(0), op_ints(2)}));
    EXPECT_EQ(dr_rows(d), (std::vector<std::size_t>{3, 0, 2}));
    EXPECT_EQ(d.columns, op_ints(0).schema().columns);

    // Later batches' columns are not compared with the first's.
    const RecordBatch other = sc_batch({sc_def("s", DataType::VarChar)}, {sc_texts({"a"})});
    // The first batch has no rows, yet its columns are the ones reported, although the only row
    // belongs to the batch under "s".
    const DrainedRows mixed = drain_pipeline(op_preloaded({op_ints(0), other}));
    EXPECT_EQ(mixed.columns, op_ints(0).schema().columns);
    EXPECT_EQ(dr_rows(mixed), (std::vector<std::size_t>{0, 1}));

    // With no batch at all there is no schema to take columns from, so both lists stay empty.
    const DrainedRows none = drain_pipeline(op_preloaded({}));
    EXPECT_TRUE(none.columns.empty());
    EXPECT_TRUE(none.batches.empty());
}

TEST(DrainPipeline, ACancelledQueryFailsBeforeTheFirstPull) {
    std::size_t pulls = 0;
    const std::shared_ptr<query_cancel::CancelToken> token = query_cancel::CancelToken::create(0);
    // drain_pipeline takes no token argument, so the token has to be made current here before the
    // call.
    query_cancel::ScopedCurrent current(token);
    token->cancel_disconnected();
    try {
        (void)drain_pipeline(
            std::make_unique<ScriptedChild>(std::vector<RecordBatch>{op_ints(1)}, std::nullopt, &pulls));
        FAIL() << "not cancelled";
    } catch (const DbError& e) {
        EXPECT_EQ(e.kind(), ErrorKind::Sql);
        EXPECT_EQ(e.message(), "query cancelled because the client disconnected");
    }
    // Zero pulls shows that the cancellation is noticed before the child is asked for anything.
    EXPECT_EQ(pulls, 0u);
}

// Destroying the tree is how its operators give back what they hold, on success and on error.
TEST(DrainPipeline, DestroysTheTreeOnTheErrorOfAnyPull) {
    struct Watched final : Operator {
        explicit Watched(bool* gone) : gone_(gone) {}
        ~Watched() override { *gone_ = true; }
        std::optional<RecordBatch> next_batch() override {
            // The first pull succeeds, so the error arrives when one batch has already been
            // collected.
            if (++pulls_ == 2) throw DbError::storage("read failed");
            return op_ints(1);
        }
        bool* gone_;
        int pulls_ = 0;
    };
    bool gone = false;
    try {
        (void)drain_pipeline(std::make_unique<Watched>(&gone));
        FAIL() << "no error";
    } catch (const DbError& e) {
        // Checked inside the handler: the tree must be gone by the time the error reaches the
        // caller.
        EXPECT_TRUE(gone);
        EXPECT_EQ(e.message(), "read failed");
    }
}

TEST(DrainPipeline, TheResultLimitIsTheSmallestOfItsThreeBounds) {
    struct Case {
        std::uint64_t memory_mb;
        std::uint64_t max_message;
        std::uint64_t want;
    };
    // 64 MB is 67108864 bytes and half of that is 33554432; a message size of 8 likewise gives 4.
    // 2^44 MB is 2^64 bytes, which no longer fits in 64 bits, and a wrapped product must not
    // shrink the limit to 0.
    const Case cases[] = {
        {4096, 67108864, 33554432}, {64, 1ull << 40, 33554432},     {1ull << 44, 1ull << 40, 2147483647},
        {1ull << 44, 8, 4},         {8192, 1ull << 33, 2147483647},  // 2^31 - 1, not 2^31
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.memory_mb);
        config::ExecutionLimits limits;
        limits.query_memory_limit_mb = c.memory_mb;
        limits.max_message_size = c.max_message;
        EXPECT_EQ(result_memory_limit(limits), c.want);
    }
}

// The limits are installed once per process: the small one lives in a child of its own, so that no later
// test of this process runs under it.
TEST(DrainPipeline, AResultPastTheLimitFailsAndOneAtItPasses) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // Half of the message size is two batches, so two pass and a third goes over. The exit code
    // carries the verdict out of the child, with the reason on stderr.
    EXPECT_EXIT(
        {
            const std::uint64_t one = scan::batch_memory_size(op_ints(100));
            config::ExecutionLimits small = config::buffer_settings();
            small.max_message_size = 2 * (2 * one);  // room for two batches exactly
            config::install_buffer_settings(small);
            int failed = 0;
            const DrainedRows two = drain_pipeline(op_preloaded({op_ints(100), op_ints(100)}));
            if (two.batches.size() != 2) {
                std::fprintf(stderr, "two batches gave %zu\n", two.batches.size());
                failed = 1;
            }
            try {
                (void)drain_pipeline(op_preloaded({op_ints(100), op_ints(100), op_ints(100)}));
                std::fprintf(stderr, "accepted\n");
                failed = 1;
            } catch (const DbError& e) {
                // Two batches of 100 integers are far less than a megabyte, so the message shows
                // the limit as 0 MB.
                if (e.kind() != ErrorKind::ResourceBusy ||
                    e.message() != "query result exceeded memory limit of 0 MB; add filters or LIMIT") {
                    std::fprintf(stderr, "%s\n", e.display().c_str());
                    failed = 1;
                }
            }
            std::_Exit(failed);
        },
        ::testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace korvel::sql::execution::query::select_exec
