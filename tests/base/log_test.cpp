/*
 * Tests logging from the emitting call to the finished line: which events pass the installed sink,
 * when their fields are formatted, and how time, level and outside text are written. The installed
 * sink is shared by the whole process, so tests replace it through guards that put the previous
 * one back. What happens to the sink at exit is observed from outside, through a pipe to a child
 * process.
 */
#include "base/log.h"
#include "support/bounded_wait.h"
#include "support/child_process.h"

#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <regex>

#include <gtest/gtest.h>

namespace korvel::common::log {
namespace {

// Counts how often it is formatted.
struct Counted {
    // Points at the test's own counter, so formatting a copy of this struct is counted as well.
    int* formats;
};

}  // namespace
}  // namespace korvel::common::log

// A specialization of an fmt template has to stand outside the korvel namespaces, which is why
// they are closed and reopened around it. Parsing is inherited from the int formatter.
template <>
struct fmt::formatter<korvel::common::log::Counted> : fmt::formatter<int> {
    auto format(const korvel::common::log::Counted& c, fmt::format_context& ctx) const {
        // The count goes up before it is printed, so the first formatting yields the text "1".
        ++*c.formats;
        return fmt::formatter<int>::format(*c.formats, ctx);
    }
};

namespace korvel::common::log {
namespace {

TEST(Log, LineHasTimeLevelTargetMessageAndFields) {
    Event e{std::chrono::system_clock::time_point(std::chrono::microseconds(1718000000123456)), Level::Warn,
            "korvel::common::config", "Config load error: x, using defaults", {{"backoff_ms", 100}, {"db", "main"}}};
    // WARN is padded on the left to five characters, hence the two blanks after the time.
    EXPECT_EQ(format_line(e),
              "2024-06-10T06:13:20.123456Z  WARN korvel::common::config: Config load error: x, using defaults "
              "backoff_ms=100 db=main");
}

TEST(Log, OutsideTextCannotEndTheLineOrForgeOne) {
    struct Case {
        std::string value;
        std::string shown;
    };
    // The NUL row passes its length, 5, because a plain C string would end at the NUL. The last
    // row shows that ordinary UTF-8 text goes through unchanged.
    const Case cases[] = {
        {"main\n2024-06-10T06:13:20.123456Z ERROR korvel: forged", "main\\n2024-06-10T06:13:20.123456Z ERROR korvel: forged"},
        {"a\rb\tc", "a\\rb\\tc"},
        {"C:\\data\\n", "C:\\\\data\\\\n"},  // a backslash stays apart from the escapes it could imitate
        {std::string("nul\0x", 5), "nul\\x00x"},
        {"\x1b[31mred\x7f", "\\x1b[31mred\\x7f"},
        {"next\xc2\x85line", "next\\u{85}line"},  // U+0085, a line end to some readers
        {"caf\xc3\xa9 \xe2\x80\x94 ok", "caf\xc3\xa9 \xe2\x80\x94 ok"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.shown);
        // The same value goes into the message and into a field, as both can carry outside text
        // and both must be escaped.
        Event e{std::chrono::system_clock::time_point(std::chrono::microseconds(1718000000123456)), Level::Info,
                "korvel::t", "user " + c.value, {{"db", c.value}}};
        const std::string line = format_line(e);
        EXPECT_EQ(line, "2024-06-10T06:13:20.123456Z  INFO korvel::t: user " + c.shown + " db=" + c.shown);
        EXPECT_EQ(line.find('\n'), std::string::npos);
    }
}

// Writes one byte to a pipe when destroyed.
class TellingSink : public Sink {
  public:
    explicit TellingSink(int fd) : fd_(fd) {}
    // The byte in the pipe is the trace that the destructor ran. The global write is named with ::
    // because the member of the same name hides it, and the negation keeps the compiler from
    // warning about the ignored result.
    ~TellingSink() override { (void)!::write(fd_, "d", 1); }
    bool enabled(Level, std::string_view) const override { return true; }
    void write(const Event&) override {}

