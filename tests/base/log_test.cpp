#include "base/log.h"

#include <regex>

#include <gtest/gtest.h>

namespace korvel::common::log {
namespace {

TEST(Log, LineHasTimeLevelTargetMessageAndFields) {
    Event e{std::chrono::system_clock::time_point(std::chrono::microseconds(1718000000123456)), Level::Warn,
            "korvel::common::config", "Config load error: x, using defaults", {{"backoff_ms", 100}, {"db", "main"}}};
    EXPECT_EQ(format_line(e),
              "2024-06-10T06:13:20.123456Z  WARN korvel::common::config: Config load error: x, using defaults "
              "backoff_ms=100 db=main");
}

TEST(Log, LevelsAreFiveCharacters) {
    for (Level l : {Level::Error, Level::Warn, Level::Info, Level::Debug, Level::Trace}) {
        EXPECT_EQ(level_text(l).size(), 5u);
    }
}

TEST(Log, TimeBeforeTheEpochKeepsPositiveFraction) {
    auto t = std::chrono::system_clock::time_point(std::chrono::microseconds(-1));
    EXPECT_EQ(format_time(t), "1969-12-31T23:59:59.999999Z");
}

TEST(Log, CaptureSinkSeesEventsAndRestoresPrevious) {
    auto before = current_sink();
    {
        ScopedCapture capture;
        info("korvel::test", "hello", {{"rows", 3}});
        auto events = capture.sink().events();
        ASSERT_EQ(events.size(), 1u);
        EXPECT_EQ(events[0].target, "korvel::test");
        EXPECT_EQ(events[0].fields[0].value, "3");
        EXPECT_TRUE(capture.sink().contains("hello"));
    }
    EXPECT_EQ(current_sink(), before);
}

}  // namespace
}  // namespace korvel::common::log
