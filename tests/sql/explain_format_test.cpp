/*
 * Pins the text of byte counts at each unit boundary: counts below 1024 stay whole bytes, larger
 * ones get two decimals, and GB is the last unit, so even the largest 64-bit count prints in GB.
 */
#include "sql/execution/explain/format.h"

#include <cstdint>
#include <limits>

#include <gtest/gtest.h>

namespace korvel::sql::execution::explain {
namespace {

TEST(ExplainFormat, BytesTakeTheLargestUnitUpToGigabytes) {
    struct Case {
        std::uint64_t n;
        const char* text;
    };
    for (const Case& c : {Case{0, "0 B"}, Case{1023, "1023 B"}, Case{1024, "1.00 KB"}, Case{1535, "1.50 KB"},
                          Case{1048575, "1024.00 KB"}, Case{1048576, "1.00 MB"}, Case{1073741824, "1.00 GB"},
                          Case{std::numeric_limits<std::uint64_t>::max(), "17179869184.00 GB"}}) {
        EXPECT_EQ(format_bytes(c.n), c.text) << c.n;
    }
}

}  // namespace
}  // namespace korvel::sql::execution::explain
