/*
 * Filters one INT64 batch with a single range at a time and compares the result with a plain
 * row-by-row evaluation. Each value of the pattern serves both as data and as the constant, under
 * five operators, which makes 45 filters.
 */
#include <gtest/gtest.h>

#include <iterator>
#include <limits>
#include <optional>
#include <vector>

#include "scan_test_util.h"
#include "sql/execution/scan/row_filter.h"

namespace korvel::sql::execution::scan {
namespace {

using namespace testing;

// INT64 ranges are compared through the sign of a difference; the extremes overflow it. 37 rows: two
// blocks of sixteen and a tail, with a NULL in each.
TEST(RowFilterInt64Ranges, ExtremesCompareAsSignedValues) {
    constexpr std::int64_t kMin = std::numeric_limits<std::int64_t>::min();
    constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
    const std::int64_t pattern[] = {kMin, kMin + 1, -2, -1, 0, 1, 2, kMax - 1, kMax};
    std::vector<std::optional<std::int64_t>> x;
    for (std::size_t i = 0; i < 37; ++i) {
        if (i % 16 == 5) {
            x.push_back(std::nullopt);
        } else {
            // Nine values repeat against blocks of sixteen, so a value lands at different
            // positions within them: kMin is at rows 0, 9, 18, 27 and 36.
            x.push_back(pattern[i % std::size(pattern)]);
        }
    }
    const RecordBatch b = sc_batch({sc_def("x", DataType::Int64)}, {sc_int64s(x)});
    const ComparisonOp ops[] = {ComparisonOp::Lt, ComparisonOp::Lte, ComparisonOp::Gt, ComparisonOp::Gte,
                                ComparisonOp::Eq};
    // Compares directly, without a subtraction: kMin - 1 would wrap to kMax and make kMin look
    // greater than 1.
    const auto holds = [](ComparisonOp op, std::int64_t v, std::int64_t c) {
        switch (op) {
            case ComparisonOp::Lt: return v < c;
            case ComparisonOp::Lte: return v <= c;
            case ComparisonOp::Gt: return v > c;
            case ComparisonOp::Gte: return v >= c;
            case ComparisonOp::Eq: return v == c;
        }
        return false;
    };
    for (const std::int64_t c : pattern) {
        for (const ComparisonOp op : ops) {
            SCOPED_TRACE(::testing::Message() << "op " << static_cast<int>(op) << " constant " << c);
            std::vector<std::optional<std::int64_t>> expected;
            for (const auto& v : x) {
                if (v && holds(op, *v, c)) expected.push_back(v);
            }
            // Eq also travels in the range list here, not in the equality list.
            const BoundRowFilter f{{}, {{ScalarValue::int64(c), 0, op}}, {}, {}};
            EXPECT_EQ(sc_ints_of(row_filter::filter_batch(b, f), 0), expected);
        }
    }
}

}  // namespace
}  // namespace korvel::sql::execution::scan