  private:
    int fd_;
};

// args: the pipe the sink tells on.
KORVEL_TEST_CHILD(sink_at_exit) {
    // The child keeps no reference of its own, so whether the sink dies at exit depends only on
    // how the logger holds it.
    set_sink(std::make_shared<TellingSink>(std::stoi(args.at(0))));
    std::exit(0);  // runs static destructors; a thread left running could still be logging
}

// The parent closes its write end after the spawn, so once the child is gone the pipe has no
// writer left. The read then returns 0 at end of file if the sink was never destroyed, or 1 if its
// byte arrived. Without that close the read would block in the good case.
TEST(Log, SinkOutlivesStaticDestructionAtExit) {
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    // The child gets the descriptor as a number, which works only if the descriptor is inherited
    // under that number.
    const pid_t pid = korvel::test::spawn_child("sink_at_exit", {std::to_string(fds[1])});
    ::close(fds[1]);
    ASSERT_GE(pid, 0);
    int status = 0;
    korvel::test::bounded_waitpid(pid, &status);
    char c;
    EXPECT_EQ(::read(fds[0], &c, 1), 0) << "the sink was destroyed while the process exited";
    ::close(fds[0]);
    EXPECT_TRUE(WIFEXITED(status));
}

// Installs `sink` for the guard's lifetime and puts the previous one back.
class ScopedSink {
  public:
    // set_sink returns the sink it replaces, so this one call both installs the new sink and
    // remembers the old one.
    explicit ScopedSink(std::shared_ptr<Sink> sink) : previous_(set_sink(std::move(sink))) {}
    ~ScopedSink() { set_sink(previous_); }
    // A copy would put the previous sink back a second time, possibly over one installed later.
    ScopedSink(const ScopedSink&) = delete;
    ScopedSink& operator=(const ScopedSink&) = delete;

  private:
    std::shared_ptr<Sink> previous_;
};

TEST(Log, FieldsAreFormattedOnlyForEventsThatPass) {
    int formats = 0;
    Counted counted{&formats};
    {
        // Debug and Info lie below this sink's Warn level, so the two calls must leave the counter
        // alone.
        ScopedSink quiet(std::make_shared<StderrSink>(Level::Warn));
        debug("korvel::test", "not shown", {{"n", counted}});
        info("korvel::test", "not shown", {{"n", counted}});
        EXPECT_FALSE(enabled(Level::Info, "korvel::test"));
        EXPECT_TRUE(enabled(Level::Warn, "korvel::test"));
    }
    {
        // With no sink installed even Error is disabled, and its fields are not formatted either.
        ScopedSink none(nullptr);
        error("korvel::test", "no sink", {{"n", counted}});
        EXPECT_FALSE(enabled(Level::Error, "korvel::test"));
    }
    EXPECT_EQ(formats, 0);
    ScopedCapture capture;
    trace("korvel::test", "shown", {{"n", counted}, {"s", std::string("text")}});
    // One event costs one formatting; the capture then holds the finished text "1", so reading it
    // back does not count again.
    EXPECT_EQ(formats, 1);
    const auto events = capture.sink().events();
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].fields[0].value, "1");
    EXPECT_EQ(events[0].fields[1].name, "s");
    EXPECT_EQ(events[0].fields[1].value, "text");
}

// A sink whose filter is narrower than its level bound still decides: the bound only skips what it can
// never take.
class TargetSink : public Sink {
  public:
    Level max_level() const override { return Level::Debug; }
    bool enabled(Level, std::string_view target) const override { return target == "korvel::wanted"; }
    void write(const Event& e) override { messages.push_back(e.message); }
    std::vector<std::string> messages;
};

// "a" passes both tests. "b" is within the Debug bound but has the wrong target. "c" has the right
// target, and the filter ignores its level, so only the bound can stop it.
TEST(Log, LevelBoundFollowsTheInstalledSink) {
    auto sink = std::make_shared<TargetSink>();
    {
        ScopedSink installed(sink);
        debug("korvel::wanted", "a");
        debug("korvel::other", "b");
        trace("korvel::wanted", "c");
        EXPECT_FALSE(enabled(Level::Trace, "korvel::wanted"));
    }
    EXPECT_EQ(sink->messages, (std::vector<std::string>{"a"}));
}

