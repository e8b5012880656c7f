/*
 * Drives LimitExec over scripted child batches and checks the rows returned, how they are split
 * into batches, and how often the child was pulled. Values run on across the batches, so each
 * expected number is also that row's position in the input. The second test checks that a child's
 * error comes through with its kind and message.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <memory>
#include <vector>

#include "operators_test_util.h"
#include "sql/execution/operators/limit.h"

namespace korvel::sql::execution::operators {
namespace {

using namespace testing;
using Rows = std::vector<std::optional<std::int64_t>>;

// Batches of the given sizes holding 0, 1, 2, ... across them.
std::vector<RecordBatch> lm_batches(const std::vector<std::size_t>& sizes) {
    std::vector<RecordBatch> out;
    std::int64_t next = 0;
    for (std::size_t n : sizes) {
        Rows v;
        for (std::size_t r = 0; r < n; ++r) v.push_back(next++);
        out.push_back(sc_batch({sc_def("x", DataType::Int64)}, {sc_int64s(v)}));
    }
    return out;
}

TEST(LimitExec, SkipsTheOffsetAndStopsPullingAtTheLimit) {
    constexpr std::uint64_t kAll = std::numeric_limits<std::uint64_t>::max();
    struct Case {
        const char* name;
        std::vector<std::size_t> sizes;
        std::uint64_t limit, offset;
        std::vector<Rows> want;  // the batches returned
        std::size_t pulls;       // child pulls until the operator ends
    };
    // In the case with empty batches the offset is still open at the first one, so it vanishes,
    // while the later one is returned as {}; the fifth pull finds the end. With kAll, offset plus
    // limit wraps in 64 bits to 2, and an end computed that way would lie before the offset and
    // cut off every row.
    const Case cases[] = {
        {"LIMIT 0 never pulls", {3}, 0, 0, {}, 0},
        {"offset and limit inside one batch", {10}, 3, 2, {{2, 3, 4}}, 1},
        {"limit cuts a later batch", {2, 3}, 4, 0, {{0, 1}, {2, 3}}, 2},
        {"last batch reaches the limit whole", {2, 2}, 4, 0, {{0, 1}, {2, 3}}, 2},
        {"empty batches dropped while skipping, passed after", {0, 2, 0, 2}, 10, 1, {{1}, {}, {2, 3}}, 5},
        {"offset past the input", {2, 3}, 5, 7, {}, 3},
        {"offset ends on a batch edge", {2, 3}, 2, 2, {{2, 3}}, 2},
        {"huge limit with an offset", {4, 2}, kAll, 3, {{3}, {4, 5}}, 3},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::size_t pulls = 0;
        LimitExec limit(std::make_unique<ScriptedChild>(lm_batches(c.sizes), std::nullopt, &pulls), c.limit,
                        c.offset);
        std::vector<Rows> got;
        while (std::optional<RecordBatch> b = limit.next_batch()) got.push_back(sc_ints_of(*b, 0));
        EXPECT_EQ(got, c.want);
        EXPECT_EQ(pulls, c.pulls);
        // The end is remembered: a further call returns nothing and does not ask the child again.
        EXPECT_FALSE(limit.next_batch());
        EXPECT_EQ(pulls, c.pulls);
    }
}

TEST(LimitExec, PassesChildErrorsUnchanged) {
    LimitExec limit(std::make_unique<ScriptedChild>(lm_batches({2}), DbError::storage("disk gone"), nullptr),
                    5, 1);
    // Offset 1 leaves one row of the two, and the limit of 5 is not met, so the second call must
    // pull again and meets the scripted error.
    ASSERT_TRUE(limit.next_batch());
    try {
        limit.next_batch();
        FAIL() << "no error";
    } catch (const DbError& e) {
        EXPECT_EQ(e.kind(), ErrorKind::Storage);
        EXPECT_EQ(e.message(), "disk gone");
    }
}

}  // namespace
}  // namespace korvel::sql::execution::operators
