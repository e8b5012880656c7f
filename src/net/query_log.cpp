/*
 * Turns finished read requests into escaped text lines and appends them to a size-capped file from
 * one background thread. A request asks `is_eligible` first, then `record` builds the line and
 * offers it to the queue; `query_log_writer` takes it out and `write_query_log_line` rotates the
 * file if needed and writes. Both sides meet in the `RunningLog` behind `g_running`, and until
 * `init_query_log` has published that, eligibility is false and records do nothing.
 * `close_query_log` sends an empty item through the same queue and waits for the thread's exit
 * mark.
 */
#include "net/query_log.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <limits>
#include <mutex>
#include <optional>
#include <span>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "base/ascii.h"
#include "base/civil_date.h"
#include "base/error.h"
#include "base/saturating.h"
#include "common/password_mask.h"
#include "platform/std_stream.h"
#include "platform/thread_name.h"
#include "sql/functions/utf8.h"
#include "sql/parser/parser.h"
#include "sql/parser/statement.h"
#include "storage/segment/path_text.h"

namespace korvel::net::query_log {

namespace {

namespace bounded_channel = common::bounded_channel;
namespace utf8 = sql::execution::functions::utf8;
using common::put_digits;
using sql::parser::Statement;

// The process's queue, set once by `init_query_log` and never released: request threads read it without a
// lock, and the writer thread lives as long as the process.
struct RunningLog {
    LineSender sender;
    std::shared_ptr<Backlog> backlog;
    std::shared_ptr<common::log_writer::WriterExit> exit;
    // Set by the first `close_query_log` call and not cleared again.
    std::atomic<bool> closing{false};
};
// Held for the whole of `init_query_log`, so two starts at once cannot both find `g_running` null.
// Readers of `g_running` do not take it.
std::mutex g_init_mu;
std::atomic<RunningLog*> g_running{nullptr};

// The acquire load pairs with the release store in `init_query_log`: a thread that sees the
// pointer also sees the fields behind it filled in.
RunningLog* running_log() { return g_running.load(std::memory_order_acquire); }

void append_number(std::string& out, std::uint64_t value) {
    // Twenty characters hold the largest 64-bit value, 18446744073709551615. The digits are laid
    // down backwards from the end of the buffer, and the minimum of one digit makes zero print as
    // "0".
    char buf[20];
    char* first = put_digits(buf + sizeof buf, value, 1);
    out.append(first, static_cast<std::size_t>(buf + sizeof buf - first));
}

void append_time(std::string& out, std::chrono::system_clock::time_point time) {
    constexpr std::int64_t kNanosPerSecond = 1'000'000'000;
    const std::int64_t ns = std::chrono::duration_cast<std::chrono::nanoseconds>(time.time_since_epoch()).count();
    std::int64_t secs = ns / kNanosPerSecond;
    std::int64_t frac = ns % kNanosPerSecond;
    // Division truncates toward zero, so times before 1970 need a borrow here and again for the
    // day. One nanosecond before the epoch gives secs 0 and frac -1, which become -1 and
    // 999999999; then day -1 and second 86399, printed as 1969-12-31T23:59:59.999999999+00:00.
    if (frac < 0) {
        frac += kNanosPerSecond;
        --secs;
    }
    std::int64_t days = secs / 86400;
    std::int64_t second_of_day = secs % 86400;
    if (second_of_day < 0) {
        second_of_day += 86400;
        --days;
    }
    const base::civil::CivilDate date = base::civil::civil_from_days(days);
    // "YYYY-MM-DDTHH:MM:SS" then ".fffffffff" at most: the nanosecond clock spans the years 1677 to 2262, four
    // digits and no sign.
    char buf[30] = "0000-00-00T00:00:00";
    // Each pointer is the end of its field, one past the last digit, so the separators already in
    // the buffer stay untouched.
    put_digits(buf + 4, static_cast<std::uint64_t>(date.year), 4);
    put_digits(buf + 7, static_cast<std::uint64_t>(date.month), 2);
    put_digits(buf + 10, static_cast<std::uint64_t>(date.day), 2);
    put_digits(buf + 13, static_cast<std::uint64_t>(second_of_day / 3600), 2);
    put_digits(buf + 16, static_cast<std::uint64_t>(second_of_day / 60 % 60), 2);
    put_digits(buf + 19, static_cast<std::uint64_t>(second_of_day % 60), 2);
    std::size_t len = 19;
    if (frac != 0) {
        buf[len++] = '.';
        auto f = static_cast<std::uint64_t>(frac);
        int digits = 9;
        // The shortened value still needs its width for leading zeros: 5000000 ns becomes 5 with
        // three digits, ".005", and 1500 ns is not a whole number of microseconds, so it stays at
        // nine, ".000001500".
        if (f % 1'000'000 == 0) {
            f /= 1'000'000;
            digits = 3;
        } else if (f % 1'000 == 0) {
            f /= 1'000;
            digits = 6;
        }
        len += static_cast<std::size_t>(digits);
        put_digits(buf + len, f, digits);
    }
    out.append(buf, len);
    out += "+00:00";
}

// Whether some byte of the eight in `w` is a backslash, tab, carriage return or line feed.
bool word_needs_escape(std::uint64_t w) {
    constexpr std::uint64_t kOnes = 0x0101010101010101ull;
    constexpr std::uint64_t kHigh = 0x8080808080808080ull;
    // The XOR below turns a matching byte into zero. Subtracting one from it borrows and sets its
    // high bit, while `~x` rules out bytes whose high bit was set before: a tab gives 0x00, then
    // 0xFF, then 0x80. A borrow can also mark a byte above a true match, so the result says
    // whether there is a match, not where.
    auto has_zero = [](std::uint64_t x) { return (x - kOnes) & ~x & kHigh; };
    return (has_zero(w ^ (kOnes * '\\')) | has_zero(w ^ (kOnes * '\t')) | has_zero(w ^ (kOnes * '\r')) |
            has_zero(w ^ (kOnes * '\n'))) != 0;
}

bool needs_escape(char c) { return c == '\\' || c == '\t' || c == '\r' || c == '\n'; }

// One pass giving what the four replacements in turn give: none of them makes a byte a later one replaces.
// Runs of eight bytes with nothing to escape are skipped a word at a time.
void append_escaped(std::string& out, std::string_view text) {
    // `start` is the first byte not yet copied out. For a, tab, b the loop copies "a" at index 1,
    // adds the two-character escape and sets `start` to 2; the append after the loop brings the
    // "b".
    std::size_t start = 0;
    std::size_t i = 0;
    while (i < text.size()) {
        if (i + 8 <= text.size()) {
            std::uint64_t w;
            // Copied rather than read through a cast pointer, since the text may start at any
            // alignment. Byte order does not matter to a yes-or-no answer.
            std::memcpy(&w, text.data() + i, 8);
            if (!word_needs_escape(w)) {
                i += 8;
                continue;
            }
        }
        // Reached for a word with a match or for a tail shorter than eight bytes. At most eight
        // bytes are checked singly before the word test resumes.
        const std::size_t stop = std::min(i + 8, text.size());
        for (; i < stop; ++i) {
            const char c = text[i];
            if (!needs_escape(c)) continue;
            out.append(text.substr(start, i - start));
            out += '\\';
            out += c == '\\' ? '\\' : c == '\t' ? 't' : c == '\r' ? 'r' : 'n';
            start = i + 1;
        }
    }
    out.append(text.substr(start));
}

// A view of the same bytes, valid only as long as `text` is.
std::span<const std::uint8_t> bytes_of(std::string_view text) {
    return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

void report_write_failure(const DbError& e) {
    platform::write_std_stream(platform::StdStream::Err,
                               fmt::format("korvel query log write failed: {}\n", e.display()));
}

// The statement kinds the query log records: the queries and the SHOW and EXPLAIN kinds that read.
bool is_recorded_kind(const Statement& statement) {
    // A kind left out of this list goes unrecorded even when its text passes the keyword test.
    return statement.is<Statement::Select>() || statement.is<Statement::Union>() ||
           statement.is<Statement::ShowTables>() || statement.is<Statement::ShowDatabases>() ||
           statement.is<Statement::ShowColumns>() || statement.is<Statement::ShowIndexes>() ||
           statement.is<Statement::ShowCreateTable>() || statement.is<Statement::ShowUsers>() ||
           statement.is<Statement::ShowRoles>() || statement.is<Statement::ShowGrants>() ||
           statement.is<Statement::ShowPartitions>() || statement.is<Statement::ShowStats>() ||
           statement.is<Statement::ShowEngines>() || statement.is<Statement::ShowProcesslist>() ||
           statement.is<Statement::Explain>();
}

}  // namespace

// ---- the writer

std::uint64_t size_limit_bytes(std::uint64_t max_size_mb) {
    constexpr std::uint64_t kMiB = 1024 * 1024;
    // Tested by division, before the product can wrap: 17592186044415 MiB still fits in 64 bits,
    // one more saturates.
    if (max_size_mb > std::numeric_limits<std::uint64_t>::max() / kMiB) return std::numeric_limits<std::uint64_t>::max();
    return max_size_mb * kMiB;
}

fs::path rotated_path(const fs::path& path) {
    // For example "query.log" becomes "query.log.1".
    if (storage::segment::path_text::utf8_file_name(path)) return storage::segment::path_text::with_suffix(path, ".1");
    return storage::segment::path_text::with_extension(path, "1");
}

void rotate_query_log(const platform::FileLayer& files, const fs::path& path) {
    if (!files.stat_or_error(path).stat) return;
    // The rename replaces an older rotated file in one step, so one generation is always there.
    files.rename(path, rotated_path(path));
}

QueryLogFile open_query_log_file(const platform::FileLayer& files, const fs::path& path, std::uint64_t max_size_mb) {
    if (path.has_parent_path()) files.create_directories(path.parent_path());
    const std::uint64_t limit = size_limit_bytes(max_size_mb);
    if (limit != 0) {
        // Rotation comes before the open, so the handle refers to the file at `path` and not to
        // the one just moved away. With a cap of 1 MiB, 1048576 bytes stay and 1048577 rotate.
        const std::optional<platform::FileStat> stat = files.stat(path);
        // A file of exactly the cap stays.
        if (stat && stat->size > limit) rotate_query_log(files, path);
    }
    platform::File file = files.open(path, platform::OpenMode::Append);
    return QueryLogFile{files, path, limit, std::move(file)};
}

void write_query_log_line(QueryLogFile& file, std::string_view line) {
    if (file.limit != 0) {
        const platform::StatResult now = file.files.stat_or_error(file.path);
        // An empty file is never rotated: it would replace the older generation with nothing.
        if (now.stat && now.stat->size > 0 && base::saturating_add(now.stat->size, line.size()) > file.limit) {
            // The handle is closed before the rename, which some platforms refuse on an open file.
            // It also stays closed if a step below throws, which the check further down relies on.
            file.file = platform::File();
            rotate_query_log(file.files, file.path);
            file.file = file.files.open(file.path, platform::OpenMode::Append);
        }
    }
    // Picks up after an earlier line whose rotation or reopening failed.
    if (!file.file.is_open()) file.file = file.files.open(file.path, platform::OpenMode::Append);
    file.file.write_all(bytes_of(line));
}

void query_log_writer(QueryLogFile file, LineReceiver lines, std::shared_ptr<Backlog> backlog) {
    platform::set_current_thread_name(kWriterThreadName);
    std::optional<std::string> line;
    while ((line = lines.recv())) {
        // Lowered as soon as an item leaves the queue, before it is written, and for the close
        // request too, so the count follows the queue and not the disk.
        backlog->fetch_sub(1, std::memory_order_relaxed);
        // No record can be mistaken for this, as `format_line` ends every line with a line feed.
        if (line->empty()) break;  // the close request
        // Caught inside the loop, so one failed write does not end the thread.
        try {
            write_query_log_line(file, *line);
        } catch (const DbError& e) {
            report_write_failure(e);
        }
    }
}

void init_query_log(const fs::path& path, std::uint64_t max_size_mb, const platform::FileLayer& files) {
    std::lock_guard lock(g_init_mu);
    // Checked before any file step: a second start must not rotate the file the first writer appends to.
    if (running_log()) throw DbError::io(common::SystemError{EEXIST, std::string(kAlreadyInitialized)});
    // Nothing is published until the file is open and the thread has started, so a failure in
    // either leaves the log not running and a later call may try again.
    QueryLogFile file = open_query_log_file(files, path, max_size_mb);
    auto [sender, receiver] = bounded_channel::make<std::string>(kQueueCapacity);
    auto backlog = std::make_shared<Backlog>(0);
    auto exit = std::make_shared<common::log_writer::WriterExit>();
    try {
        // The thread takes sole ownership of the file and the receiver and shares `backlog` and
        // `exit` with the `RunningLog`. Being detached it cannot be joined, so `exit->mark()` is
        // how `close_query_log` learns that it has ended.
        std::thread([file = std::move(file), lines = std::move(receiver), backlog, exit]() mutable {
            query_log_writer(std::move(file), std::move(lines), backlog);
            exit->mark();
        }).detach();
    } catch (const std::system_error& e) {
        throw DbError::io(common::SystemError{e.code().value(), e.code().message()});
    }
    auto* running = new RunningLog{std::move(sender), std::move(backlog), std::move(exit)};
    g_running.store(running, std::memory_order_release);
}

bool close_query_log(std::chrono::steady_clock::time_point deadline) {
    RunningLog* log = running_log();
    // Once: a second close request would wait behind a writer that is gone.
    if (!log || log->closing.exchange(true)) return true;
    // The deadline is a point in time, so queuing the request and waiting for the exit share one
    // time budget.
    if (!common::log_writer::request_close(log->sender, *log->backlog, deadline)) return false;
    return log->exit->wait_until(deadline);
}

bool is_running() { return running_log() != nullptr; }

// ---- records

bool is_read_statement_text(std::string_view text) {
    text = utf8::trim(text, true, false);
    // With no delimiter `end` is npos and the whole text is the word. The word must match in full:
    // "SELECT;" passes, "selected" does not.
    const std::size_t end = text.find_first_of(" \t\n\f\r;");
    const std::string_view word = text.substr(0, end);
    for (std::string_view keyword : {"show", "desc", "select", "explain", "describe"}) {
        if (common::ascii_iequals(word, keyword)) return true;
    }
    return false;
}

bool is_eligible(std::string_view trimmed_sql) {
    std::vector<Statement> statements;
    // `statements` lives in this frame, so the reference the callback returns stays valid while
    // the other overload reads it.
    return is_eligible(trimmed_sql, [&]() -> const std::vector<Statement>& {
        statements = sql::parser::parse_sql(trimmed_sql);
        return statements;
    });
}

bool is_eligible(std::string_view trimmed_sql, const std::function<const std::vector<Statement>&()>& parse) {
    // The cheap tests come first, so a write statement or a stopped log never costs a parse here.
    if (!is_running() || !is_read_statement_text(trimmed_sql)) return false;
    try {
        const std::vector<Statement>& statements = parse();
        // The first statement decides for the whole text, and a text that parses to no statements
        // is not recorded.
        return !statements.empty() && is_recorded_kind(statements.front());
    } catch (const DbError&) {
        // The engine refuses it with the same parse error, and that refusal is recorded.
        return true;
    }
}

void record(std::string_view user, std::string_view database, std::string_view sql, std::string_view status,
            std::chrono::nanoseconds elapsed) {
    RunningLog* log = running_log();
    if (!log) return;
    // A line the full queue would drop is not built: a stalled disk then costs a request one load.
    if (log->backlog->load(std::memory_order_relaxed) >= kQueueCapacity) return;
    common::log_writer::offer_line(log->sender, *log->backlog,
                                   format_line(std::chrono::system_clock::now(), user, database, sql, status, elapsed));
}

std::string escape_field(std::string_view text) {
    std::string out;
    // Each escape adds one byte, so up to eight fit without growing the string.
    out.reserve(text.size() + 8);
    append_escaped(out, text);
    return out;
}

std::string format_time(std::chrono::system_clock::time_point time) {
    std::string out;
    append_time(out, time);
    return out;
}

std::uint64_t elapsed_ms(std::chrono::nanoseconds elapsed) {
    // The sign is tested before the cast, which would turn a negative count into a huge number.
    // 1999999 ns gives 1.
    return elapsed.count() <= 0 ? 0 : static_cast<std::uint64_t>(elapsed.count() / 1'000'000);
}

std::string format_line(std::chrono::system_clock::time_point time, std::string_view user,
                        std::string_view database, std::string_view sql, std::string_view status,
                        std::chrono::nanoseconds elapsed) {
    // Masking runs before escaping, so it sees the statement's own quotes and backslashes and not
    // doubled ones.
    const std::string masked = common::mask_password_literals(utf8::trim(sql));
    std::string line;
    // The 96 covers the fixed parts: 42 bytes of labels and line feed, at most 35 of time and 13
    // digits of milliseconds make 90. Escapes may still grow the string.
    line.reserve(96 + user.size() + database.size() + status.size() + masked.size());
    append_time(line, time);
    line += "\tuser=";
    append_escaped(line, user);
    line += "\tdatabase=";
    append_escaped(line, database);
    line += "\tstatus=";
    append_escaped(line, status);
    line += "\telapsed_ms=";
    append_number(line, elapsed_ms(elapsed));
    line += "\tsql=";
    append_escaped(line, masked);
    line += '\n';
    return line;
}

}  // namespace korvel::net::query_log