TEST(Log, LevelsAreFiveCharacters) {
    for (Level l : {Level::Error, Level::Warn, Level::Info, Level::Debug, Level::Trace}) {
        // Equal widths keep the targets of successive lines in the same column; shorter names need
        // padding.
        EXPECT_EQ(level_text(l).size(), 5u);
    }
}

TEST(Log, TimeIsUtcWithSixFractionDigits) {
    using std::chrono::microseconds;
    using std::chrono::seconds;
    struct Case {
        std::int64_t micros;
        const char* text;
    };
    // One microsecond before the epoch must round down into the previous second, since cutting
    // toward zero would leave a negative fraction. The third row is 29 February 2000, a leap day
    // because 2000 divides by 400.
    const Case cases[] = {
        {-1, "1969-12-31T23:59:59.999999Z"},
        {0, "1970-01-01T00:00:00.000000Z"},
        {951782400000001, "2000-02-29T00:00:00.000001Z"},
        {1718000000123456, "2024-06-10T06:13:20.123456Z"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        // The cast is explicit because the system clock's tick need not be a microsecond.
        EXPECT_EQ(format_time(std::chrono::system_clock::time_point(
                      std::chrono::duration_cast<std::chrono::system_clock::duration>(microseconds(c.micros)))),
                  c.text);
    }
}

TEST(Log, DebugValuesAreQuotedAndEscapedOnce) {
    struct Case {
        std::string value;
        std::string shown;
    };
    const Case cases[] = {
        {"a\"b", "\"a\\\"b\""},
        {"C:\\x", "\"C:\\\\x\""},
        {"l1\nl2\tt", "\"l1\\nl2\\tt\""},
        {std::string("\x1b\0\x7f", 3), "\"\\u{1b}\\0\\u{7f}\""},
        {"next\xc2\x85line", "\"next\\u{85}line\""},
        {"caf\xc3\xa9", "\"caf\xc3\xa9\""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.shown);
        const auto t = std::chrono::system_clock::time_point(std::chrono::microseconds(1718000000123456));
        // The number stays without quotes; as_debug puts them around strings.
        Event e{t, Level::Debug, "korvel::t", "m", {{"name", as_debug(c.value)}, {"n", as_debug(7)}}};
        const std::string expected = "2024-06-10T06:13:20.123456Z DEBUG korvel::t: m name=" + c.shown + " n=7";
        EXPECT_EQ(format_line(e), expected);
        // The emitting call's own path gives the same line.
        std::string direct;
        format_line_to(direct, EventRef{t, Level::Debug, "korvel::t", "m", {{"name", as_debug(c.value)}, {"n", as_debug(7)}}});
        EXPECT_EQ(direct, expected);
    }
}

TEST(Log, LineFromTheCallMatchesTheLineFromTheEvent) {
    const auto t = std::chrono::system_clock::time_point(std::chrono::microseconds(1718000000123456));
    const std::string db = "main\nforged";
    // The text already in the string must survive, which shows that format_line_to appends.
    std::string direct = "kept:";
    format_line_to(direct, EventRef{t, Level::Warn, "korvel::x", "user\tname", {{"db", db}, {"rows", 3}}});
    Event e{t, Level::Warn, "korvel::x", "user\tname", {{"db", db}, {"rows", 3}}};
    EXPECT_EQ(direct, "kept:" + format_line(e));
}

TEST(Log, CaptureSinkSeesEventsAndRestoresPrevious) {
    auto before = current_sink();
    {
        ScopedCapture capture;
        info("korvel::test", "hello", {{"rows", 3}});
        auto events = capture.sink().events();
        ASSERT_EQ(events.size(), 1u);
        EXPECT_EQ(events[0].target, "korvel::test");
        // The captured field is text, although the call passed the number 3.
        EXPECT_EQ(events[0].fields[0].value, "3");
        EXPECT_TRUE(capture.sink().contains("hello"));
    }
    // Compares pointers, so the very same sink object has to be back, not an equal one.
    EXPECT_EQ(current_sink(), before);
}

}  // namespace
}  // namespace korvel::common::log
