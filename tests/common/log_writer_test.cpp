/*
 * Follows log lines from the call that offers them to the bytes that reach a destination. Lines
 * enter a bounded channel without waiting, a backlog counter tracks them, and a writer loop on its
 * own thread gathers them into a buffer and writes it out when full, idle or closing. The first
 * tests run that loop over an in-memory destination, and the next ones check the channel's
 * producers without a loop. The last ones start the real console and service loggers in child
 * processes and judge them by pipes, files and exit codes.
 */
#include "common/log_writer.h"

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "base/error.h"
#include "base/log.h"
#include "support/bounded_wait.h"
#include "support/child_process.h"

namespace korvel::common::log_writer {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

// Keeps every write with its time; can fail the next writes.
class RecordingDestination final : public LogDestination {
public:
    void write(std::string_view bytes) override {
        std::lock_guard lock(mu_);
        // A failed write is not recorded, so a lost line is simply missing from writes(). ENOSPC
        // supplies the "No space left on device" text that a test expects on standard error.
        if (failures_ > 0) {
            --failures_;
            throw DbError::io_errno(ENOSPC);
        }
        writes_.emplace_back(bytes);
        times_.push_back(Clock::now());
    }
    void flush() override {
        std::lock_guard lock(mu_);
        ++flushes_;
    }
    void fail_next(int n) {
        std::lock_guard lock(mu_);
        failures_ = n;
    }
    // Returns a copy made under the lock, because the loop's thread may still be appending while
    // the test looks at the result.
    std::vector<std::string> writes() const {
        std::lock_guard lock(mu_);
        return writes_;
    }
    std::vector<Clock::time_point> times() const {
        std::lock_guard lock(mu_);
        return times_;
    }
    int flushes() const {
        std::lock_guard lock(mu_);
        return flushes_;
    }

private:
    // Guards all the fields below, which the loop's thread writes and the test's thread reads;
    // mutable so that the const getters can lock it.
    mutable std::mutex mu_;
    std::vector<std::string> writes_;
    std::vector<Clock::time_point> times_;
    int flushes_ = 0;
    int failures_ = 0;
};

// A writer loop on its own thread over a recording destination.
class WriterLoop : public ::testing::Test {
protected:
    // The receiver moves into the thread, while the sender stays with the test. The thread uses
    // backlog_ and out_ through `this`, so it must be joined before the fixture goes away.
    void SetUp() override {
        auto [tx, rx] = bounded_channel::make<std::string>(kChannelCapacity);
        tx_ = std::move(tx);
        thread_ = std::thread([this, rx = std::move(rx)]() mutable { run_log_writer(rx, backlog_, out_); });
    }
    void TearDown() override {
        // Ends the loop for tests that did not, for example after a failed assertion. Destroying a
        // thread that is still joinable would terminate the process.
        tx_.close();
        if (thread_.joinable()) thread_.join();
    }
    // A failed ASSERT leaves only this helper; the test itself carries on.
    void offer(const std::string& line) { ASSERT_TRUE(offer_line(tx_, backlog_, line)); }
    // Ends the loop with the close request and waits for it.
    void close_and_join() {
        // The deadline is a point in time and covers the request alone; the join has no limit. If
        // the request fails, the thread is left for TearDown to join.
        ASSERT_TRUE(request_close(tx_, backlog_, Clock::now() + 10s));
        thread_.join();
    }
    static std::string joined(const std::vector<std::string>& parts) {
        std::string all;
        for (const std::string& p : parts) all += p;
        return all;
    }

