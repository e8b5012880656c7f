/*
 * Cuts a row window out of a batch by offset and count and checks the rows that remain, including
 * windows that reach past the end or are empty.
 */
#include <gtest/gtest.h>

#include <limits>

#include "scan_test_util.h"
#include "sql/execution/operators/trim_batch.h"

namespace korvel::sql::execution::operators {
namespace {

using namespace scan::testing;

TEST(TrimBatch, TakesTheWindowCutAtTheBatchEnd) {
    const RecordBatch b =
        sc_batch({sc_def("x", DataType::Int64), sc_def("s", DataType::VarChar)},
                 {sc_int64s({0, 1, std::nullopt, 3}), sc_texts({"a", "b", std::nullopt, "d"})});
    // Offset 2 plus this count wraps around to 1 in 64 bits, so the case fails if the end is taken
    // from the plain sum.
    constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
    struct Case {
        const char* name;
        std::uint64_t offset;
        std::uint64_t count;
        std::vector<std::optional<std::int64_t>> rows;
    };
    const Case cases[] = {
        {"inside", 1, 2, {1, std::nullopt}},
        {"count past the end", 2, kMax, {std::nullopt, 3}},
        {"offset past the end", 9, 1, {}},
        {"nothing", 0, 0, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const RecordBatch out = trim_batch(b, c.offset, c.count);
        EXPECT_EQ(out.schema(), b.schema());
        EXPECT_EQ(sc_ints_of(out, 0), c.rows);
        // The text column must be cut to the same length as the integers.
        EXPECT_EQ(out.columns()[1].len(), c.rows.size());
    }
}

}  // namespace
}  // namespace korvel::sql::execution::operators
