/*
 * Checks the query log from its text helpers up to the running log: time and field formatting,
 * which statements are recorded, rotation by size, and the queue between callers and the writer
 * thread. The log is one per process and a second start is refused, so tests that call
 * init_query_log do it inside expect_in_child, whose body returns an empty string when all went
 * well and otherwise says what failed. Queue, writer and file tests build those pieces by hand and
 * need no child. Lines travel from record or offer_line through a bounded queue to the writer,
 * which rotates and appends, so a test must wait, join or close before it reads the file.
 */
#include "net/query_log.h"

#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/error.h"
#include "net/in_child_test_util.h"
#include "platform/fault.h"
#include "platform/fs.h"
#include "support/bounded_wait.h"
#include "support/child_process.h"

namespace korvel::net::query_log {
namespace {

using namespace std::chrono_literals;
using common::log_writer::offer_line;
using net::testing::expect_in_child;
using std::chrono::nanoseconds;
using std::chrono::system_clock;

// 2026-12-17T04:47:25 UTC.
constexpr std::int64_t kSecond = 1'797'482'845;

// Adds nanos to whole seconds, so a negative value steps back across the boundary: at(0, -1) is
// the last nanosecond of 1969. The cast is needed because the clock's tick is up to the standard
// library; a tick coarser than a nanosecond would drop the last digits.
system_clock::time_point at(std::int64_t seconds, std::int64_t nanos = 0) {
    return system_clock::time_point(std::chrono::duration_cast<system_clock::duration>(
        std::chrono::seconds(seconds) + nanoseconds(nanos)));
}

// Returns the lines without their line feeds. A final piece with no line feed counts as a line,
// while a closing line feed adds no empty one: "a\nb" and "a\nb\n" both give two lines. An empty
// line in the middle is kept.
std::vector<std::string> split_lines(const std::string& text) {
    std::vector<std::string> lines;
    std::size_t start = 0;
    while (start < text.size()) {
        const std::size_t nl = text.find('\n', start);
        if (nl == std::string::npos) {
            lines.push_back(text.substr(start));
            break;
        }
        lines.push_back(text.substr(start, nl - start));
        start = nl + 1;
    }
    return lines;
}

// A scratch directory per test, removed after it. The child a test starts its log in shares it, so that the
// parent reads what the child wrote.
class QueryLogDir : public ::testing::Test {
  protected:
    void SetUp() override {
        // Process id and test name keep parallel runs and tests apart. The path is fixed here,
        // before a test body starts its child, so both sides see the same directory.
        dir_ = fs::temp_directory_path() / fmt::format("korvel-qlog-{}-{}", korvel::test::owner_pid(),
                                                      ::testing::UnitTest::GetInstance()->current_test_info()->name());
        // A run that died before TearDown may have left a directory of the same name, whose old
        // log lines would spoil the counts.
        files_.try_remove_all(dir_);
        files_.create_directories(dir_);
    }
    void TearDown() override { files_.try_remove_all(dir_); }

    void write(const fs::path& path, const std::string& text) const {
        platform::File f = files_.open(path, platform::OpenMode::Truncate);
        f.write_all({reinterpret_cast<const std::uint8_t*>(text.data()), text.size()});
    }
    std::string read(const fs::path& path) const { return files_.read_file_text(path); }

    // Waits (up to 20 s) until the file holds `lines` lines.
    std::vector<std::string> wait_for_lines(const fs::path& path, std::size_t lines) const {
        std::vector<std::string> got;
        // 2000 rounds of 10 ms make the 20 s. Running out of time is not reported: the caller gets
        // the lines seen so far and must check their number, which can also be larger than asked
        // for.
        for (int i = 0; i < 2000; ++i) {
            if (files_.exists(path)) got = split_lines(read(path));
            if (got.size() >= lines) break;
            std::this_thread::sleep_for(10ms);
        }
        return got;
    }

