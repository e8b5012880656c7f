#pragma once
// The process-wide query log starts once per process, so each test that starts it does so in a child: the
// test binary started afresh, as every death test is (support/child_process.h).

#include <unistd.h>

#include <cstdlib>
#include <functional>
#include <string>

#include <fmt/format.h>
#include <gtest/gtest.h>

namespace korvel::net::testing {

// Runs `body` in a child, which prints what went wrong and exits 1 when `body` gives a failure. A
// stalled write or a waiting send ends it by the alarm.
inline void expect_in_child(const std::function<std::string()>& body) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            alarm(120);
            const std::string failure = body();
            if (!failure.empty()) fmt::print(stderr, "child failed: {}\n", failure);
            std::_Exit(failure.empty() ? 0 : 1);
        },
        ::testing::ExitedWithCode(0), "");
}

}  // namespace korvel::net::testing
