// The memtable thresholds the engine derives from its storage settings.

#include <gtest/gtest.h>

#include "common/config/settings.h"

namespace korvel::common::config {
namespace {

TEST(MemtableThresholds, FollowTheRowGroupAndNeverUndercutIt) {
    struct Case {
        const char* name;
        std::uint64_t row_group, low_rate_rows, low_rate_age;
        MemtableThresholds expected;
    };
    // The third expected value is the larger of low_rate_rows and row_group - 1, and at least 1:
    // 8192 with 1024 gives 8191, while 20000 is kept. The row group itself is raised to at least
    // 1, and the low-rate age to at least 30, so 29 becomes 30. The 30 and 60 are the same in
    // these cases.
    const Case cases[] = {
        {"defaults", 8192, 1024, 3600, {8192, 30, 8191, 3600, 60}},
        {"low-rate rows above a row group", 8192, 20000, 3600, {8192, 30, 20000, 3600, 60}},
        {"zeros raised", 0, 0, 0, {1, 30, 1, 30, 60}},
        {"small row group", 2, 0, 29, {2, 30, 1, 30, 60}},
        {"long low-rate age kept", 100, 5, 86400, {100, 30, 99, 86400, 60}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EngineStorageSettings s;
        s.row_group_target_rows = c.row_group;
        s.low_rate_memtable_max_rows = c.low_rate_rows;
        s.low_rate_memtable_max_age_secs = c.low_rate_age;
        EXPECT_EQ(memtable_thresholds(s), c.expected);
    }
}

}  // namespace
}  // namespace korvel::common::config