    LineSender tx_;
    Backlog backlog_{0};
    RecordingDestination out_;
    std::thread thread_;
};

TEST_F(WriterLoop, BurstGoesOutInWholeLinesOfNearlyTheBufferSize) {
    std::string expected;
    for (int i = 0; i < 2000; ++i) {
        // Padded to 98 characters plus the newline, each line is exactly 99 bytes, which the size
        // checks below rely on.
        const std::string line = fmt::format("{:>98}\n", i);
        expected += line;
        offer(line);
    }
    close_and_join();
    const std::vector<std::string> writes = out_.writes();
    EXPECT_EQ(joined(writes), expected);
    ASSERT_GT(writes.size(), 2u);
    // Leaves out the last write, which holds whatever remained at the close and may be short.
    for (std::size_t i = 0; i + 1 < writes.size(); ++i) {
        // With 99 or more bytes free, another line would still have fitted, so a full batch is
        // larger than the buffer size minus 99.
        EXPECT_GT(writes[i].size(), kBufferBytes - 99) << i;
        EXPECT_LE(writes[i].size(), kBufferBytes) << i;
        EXPECT_EQ(writes[i].size() % 99, 0u) << "whole lines only";
    }
    EXPECT_GE(out_.flushes(), 1) << "the close flushes the destination";
    EXPECT_EQ(backlog_.load(), 0u);
}

TEST_F(WriterLoop, LongLineIsWrittenWholeAfterTheBufferedOnes) {
    const std::string long_line = std::string(9999, 'x') + "\n";
    // Together with its newline this line is exactly as large as the buffer, the boundary case.
    const std::string exact = std::string(kBufferBytes - 1, 'y') + "\n";
    offer("first\n");
    offer(long_line);
    offer("after\n");
    offer(exact);
    close_and_join();
    // Four separate writes in the order offered: "first" has to leave the buffer before the long
    // line is written, or the two would change places.
    EXPECT_EQ(out_.writes(), (std::vector<std::string>{"first\n", long_line, "after\n", exact}));
}

TEST_F(WriterLoop, QuietLineGoesOutAboutOneSecondLater) {
    // Taken before the offer, so the measured delay can only come out too long, not too short.
    const Clock::time_point sent = Clock::now();
    offer("lonely\n");
    // Polls for up to 500 x 10 ms = 5 s. The polling step does not blur the result, since the
    // destination stamps the time of the write itself.
    for (int i = 0; i < 500 && out_.writes().empty(); ++i) std::this_thread::sleep_for(10ms);
    ASSERT_EQ(out_.writes(), std::vector<std::string>{"lonely\n"});
    const auto delay = out_.times().front() - sent;
    EXPECT_GE(delay, 900ms);
    EXPECT_LT(delay, 3s);
    EXPECT_GE(out_.flushes(), 1);
}

TEST_F(WriterLoop, FailedWriteIsReportedAndTheNextLinesGoOn) {
    out_.fail_next(1);
    ::testing::internal::CaptureStderr();
    offer(std::string(kBufferBytes, 'l'));  // straight to the destination, and lost
    offer("kept\n");
    close_and_join();
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "korvel log write failed: I/O error: No space left on device\n");
    // Only the second line is there: the failed one is not retried, and the loop goes on after the
    // error.
    EXPECT_EQ(out_.writes(), std::vector<std::string>{"kept\n"});
}

TEST_F(WriterLoop, ClosedChannelEndsTheLoopAfterItsLines) {
    offer("last\n");
    // No close request is sent here: the loop has to take what is still in the channel and then
    // end by itself, or the join below hangs.
    tx_.close();
    thread_.join();
    EXPECT_EQ(out_.writes(), std::vector<std::string>{"last\n"});
}

TEST(ChannelLogWriter, DropsEmptyLinesAndLinesTheFullChannelCannotTake) {
    auto [tx, rx] = bounded_channel::make<std::string>(kChannelCapacity);
    Backlog backlog{0};
    ChannelLogWriter writer(tx, backlog);
    writer.write_all("");
    EXPECT_EQ(backlog.load(), 0u);
    // Nothing receives from the channel, so it fills up and the last 10 lines are dropped. A
    // write_all that waited for room would hang here. Only accepted lines count in the backlog.
    for (std::size_t i = 0; i < kChannelCapacity + 10; ++i) writer.write_all("line\n");
    EXPECT_EQ(backlog.load(), kChannelCapacity);
    rx.close();
    // A fresh counter, as the first one still stands at the channel's capacity. A refused line
    // must leave it at zero.
    Backlog none{0};
    EXPECT_FALSE(offer_line(tx, none, "gone\n"));
    EXPECT_EQ(none.load(), 0u);
}

}  // namespace
}  // namespace korvel::common::log_writer

// A value whose formatting logs an event of its own.
namespace korvel::common::log_writer {
namespace {
struct Chatty {};
}  // namespace
}  // namespace korvel::common::log_writer

// The namespaces are closed above because a specialization of fmt::formatter cannot be declared
// inside them, and it has to come before the first use that formats the type.
template <>
struct fmt::formatter<korvel::common::log_writer::Chatty> : fmt::formatter<std::string_view> {
    auto format(const korvel::common::log_writer::Chatty&, format_context& ctx) const {
        // Enters the log sink again on the same thread while the outer line is half built; a line
        // buffer shared by both calls would mix them.
        korvel::common::log::info("korvel::inner", "inner", {{"k", "v"}});
        return fmt::formatter<std::string_view>::format("c", ctx);
    }
};

