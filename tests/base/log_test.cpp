#include "base/log.h"

#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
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

// Writes one byte to a pipe when destroyed.
class TellingSink : public Sink {
  public:
    explicit TellingSink(int fd) : fd_(fd) {}
    ~TellingSink() override { (void)!::write(fd_, "d", 1); }
    bool enabled(Level, std::string_view) const override { return true; }
    void write(const Event&) override {}

  private:
    int fd_;
};

TEST(Log, SinkOutlivesStaticDestructionAtExit) {
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    pid_t pid = ::fork();
    if (pid == 0) {
        ::close(fds[0]);
        set_sink(std::make_shared<TellingSink>(fds[1]));
        std::exit(0);  // runs static destructors; a thread left running could still be logging
    }
    ::close(fds[1]);
    int status = 0;
    ::waitpid(pid, &status, 0);
    char c;
    EXPECT_EQ(::read(fds[0], &c, 1), 0) << "the sink was destroyed while the process exited";
    ::close(fds[0]);
    EXPECT_TRUE(WIFEXITED(status));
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