    // Carries no fault injector. Tests that need failing or stalled calls build a second FileLayer
    // and still read the results through this one.
    platform::FileLayer files_;
    fs::path dir_;
};

// The fraction has 0, 3, 6 or 9 digits, the shortest that loses nothing: 123,456,000 ns prints six
// digits, 123,456,700 ns needs nine. One nanosecond before the epoch must round down to the
// previous second, not toward zero. 951,782,400 is midnight of 29 February 2000, so the cases a
// second before and a day after it prove that this century year has its leap day.
TEST(QueryLogTime, ShowsTheFewestFractionDigitsAndAZeroOffset) {
    struct Case {
        system_clock::time_point time;
        const char* want;
    };
    const Case cases[] = {
        {at(kSecond), "2026-12-17T04:47:25+00:00"},
        {at(kSecond, 120'000'000), "2026-12-17T04:47:25.120+00:00"},
        {at(kSecond, 123'456'000), "2026-12-17T04:47:25.123456+00:00"},
        {at(kSecond, 123'456'700), "2026-12-17T04:47:25.123456700+00:00"},
        {at(kSecond, 1), "2026-12-17T04:47:25.000000001+00:00"},
        {at(0), "1970-01-01T00:00:00+00:00"},
        {at(0, -1), "1969-12-31T23:59:59.999999999+00:00"},
        {at(951'782'400 - 1), "2000-02-28T23:59:59+00:00"},
        {at(951'782'400 + 86'400), "2000-03-01T00:00:00+00:00"},
        {at(1'709'164'800 + 86'399), "2024-02-29T23:59:59+00:00"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.want);
        EXPECT_EQ(format_time(c.time), c.want);
    }
}

// Tabs separate the fields and a line feed ends the record, so neither may appear raw inside a
// field. Backslashes are doubled so that the escaped text can be turned back without ambiguity.
TEST(QueryLogFields, EscapeKeepsEveryRecordOnOneLine) {
    struct Case {
        std::string text;
        std::string want;
    };
    const Case cases[] = {
        {"SELECT 'a\tb'", "SELECT 'a\\tb'"},
        {"a\nb\r\nc", "a\\nb\\r\\nc"},
        // A backslash before n stays distinct from an escaped line feed.
        {"C:\\new", "C:\\\\new"},
        {"\\\t", "\\\\\\t"},
        {"plain text", "plain text"},
        // Long enough that clean runs are skipped eight bytes at a time.
        {"SELECT a, b FROM t WHERE c = 'x\ty' AND d = 1 -- end\\", "SELECT a, b FROM t WHERE c = 'x\\ty' AND d = 1 -- end\\\\"},
        {"0123456789abcdef\n0123456789abcdef", "0123456789abcdef\\n0123456789abcdef"},
        {"", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(escape_field(c.text), c.want);
    }
}

TEST(QueryLogFields, ElapsedIsWholeMillisecondsTruncated) {
    EXPECT_EQ(elapsed_ms(1'999'900'000ns), 1999u);
    EXPECT_EQ(elapsed_ms(999'999ns), 0u);
    // The largest duration, 9,223,372,036,854,775,807 ns, divided by a million and cut off, so the
    // conversion must not overflow on its way.
    EXPECT_EQ(elapsed_ms(nanoseconds::max()), 9'223'372'036'854u);
    // The result is unsigned: without a floor at zero, a negative duration would turn into a huge
    // number.
    EXPECT_EQ(elapsed_ms(-5ms), 0u);
}

TEST(QueryLogLine, FollowsTheTemplateWithEscapedMaskedTrimmedFields) {
    const auto time = at(kSecond, 120'000'000);
    // Trimming comes before escaping; the other way round, the leading line feed would already be
    // a visible \n and would stay in the sql field.
    EXPECT_EQ(format_line(time, "alice", "main", " \n SELECT 1 \t", "ok", 1'999'900'000ns),
              fmt::format("{}\tuser={}\tdatabase={}\tstatus={}\telapsed_ms={}\tsql={}\n",
                          "2026-12-17T04:47:25.120+00:00", "alice", "main", "ok", 1999, "SELECT 1"));
    // Before LOGIN: no user, the database the request named.
    EXPECT_EQ(format_line(at(kSecond), "", "sales", "SELECT 1", "error:not_logged_in", 0ns),
              "2026-12-17T04:47:25+00:00\tuser=\tdatabase=sales\tstatus=error:not_logged_in\telapsed_ms=0\t"
              "sql=SELECT 1\n");
    // The password sits in the second statement, so masking has to cover the whole text. That
    // matters because eligibility looks at the first statement, and a SELECT followed by CREATE
    // USER is logged in full.
    EXPECT_EQ(format_line(at(kSecond), "a\tb", "d\\b", "SELECT 1; CREATE USER u IDENTIFIED BY 'pw'",
                          "error:SQL error: bad\nthing", 3ms),
              "2026-12-17T04:47:25+00:00\tuser=a\\tb\tdatabase=d\\\\b\tstatus=error:SQL error: bad\\nthing\t"
              "elapsed_ms=3\tsql=SELECT 1; CREATE USER u IDENTIFIED BY '***'\n");
}

// A test on text alone that works without a running log. Case is ignored and leading Unicode
// spaces are skipped, but the keyword must end as a word: a semicolon or form feed ends it,
// whereas "selected" and "select(1)" do not match.
TEST(QueryLogEligibility, ReadKeywordComesFirst) {
    struct Case {
        const char* text;
        bool want;
    };
    const Case cases[] = {
        {"SELECT 1", true},        {"SeLeCt 1", true},       {"select;", true},
        {"show\ftables", true},    {"DESC t", true},         {"describe table t", true},
        {"EXPLAIN SELECT 1", true}, {"\xC2\xA0\xE2\x80\x83 select 1", true},  // NBSP, EM SPACE first
        {"WITH x AS (SELECT 1) SELECT 1", false},  {"(SELECT 1)", false},
        {"selected", false},       {"select(1)", false},     {"INSERT INTO t VALUES (1)", false},
        {"", false},               {"  \t ", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(is_read_statement_text(c.text), c.want);
    }
}

TEST(QueryLogEligibility, NothingIsRecordedWhileTheLogIsNotRunning) {
    // Holds because no test starts the log in this process; a call to init_query_log outside a
    // child would break this test, depending on the order they run in.
    ASSERT_FALSE(is_running());
    EXPECT_FALSE(is_eligible("SELECT 1"));
    record("u", "main", "SELECT 1", "ok", 1ms);  // a no-op, and no crash without a queue
}

TEST_F(QueryLogDir, ReadStatementsAreRecordedWritesAreNot) {
    expect_in_child([&]() -> std::string {
        // The log must be running first, since is_eligible answers false for any text without it.
        // A cap of 0 means no size limit.
        init_query_log(dir_ / "query.log", 0);
        struct Case {
            const char* text;
            bool want;
        };
        const Case cases[] = {
            {"SELECT 1", true},
            {"select a from t where a > 1", true},
            {"SELECT 1 UNION ALL SELECT 2", true},
            {"SHOW TABLES", true},
            {"SHOW FULL PROCESSLIST", true},
            {"SHOW GRANTS FOR bob", true},
            {"DESCRIBE TABLE t", true},
            {"EXPLAIN SELECT * FROM t", true},
            // Refused by the engine with its parse error, and that refusal is recorded.
            {"SELECT FROM WHERE", true},
            {"desc t", true},
            {"SHOW UNIQUE INDEX STATUS FROM t", false},
            {"SHOW PERFORMANCE BASELINES", false},
            {"INSERT INTO t VALUES (1)", false},
            {"WITH x AS (SELECT 1) SELECT * FROM x", false},
            {"START BULK IMPORT", false},
            // The first statement decides.
            {"SELECT 1; INSERT INTO t VALUES (1)", true},
        };
        // Two SHOW statements are expected to be refused although they open with a read keyword,
        // so is_eligible decides on more than is_read_statement_text does.
        for (const Case& c : cases) {
            if (is_eligible(c.text) != c.want) return fmt::format("is_eligible(\"{}\") != {}", c.text, c.want);
        }
        return "";
    });
}

TEST_F(QueryLogDir, InitCreatesDirectoriesNamesItsThreadAndAppends) {
    // Neither "a" nor "b" exists yet, so init has to create both levels.
    const fs::path path = dir_ / "a" / "b" / "query.log";
    expect_in_child([&]() -> std::string {
        init_query_log(path, 0);
        if (!is_running()) return "not running";
        record("alice", "main", "SELECT 1", "ok", 2ms);
        record("bob", "main", "SHOW TABLES", "ok", 0ns);
        const std::vector<std::string> lines = wait_for_lines(path, 2);
        if (lines.size() != 2) return fmt::format("{} lines", lines.size());
        // Compares the ends only, because each line opens with the time of its recording.
        if (!lines[0].ends_with("\tuser=alice\tdatabase=main\tstatus=ok\telapsed_ms=2\tsql=SELECT 1") ||
            !lines[1].ends_with("\tuser=bob\tdatabase=main\tstatus=ok\telapsed_ms=0\tsql=SHOW TABLES")) {
            return fmt::format("lines \"{}\" \"{}\"", lines[0], lines[1]);
        }
        bool named = false;
        // Linux lists each thread of the process here. The kernel keeps 15 bytes of a thread's
        // name, which is why the expected text stops at "lo", and comm ends with a line feed.
        for (const fs::path& task : files_.list("/proc/self/task")) {
            named = named || files_.read_file_text(task / "comm") == "korvel-query-lo\n";
        }
        if (!named) return "no thread named korvel-query-lo";
        return "";
    });
    // What the child wrote stays; a file under the cap is appended to.
    EXPECT_THAT(read(path), ::testing::HasSubstr("sql=SHOW TABLES\n"));
}

TEST_F(QueryLogDir, SecondInitFailsAndTheFirstLogGoesOn) {
    const fs::path first = dir_ / "first.log";
    const fs::path second = dir_ / "second" / "second.log";
    expect_in_child([&]() -> std::string {
        init_query_log(first, 0);
        try {
            init_query_log(second, 0);
            return "second init succeeded";
        } catch (const DbError& e) {
            if (e.kind() != ErrorKind::Io || e.os_code() != EEXIST || e.message() != "query log is already initialized") {
                return "second init: " + e.debug();
            }
        }
        // The missing directory shows that the check for a running log comes before any work on
        // the new path.
        if (files_.exists(second.parent_path())) return "second init touched its path";
        record("u", "main", "SELECT 1", "ok", 0ns);
        if (wait_for_lines(first, 1).size() != 1) return "first log stopped";
        return "";
    });
}

TEST_F(QueryLogDir, FailedInitLeavesTheLogNotRunning) {
    // A regular file stands where init needs a directory, so creating the path fails whatever the
    // user's rights, root included.
    write(dir_ / "blocker", "a file where a directory must be");
    expect_in_child([&]() -> std::string {
        try {
            init_query_log(dir_ / "blocker" / "query.log", 0);
            return "init succeeded";
        } catch (const DbError& e) {
            if (e.kind() != ErrorKind::Io) return e.debug();
        }
        if (is_running()) return "running after a failed init";
        // Tried in the same process, to show that the failed start did not use up the one start a
        // process gets.
        init_query_log(dir_ / "query.log", 0);
        return is_running() ? "" : "not running after a good init";
    });
}

TEST_F(QueryLogDir, StartUpRotatesOnlyAFileLargerThanTheCap) {
    constexpr std::uint64_t kMiB = 1024 * 1024;
    struct Case {
        const char* name;
        std::uint64_t cap_mb;
        std::size_t size;
        bool rotated;
    };
    const Case cases[] = {
        {"over", 1, kMiB + 1, true},
        {"exact", 1, kMiB, false},
        {"no_cap", 0, kMiB + 1, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const fs::path path = dir_ / (std::string(c.name) + ".log");
        // The closing line feed is part of the size, hence size - 1 filler bytes. The "exact" case
        // holds 1,048,576 bytes and stays, since only a larger file is rotated.
        write(path, std::string(c.size - 1, 'x') + "\n");
        write(rotated_path(path), "older generation\n");
        {
            QueryLogFile file = open_query_log_file(files_, path, c.cap_mb);
            file.file.write_all({reinterpret_cast<const std::uint8_t*>("new\n"), 4});
        }
        // After a rotation the new file holds just the 4 bytes of "new\n"; otherwise they follow
        // the old content. The older generation is 17 bytes long and is replaced, not kept, when
        // the file rotates.
        EXPECT_EQ(files_.stat(path)->size, c.rotated ? 4 : c.size + 4);
        EXPECT_EQ(files_.stat(rotated_path(path))->size, c.rotated ? c.size : 17);
    }
    // Nothing to rotate: the file is simply created.
    QueryLogFile fresh = open_query_log_file(files_, dir_ / "fresh.log", 1);
    EXPECT_TRUE(files_.exists(dir_ / "fresh.log"));
    EXPECT_FALSE(files_.exists(dir_ / "fresh.log.1"));
}

TEST(QueryLogRotation, NamesAndCap) {
    EXPECT_EQ(rotated_path("/var/log/korvel-query.log"), fs::path("/var/log/korvel-query.log.1"));
    EXPECT_EQ(rotated_path("query"), fs::path("query.1"));
    // The byte 0xFF never occurs in valid UTF-8. For this name ".1" takes the place of ".log",
    // whereas the first name keeps ".log" and gains ".1".
    EXPECT_EQ(rotated_path(fs::path("/l/q\xFF.log")), fs::path("/l/q\xFF.1"));
    EXPECT_EQ(size_limit_bytes(0), 0u);
    EXPECT_EQ(size_limit_bytes(3), 3u << 20);
    // The largest cap that fits: (2^44 - 1) MiB is 2^64 - 2^20 bytes. One MiB more would be 2^64
    // and wrap to 0, which means no cap, so the result is held at UINT64_MAX.
    EXPECT_EQ(size_limit_bytes((std::uint64_t{1} << 44) - 1), ((std::uint64_t{1} << 44) - 1) << 20);
    EXPECT_EQ(size_limit_bytes(std::uint64_t{1} << 44), UINT64_MAX);
}

TEST_F(QueryLogDir, WriterAppendsInOrderAndGoesOnAfterAFailedWrite) {
    auto faults = std::make_shared<platform::FaultInjector>();
    const platform::FileLayer files(faults);
    const fs::path path = dir_ / "q.log";
    auto [tx, rx] = common::bounded_channel::make<std::string>(kQueueCapacity);
    QueryLogFile file = open_query_log_file(files, path, 0);
    // Set before the writer thread starts, so that its first write is the one that fails.
    faults->add({platform::FileOp::Write, ENOSPC});
    ::testing::internal::CaptureStderr();
    auto backlog = std::make_shared<Backlog>(0);
    std::thread writer(query_log_writer, std::move(file), std::move(rx), backlog);
    ASSERT_TRUE(offer_line(tx, *backlog, "lost\n"));
    // Holds the numbered lines back until the fault has struck, for up to 2 s, so that the failed
    // write can contain nothing but "lost".
    for (int i = 0; i < 200 && faults->injected() == 0; ++i) std::this_thread::sleep_for(10ms);
    for (int i = 0; i < 1000; ++i) ASSERT_TRUE(offer_line(tx, *backlog, fmt::format("line {}\n", i)));
    // Must come before the join, which would otherwise wait forever for a writer still expecting
    // lines.
    tx.close();
    writer.join();  // the writer ends once its last sender is gone
    // The lost line is taken off the backlog too; counting only successful writes would leave 1
    // here.
    EXPECT_EQ(backlog->load(), 0u);
    const std::string err = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(err, "korvel query log write failed: I/O error: No space left on device\n");
    const std::vector<std::string> lines = split_lines(read(path));
    ASSERT_EQ(lines.size(), 1000u);
    for (int i = 0; i < 1000; ++i) ASSERT_EQ(lines[static_cast<std::size_t>(i)], fmt::format("line {}", i));
}

// The line's length is added to the file's size before writing: 1 MiB - 5 plus 5 just reaches the
// cap and stays, plus 6 passes it and rotates first. A line is never split between two files.
TEST_F(QueryLogDir, LinePastTheCapGoesToAFreshFile) {
    constexpr std::uint64_t kMiB = 1024 * 1024;
    struct Case {
        const char* name;
        std::uint64_t cap_mb;
        std::size_t size;  // the file's size before the line
        std::size_t line;  // the line's length
        bool rotated;
    };
    const Case cases[] = {
        {"reaches_the_cap", 1, kMiB - 5, 5, false},
        {"passes_the_cap", 1, kMiB - 5, 6, true},
        // An empty file is not rotated, or an empty generation would replace the older one.
        {"longer_than_the_cap", 1, 0, kMiB + 10, false},
        {"no_cap", 0, kMiB, 10, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const fs::path path = dir_ / (std::string(c.name) + ".log");
        const std::string before = c.size == 0 ? std::string() : std::string(c.size - 1, 'x') + "\n";
        write(path, before);
        write(rotated_path(path), "older generation\n");
        QueryLogFile file = open_query_log_file(files_, path, c.cap_mb);
        const std::string line = std::string(c.line - 1, 'l') + "\n";
        write_query_log_line(file, line);
        EXPECT_EQ(read(path), c.rotated ? line : before + line);
        EXPECT_EQ(read(rotated_path(path)), c.rotated ? before : "older generation\n");
    }
    // The line longer than the cap sits alone in its file: the next line rotates it away.
    const fs::path path = dir_ / "longer_than_the_cap.log";
    // Built by hand because open_query_log_file would rotate this file, 10 bytes over its cap, as
    // it opens it, and the rotation has to come from the write.
    QueryLogFile file{files_, path, size_limit_bytes(1), files_.open(path, platform::OpenMode::Append)};
    write_query_log_line(file, "next\n");
    EXPECT_EQ(read(path), "next\n");
    EXPECT_EQ(files_.stat(rotated_path(path))->size, kMiB + 10);
}

TEST_F(QueryLogDir, FailedRotationLosesItsLineAndTheNextTriesAgain) {
    auto faults = std::make_shared<platform::FaultInjector>();
    const platform::FileLayer files(faults);
    const fs::path path = dir_ / "q.log";
    write(path, "old\n");
    QueryLogFile file = open_query_log_file(files, path, 1);
    // "old\n" has 4 bytes, so the 11 of the first line make 15 and the 7 of the second make 11.
    // Both pass 8 and call for a rotation, but only the first meets the failing rename.
    file.limit = 8;  // a cap of bytes, not MiB, so that short lines pass it
    faults->add({platform::FileOp::Rename, EACCES});
    EXPECT_THROW(write_query_log_line(file, "first line\n"), DbError);
    EXPECT_FALSE(file.file.is_open()) << "a failed rotation leaves the file closed";
    // Has to cope with the closed file: it tries the rotation again, then opens a fresh file for
    // its own line.
    write_query_log_line(file, "second\n");
    EXPECT_EQ(read(path), "second\n");
    EXPECT_EQ(read(rotated_path(path)), "old\n");
}

TEST_F(QueryLogDir, CloseWritesWhatWasRecordedAndDropsTheRest) {
    const fs::path path = dir_ / "closing.log";
    expect_in_child([&]() -> std::string {
        init_query_log(path, 0);
        // 500 lines fit the queue even if the writer takes none of them meanwhile, so a missing
        // line can only be the fault of the close.
        for (int i = 0; i < 500; ++i) record("u", "main", fmt::format("SELECT {}", i), "ok", 0ns);
        if (!close_query_log(std::chrono::steady_clock::now() + 1s)) return "the writer did not finish in time";
        // No waiting: the close has written them.
        const std::vector<std::string> lines = split_lines(read(path));
        if (lines.size() != 500) return fmt::format("{} lines at the close", lines.size());
        record("u", "main", "SELECT late", "ok", 0ns);
        if (!close_query_log(std::chrono::steady_clock::now() + 1s)) return "a second close waited";
        // Gives a late line that was wrongly accepted time to reach the file before the check.
        std::this_thread::sleep_for(50ms);
        if (read(path).find("SELECT late") != std::string::npos) return "a record after the close was written";
        return "";
    });
}

TEST(QueryLogQueue, OfferDropsWhenFullOrWithoutWriter) {
    auto [tx, rx] = common::bounded_channel::make<std::string>(kQueueCapacity);
    Backlog backlog{0};
    // Nothing reads from rx, so exactly kQueueCapacity offers succeed. The refused one must leave
    // the backlog unchanged, or the count would drift away from what is queued.
    for (std::size_t i = 0; i < kQueueCapacity; ++i) ASSERT_TRUE(offer_line(tx, backlog, "line\n"));
    EXPECT_FALSE(offer_line(tx, backlog, "dropped\n"));
    EXPECT_EQ(backlog.load(), kQueueCapacity);

    auto [gone_tx, gone_rx] = common::bounded_channel::make<std::string>(kQueueCapacity);
    gone_rx.close();
    Backlog none{0};
    EXPECT_FALSE(offer_line(gone_tx, none, "dropped\n"));
    EXPECT_EQ(none.load(), 0u);
}

TEST_F(QueryLogDir, FullQueueDropsLinesWithoutWaiting) {
    const fs::path path = dir_ / "stalled.log";
    expect_in_child([&]() -> std::string {
        // The writer's first write waits until the test lets it go: a disk that has stalled.
        struct Stall {
            std::mutex mu;
            std::condition_variable cv;
            bool entered = false;
            bool released = false;
        };
        // Shared with the hook, which the writer thread may still be running after this body has
        // returned early.
        auto stall = std::make_shared<Stall>();
        auto faults = std::make_shared<platform::FaultInjector>();
        faults->on_call([stall](platform::FileOp op, const fs::path&) {
            // The hook sees other file operations as well, such as the open during init; stalling
            // those would block this thread before it could release anything.
            if (op != platform::FileOp::Write) return;
            std::unique_lock lock(stall->mu);
            stall->entered = true;
            stall->cv.notify_all();
            (void)korvel::test::wait_on(
                stall->cv, lock, [&] { return stall->released; }, "the test to release the stalled write");
        });
        init_query_log(path, 0, platform::FileLayer(faults));
        record("u", "main", "SELECT 0", "ok", 0ns);
        {
            std::unique_lock lock(stall->mu);
            // Once the writer is inside its write, "SELECT 0" has left the queue and all 8192
            // places are free. Without this wait the number of dropped lines would depend on
            // timing.
            if (!stall->cv.wait_for(lock, 20s, [&] { return stall->entered; })) return "writer never wrote";
        }
        constexpr int kOffered = static_cast<int>(kQueueCapacity) + 500;
        const auto t0 = std::chrono::steady_clock::now();
        // Numbers 1 to 8192 fill the queue; 8193 to 8692 find it full.
        for (int i = 1; i <= kOffered; ++i) record("u", "main", fmt::format("SELECT {}", i), "ok", 0ns);
        const auto spent = std::chrono::steady_clock::now() - t0;
        {
            // Released before the time is judged, so that a failure does not leave the writer
            // stuck. The flag stays set, so later writes pass the hook at once.
            std::lock_guard lock(stall->mu);
            stall->released = true;
            stall->cv.notify_all();
        }
        if (spent > 10s) return "records waited for the stalled writer";
        // The line the writer holds, then the queue's 8192; the 500 after them were dropped.
        const std::vector<std::string> lines = wait_for_lines(path, kQueueCapacity + 1);
        // wait_for_lines returns as soon as enough lines are there; the pause lets any surplus
        // line show up in the second read.
        std::this_thread::sleep_for(100ms);
        const std::vector<std::string> settled = split_lines(read(path));
        if (settled.size() != kQueueCapacity + 1) return fmt::format("{} lines", settled.size());
        // The last line must be number 8192: a full queue drops the newest lines and keeps those
        // already waiting.
        if (!settled.back().ends_with(fmt::format("sql=SELECT {}", kQueueCapacity))) return settled.back();
        return "";
    });
}

}  // namespace
}  // namespace korvel::net::query_log