namespace korvel::common::log_writer {
namespace {

// The event a field's formatter logs while the outer line is being built is a line of its own, and the
// outer line stays whole.
TEST(ChannelSink, EventLoggedWhileFormattingLeavesBothLinesWhole) {
    auto [tx, rx] = bounded_channel::make<std::string>(kChannelCapacity);
    auto backlog = std::make_shared<Backlog>(0);
    auto sink = std::make_shared<ChannelSink>(log_filter::LogFilter::parse("info"), tx, backlog);
    // The sink is process-wide, so the previous one is kept and put back before the lines are
    // checked.
    const std::shared_ptr<log::Sink> previous = log::set_sink(sink);
    const Chatty chatty;
    log::info("korvel::outer", "outer", {{"a", "x"}, {"chatty", chatty}, {"b", "y"}});
    log::set_sink(previous);
    // Each line is cut to start at "INFO", which drops the varying text before the level.
    std::vector<std::string> lines;
    std::optional<std::string> line;
    while (rx.try_recv(line) == bounded_channel::RecvStatus::Item) lines.push_back(line->substr(line->find("INFO")));
    // The inner line comes first because it is complete while the outer one is still being
    // formatted.
    EXPECT_EQ(lines, (std::vector<std::string>{"INFO korvel::inner: inner k=v\n",
                                               "INFO korvel::outer: outer a=x chatty=c b=y\n"}));
}

// ---- the installed pipelines: once per process, so each test runs in a child

std::string slurp(int fd) {
    // Reads up to end of file, which a pipe reports only once all its write ends are closed; the
    // parent must close its own copies first or this blocks forever. An interrupted read is
    // retried, and another error ends the text like an end of file.
    std::string out;
    char buf[65536];
    for (;;) {
        const ssize_t n = ::read(fd, buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return out;
        out.append(buf, static_cast<std::size_t>(n));
    }
}

std::size_t count_lines(const std::string& text) {
    std::size_t n = 0;
    for (char c : text) n += c == '\n';
    return n;
}

// Waits a little: a writer names itself once it runs.
bool has_thread_named(const std::string& comm) {
    // Up to 200 tries 10 ms apart, about two seconds before giving up.
    for (int attempt = 0; attempt < 200; ++attempt) {
        for (const auto& task : fs::directory_iterator("/proc/self/task")) {
            std::ifstream in(task.path() / "comm");
            std::string name;
            std::getline(in, name);
            // Linux keeps at most 15 bytes of a thread's name, so callers pass names cut to that
            // length, such as "korvel-console-".
            if (name == comm) return true;
        }
        std::this_thread::sleep_for(10ms);
    }
    return false;
}

// The descriptors a console child takes: the ends it closes, the end its standard output becomes, and the
// report pipe's write end.
korvel::test::ChildArgs pipe_child_args(const int out[2], const int report[2]) {
    // console_child_start picks these up by position, so the order must match there.
    return {std::to_string(out[0]), std::to_string(report[0]), std::to_string(out[1]), std::to_string(report[1])};
}

// Standard output onto the pipe; the report pipe's write end.
int console_child_start(const korvel::test::ChildArgs& args) {
    ::close(std::stoi(args.at(0)));
    ::close(std::stoi(args.at(1)));
    // Once the original is closed after dup2, standard output is this process's single write end
    // of the pipe.
    const int out = std::stoi(args.at(2));
    ::dup2(out, STDOUT_FILENO);
    ::close(out);
    return std::stoi(args.at(3));
}

KORVEL_TEST_CHILD(console_burst) {
    const int report = console_child_start(args);
    start_console_logger("info");
    const Clock::time_point t0 = Clock::now();
    std::vector<std::thread> threads;
    // 8 x 1250 = 10000 events, more than the channel holds, so some must be dropped while the
    // parent is not reading.
    for (int t = 0; t < 8; ++t) {
        threads.emplace_back([t] {
            for (int i = 0; i < 1250; ++i) log::info("korvel::test", "burst", {{"thread", t}, {"i", i}});
        });
    }
    for (std::thread& th : threads) th.join();
    // Measured before the thread lookup, which can itself take up to two seconds.
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - t0).count();
    const std::string text = fmt::format("{} {}\n", ms, has_thread_named("korvel-console-") ? 1 : 0);
    (void)!::write(report, text.data(), text.size());
    ::close(report);
    // The parent reads from now on; what the channel holds drains into the pipe.
    close_log_pipeline(Clock::now() + 60s);
    std::_Exit(0);
}

TEST(ConsolePipeline, StalledStdoutCostsLinesNotTime) {
    int out[2], report[2];
    // Two pipes, because the parent must learn that the emitters are done without reading the log
    // pipe, which would let the stalled writer go on.
    ASSERT_EQ(::pipe(out), 0);
    ASSERT_EQ(::pipe(report), 0);
    ::fcntl(out[1], F_SETPIPE_SZ, 4096);
    const pid_t pid = korvel::test::spawn_child("console_burst", pipe_child_args(out, report));
    ASSERT_GE(pid, 0);
    ::close(out[1]);
    ::close(report[1]);
    // Blocks until the child closes the report pipe, that is, after its emitters have finished.
    // Reading the log before this point would undo the stall.
    const std::string reported = slurp(report[0]);
    ::close(report[0]);
    const std::string text = slurp(out[0]);
    ::close(out[0]);
    int status = 0;
    korvel::test::bounded_waitpid(pid, &status);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    long ms = -1;
    int named = 0;
    ASSERT_EQ(std::sscanf(reported.c_str(), "%ld %d", &ms, &named), 2) << reported;
    EXPECT_LT(ms, 2000) << "the emitters waited for the stalled writer";
    EXPECT_EQ(named, 1) << "no thread named korvel-console-";
    const std::size_t lines = count_lines(text);
    // The channel's 8192, the writer's buffer and what the pipe took before it stalled; the rest dropped.
    EXPECT_GE(lines, kChannelCapacity);
    // At most 8192 + 200 = 8392 of the 10000 lines may arrive, so at least 1608 must have been
    // dropped.
    EXPECT_LE(lines, kChannelCapacity + 200);
    EXPECT_NE(text.find(" INFO korvel::test: burst thread="), std::string::npos);
}

// Reads from `fd` into `text` until it holds `needle`; the time it arrived.
Clock::time_point read_until(int fd, std::string& text, const std::string& needle) {
    char buf[65536];
    // Searches the whole text after each read, so a needle split over two reads is still found.
    // What arrived behind it stays in the text for the next call.
    while (text.find(needle) == std::string::npos) {
        const ssize_t n = ::read(fd, buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        // At end of file the time returned proves nothing, so the caller has to check that the
        // needle is there.
        if (n <= 0) break;
        text.append(buf, static_cast<std::size_t>(n));
    }
    return Clock::now();
}

KORVEL_TEST_CHILD(console_long_then_lonely) {
    const int report = console_child_start(args);
    start_console_logger("info");
    // Larger than the 4096 bytes asked for the pipe, so the line cannot go through in one piece
    // and the writer has to finish it in parts.
    const std::string long_message(10'000, 'x');
    log::info("korvel::test", long_message);
    // Longer than the idle second, so the long line is out of the way before the lone line is
    // timed.
    std::this_thread::sleep_for(1500ms);
    // Ticks of the steady clock, which on Linux is shared by the processes of one machine, so the
    // parent can subtract them from its own reading.
    const auto sent = Clock::now().time_since_epoch().count();
    const std::string text = fmt::format("{}\n", sent);
    (void)!::write(report, text.data(), text.size());
    log::info("korvel::test", "lonely");
    // Not the close: the idle flush brings it out.
    std::this_thread::sleep_for(3s);
    // Comes three seconds after the lone line, so a line that only the close brought out would
    // miss the parent's limit of 3 s.
    close_log_pipeline(Clock::now() + 10s);
    std::_Exit(0);
}

TEST(ConsolePipeline, LongLineArrivesWholeAndALoneLineAboutOneSecondLater) {
    int out[2], report[2];
    ASSERT_EQ(::pipe(out), 0);
    ASSERT_EQ(::pipe(report), 0);
    ::fcntl(out[1], F_SETPIPE_SZ, 4096);
    const std::string long_message(10'000, 'x');
    const pid_t pid = korvel::test::spawn_child("console_long_then_lonely", pipe_child_args(out, report));
    ASSERT_GE(pid, 0);
    ::close(out[1]);
    ::close(report[1]);
    std::string text;
    read_until(out[0], text, long_message + "\n");
    EXPECT_NE(text.find(" INFO korvel::test: " + long_message + "\n"), std::string::npos);
    std::string reported;
    // Reads just to the newline: the child keeps this pipe open until it exits, and waiting for
    // its end would delay reading the lone line.
    read_until(report[0], reported, "\n");
    const Clock::time_point arrived = read_until(out[0], text, " INFO korvel::test: lonely\n");
    ::close(report[0]);
    ::close(out[0]);
    int status = 0;
    korvel::test::bounded_waitpid(pid, &status);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    ASSERT_NE(text.find("lonely\n"), std::string::npos) << "the lone line never arrived";
    const Clock::time_point sent{Clock::duration(std::stoll(reported))};
    EXPECT_GE(arrived - sent, 900ms);
    EXPECT_LT(arrived - sent, 3s);
}

class ServicePipeline : public ::testing::Test {
protected:
    // The child a test runs its pipeline in shares the directory, and the parent reads what it wrote.
    void SetUp() override {
        // The path must come out the same in the parent and in the child that runs the pipeline,
        // and differ between tests.
        root_ = fs::temp_directory_path() /
                fmt::format("korvel-svclog-{}-{}", korvel::test::owner_pid(),
                            ::testing::UnitTest::GetInstance()->current_test_info()->name());
        fs::remove_all(root_);
        fs::create_directories(root_);
    }
    void TearDown() override {
        // The error_code form keeps a failed cleanup from throwing. The child leaves through _Exit
        // and does not get here, so its log is still there for the parent.
        std::error_code ec;
        fs::remove_all(root_, ec);
    }
    static std::string read(const fs::path& p) {
        std::ifstream in(p);
        std::stringstream s;
        s << in.rdbuf();
        return s.str();
    }
    fs::path root_;
};

TEST_F(ServicePipeline, AppendsFiltersAndDrainsAtTheClose) {
    const fs::path path = root_ / "logs" / "korvel.log";
    fs::create_directories(path.parent_path());
    // The temporary stream is closed at the end of the statement, so the text is in the file
    // before the logger opens it. The child runs this line again, and since opening truncates, the
    // text is there once.
    std::ofstream(path) << "earlier run\n";
    // This style starts the test binary anew for the child instead of running on in a plain fork,
    // so the test body up to EXPECT_EXIT runs there too.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            start_service_logger(path.string(), "warn,korvel::storage=debug");
            // The first pipeline stays: this one closes itself.
            start_console_logger("trace");
            log::debug("korvel::storage::segment", "kept", {{"name", log::as_debug(std::string("a\"b"))}});
            log::info("korvel::sql", "dropped");
            log::error("korvel", "last words");
            const bool named = has_thread_named("korvel-server-l");
            const bool drained = close_log_pipeline(Clock::now() + 1s);
            std::_Exit(named && drained ? 0 : 1);
        },
        ::testing::ExitedWithCode(0), "");
    const std::string text = read(path);
    EXPECT_EQ(text.rfind("earlier run\n", 0), 0u) << text;
    // The file holds these lines only if the first pipeline stayed in place; the console logger
    // started second would have sent them to standard output. The debug form adds quotes and
    // escapes the inner one.
    EXPECT_NE(text.find("DEBUG korvel::storage::segment: kept name=\"a\\\"b\"\n"), std::string::npos) << text;
    EXPECT_EQ(text.find("dropped"), std::string::npos) << text;
    const std::string last = "ERROR korvel: last words\n";
    // Without this check the subtraction below would wrap around on a text shorter than the
    // expected line.
    ASSERT_GE(text.size(), last.size());
    EXPECT_EQ(text.substr(text.size() - last.size()), last) << text;
}

TEST_F(ServicePipeline, UnusableDirectoryIsReportedAndNothingIsInstalled) {
    // A regular file takes the directory's name, so the log path below it cannot be created.
    std::ofstream(root_ / "logs") << "a file where the directory should be";
    const fs::path path = root_ / "logs" / "korvel.log";
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // The sink is cleared first, so a null sink afterwards shows that the failed start installed
    // nothing. The pattern leaves the system's error text and number open.
    EXPECT_EXIT(
        {
            log::set_sink(nullptr);
            start_service_logger(path.string(), "info,korvel=loud");
            std::_Exit(log::current_sink() == nullptr ? 0 : 1);
        },
        ::testing::ExitedWithCode(0),
        "failed to initialize service log " + path.string() + ": [A-Za-z ]+ \\(os error [0-9]+\\)\n");
}

TEST(ConsolePipelineFilter, InvalidDirectiveIsReportedAndTheRestApplies) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // Exit code 0 needs Info on and Debug off, which shows that `info` took effect although the
    // directive after it was rejected.
    EXPECT_EXIT(
        {
            start_console_logger("info,korvel=loud");
            std::_Exit(log::enabled(log::Level::Info, "korvel") && !log::enabled(log::Level::Debug, "korvel") ? 0 : 1);
        },
        ::testing::ExitedWithCode(0), "ignoring `korvel=loud`: `loud` is not a level");
}

}  // namespace
}  // namespace korvel::common::log_writer
