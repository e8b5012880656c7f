// The cross join: left-major output, the right side's memory budget, and the pulls it makes.

#include "join_exec_test_util.h"

#include "common/query_cancel.h"

namespace korvel::sql::execution::testing {
namespace {

const std::vector<ColumnDef> kL{sc_def("l", DataType::Int64)};
const std::vector<ColumnDef> kR{sc_def("r", DataType::Int64)};

// Holds the n consecutive values starting at from, so n = 0 gives a batch that has its column but
// no rows, which is not the same input as a child with no batches.
RecordBatch jc_ints(const std::vector<ColumnDef>& defs, std::int64_t from, std::int64_t n) {
    std::vector<std::optional<std::int64_t>> v;
    for (std::int64_t i = from; i < from + n; ++i) v.push_back(i);
    return sc_batch(defs, {sc_int64s(v)});
}

using JoinCrossTest = JoinTest;

TEST_F(JoinCrossTest, PairsEveryLeftRowWithEveryRightRowLeftMajor) {
    // The right side arrives as 2, 0 and 3 rows, so the values 0 to 4 must run on across the batch
    // borders and the empty batch must not end the input.
    auto j = join(JoinType::Cross, sc_lit(ScalarValue::boolean(true)), kL, jt_child({jc_ints(kL, 0, 3)}), kR,
                  jt_child({jc_ints(kR, 0, 2), jc_ints(kR, 0, 0), jc_ints(kR, 2, 3)}));
    const std::vector<RecordBatch> out = drain(*j);
    // 3 * 5 pairs fit in one output batch although the right side came in three.
    ASSERT_EQ(sizes(out), std::vector<std::size_t>{15});
    std::vector<std::string> want;
    // The order is compared unsorted: the left row stays fixed while the right one runs through 0
    // to 4.
    for (int l = 0; l < 3; ++l) {
        for (int r = 0; r < 5; ++r) want.push_back(std::to_string(l) + "|" + std::to_string(r));
    }
    EXPECT_EQ(jt_rows(out), want);

    // Batches of 4096 never mix two left batches.
    auto big = join(JoinType::Cross, sc_lit(ScalarValue::boolean(true)), kL,
                    jt_child({jc_ints(kL, 0, 65), jc_ints(kL, 100, 1)}), kR, jt_child({jc_ints(kR, 0, 64)}));
    // The first left batch gives 65 * 64 = 4160 pairs, cut into 4096 and 64. The second gives 1 *
    // 64, which stays apart instead of filling up the batch of 64 before it.
    EXPECT_EQ(sizes(drain(*big)), (std::vector<std::size_t>{4096, 64, 64}));
}

TEST_F(JoinCrossTest, RightSideBeyondTheLimitFailsAndAnEmptySideEndsAtOnce) {
    const RecordBatch right = jc_ints(kR, 0, 10);
    const std::uint64_t bytes = right.columns()[0].memory_size();
    // The limit is inclusive: a right side of exactly this size passes, and one byte less refuses
    // it.
    for (const std::uint64_t limit : {bytes, bytes - 1}) {
        SCOPED_TRACE(limit);
        JoinSettings s;
        s.memory_limit = limit;
        auto j = join(JoinType::Cross, sc_lit(ScalarValue::boolean(true)), kL, jt_child({jc_ints(kL, 0, 1)}), kR,
                      jt_child({right}), s);
        if (limit == bytes) {
            EXPECT_EQ(sizes(drain(*j)), std::vector<std::size_t>{10});
            continue;
        }
        try {
            (void)j->next_batch();
            // Records a failure without throwing, so a join that returns normally cannot pass
            // unnoticed.
            ADD_FAILURE() << "no error";
        } catch (const DbError& e) {
            EXPECT_EQ(e.kind(), ErrorKind::ResourceBusy);
            EXPECT_EQ(e.message(), "cross join right side exceeded the query memory budget (" + std::to_string(bytes) +
                                       " > " + std::to_string(limit) + " bytes); raise query_memory_limit_mb");
        }
    }

    std::size_t right_pulls = 0;
    auto no_left = join(JoinType::Cross, sc_lit(ScalarValue::boolean(true)), kL, jt_child({jc_ints(kL, 0, 0)}), kR,
                        std::make_unique<ScriptedChild>(std::vector<RecordBatch>{jc_ints(kR, 0, 1)}, std::nullopt,
                                                        &right_pulls));
    EXPECT_FALSE(no_left->next_batch());
    // The left side is read first, and without a row there the right side is never pulled.
    EXPECT_EQ(right_pulls, 0u);

    std::size_t left_pulls = 0;
    auto no_right = join(JoinType::Cross, sc_lit(ScalarValue::boolean(true)), kL,
                         std::make_unique<ScriptedChild>(
                             std::vector<RecordBatch>{jc_ints(kL, 0, 1), jc_ints(kL, 0, 1)}, std::nullopt, &left_pulls),
                         kR, jt_child({}));
    EXPECT_FALSE(no_right->next_batch());
    // One left batch with a row leads to reading the right side; finding that empty ends the join
    // before the second left batch is pulled.
    EXPECT_EQ(left_pulls, 1u);
}

// Reading the right side is as cancellable as every other buffering input.
TEST_F(JoinCrossTest, ACancelledQueryStopsAfterTheRightBatchInHand) {
    auto token = common::query_cancel::CancelToken::create(0);
    const common::query_cancel::ScopedCurrent registered(token);
    // Cancelled before the first pull, so the outcome does not depend on timing.
    token->cancel("stop");
    std::size_t right_pulls = 0;
    auto j = join(JoinType::Cross, sc_lit(ScalarValue::boolean(true)), kL, jt_child({jc_ints(kL, 0, 1)}), kR,
                  std::make_unique<ScriptedChild>(std::vector<RecordBatch>{jc_ints(kR, 0, 1), jc_ints(kR, 1, 1)},
                                                  std::nullopt, &right_pulls));
    try {
        (void)j->next_batch();
        ADD_FAILURE() << "no error";
    } catch (const DbError& e) {
        EXPECT_EQ(e.message(), "stop");
    }
    // One of the two right batches was taken, so the cancellation is noticed after a pull and
    // before the next.
    EXPECT_EQ(right_pulls, 1u);
}

}  // namespace
}  // namespace korvel::sql::execution::testing
