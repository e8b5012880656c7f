#pragma once
// The query log: a text file apart from the event log, one line per recorded read statement. Lines are
// built on the request's own thread and offered to a bounded queue that one writer thread drains into the
// file; the offer never waits, so a stalled disk costs lines, never a request.
//
//   query_log::init_query_log(path, max_size_mb);   // once per process, at start-up
//   const bool recorded = query_log::is_eligible(trimmed_sql);   // before the request runs
//   ... if (recorded) query_log::record(user, database, trimmed_sql, "ok", elapsed);
//
// Line: "<RFC 3339 time>\tuser=<u>\tdatabase=<d>\tstatus=<s>\telapsed_ms=<n>\tsql=<text>\n"; the four text
// fields are escaped so that a line holds no tab but its five separators and no line feed but its last.
// Every function may be called from any thread.

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "common/bounded_channel.h"
#include "common/log_writer.h"
#include "platform/fs.h"

namespace korvel::sql::parser {
struct Statement;
}  // namespace korvel::sql::parser

namespace korvel::net::query_log {

namespace fs = std::filesystem;

inline constexpr std::size_t kQueueCapacity = 8192;
// The thread's logical name; the OS keeps its first 15 bytes.
inline constexpr std::string_view kWriterThreadName = "korvel-query-log";
inline constexpr std::string_view kAlreadyInitialized = "query log is already initialized";

// The event log's line channel and its backlog count (common/log_writer.h): an empty item is the close
// request, never a line.
using LineSender = common::log_writer::LineSender;
using LineReceiver = common::log_writer::LineReceiver;
using Backlog = common::log_writer::Backlog;

// ---- the writer

// Starts the process's query log: creates the file's missing parent directories, rotates the file to
// "<file>.1" when it is larger than `max_size_mb` MiB (0: no cap), opens it for appending and starts the
// writer thread, which lives as long as the process. Throws the `Io` DbError of the failed step; a second
// call throws `Io` "query log is already initialized" (EEXIST) and touches nothing, the first log running on.
// `files` is the file layer the writer uses for the rest of its life.
void init_query_log(const fs::path& path, std::uint64_t max_size_mb, const platform::FileLayer& files = {});

// True once `init_query_log` has succeeded.
bool is_running();

// The cap in bytes: `max_size_mb` MiB, saturating at the largest 64-bit value; 0 means none.
std::uint64_t size_limit_bytes(std::uint64_t max_size_mb);
// The name a file is rotated to: the path with ".1" appended; for a file name that is not UTF-8, the path
// with its extension replaced by "1".
fs::path rotated_path(const fs::path& path);
// Moves the file at `path` to its rotated name, replacing an older rotated file; nothing to do without one.
void rotate_query_log(const platform::FileLayer& files, const fs::path& path);

// The file the writer thread owns. Move-only; one thread.
struct QueryLogFile {
    platform::FileLayer files;
    fs::path path;
    std::uint64_t limit = 0;  // bytes, 0: none
    platform::File file;      // open for appending; closed while a rotation or its reopening failed
};

// Start-up's file steps: parent directories, rotation past the cap, the open for appending.
QueryLogFile open_query_log_file(const platform::FileLayer& files, const fs::path& path, std::uint64_t max_size_mb);

// Appends one line, each its own write. With a cap, a line that would take the file at the path past it
// first closes the file, rotates it and opens a fresh one (a line longer than the cap still goes whole into
// the fresh file); when the size cannot be read the line goes to the open file unchecked. A failed rotation
// or reopening throws and leaves the file closed, so the next line tries again.
void write_query_log_line(QueryLogFile& file, std::string_view line);

// The writer thread's body: writes the lines it takes from `lines`, lowering `backlog` for each, until every
// sender is gone or the close request comes. A failed line is reported on stderr as "korvel query log write
// failed: {}" and lost; the next one is tried.
void query_log_writer(QueryLogFile file, LineReceiver lines, std::shared_ptr<Backlog> backlog);

// Writes what was recorded before the call and ends the writer; waits for that until `deadline`. True when
// it finished in time or no query log runs. Later records are dropped.
bool close_query_log(std::chrono::steady_clock::time_point deadline);

// ---- records

// True when the first word, after leading Unicode white space and up to a space, tab, line feed, form feed,
// carriage return or ";", is SHOW, DESC, SELECT, EXPLAIN or DESCRIBE in any ASCII case.
bool is_read_statement_text(std::string_view text);

// Whether the request with this (trimmed) statement text is recorded: never while the query log is not
// running (nothing is parsed then); else a read keyword first, and a text that does not parse or whose first
// statement is a query, a set operation, EXPLAIN or one of the recorded SHOW kinds.
bool is_eligible(std::string_view trimmed_sql);
// The same, the text's statements given by `parse`, which runs only past the keyword test and whose `DbError`
// is a text that does not parse: a caller that needs the statements as well parses the text once.
bool is_eligible(std::string_view trimmed_sql,
                 const std::function<const std::vector<sql::parser::Statement>&()>& parse);

// Builds the line of one request, stamped now, and offers it to the writer; does nothing while the query log
// is not running, and a line the queue cannot take is dropped without a word. `status` is "ok",
// "error:not_logged_in" or "error:" and the error's display text.
void record(std::string_view user, std::string_view database, std::string_view sql, std::string_view status,
            std::chrono::nanoseconds elapsed);

// Backslash doubled first, then tab, carriage return and line feed as "\t", "\r" and "\n".
std::string escape_field(std::string_view text);

// UTC, "2026-12-17T04:47:25+00:00", with ".120", ".123456" or ".123456700" (the fewest of 3, 6 or 9 digits
// that show it exactly) when the sub-second part is not zero.
std::string format_time(std::chrono::system_clock::time_point time);

// Whole milliseconds, truncated; 0 for a negative duration.
std::uint64_t elapsed_ms(std::chrono::nanoseconds elapsed);

// The whole line `record` offers, stamped `time`: password literals masked, `sql` trimmed, fields escaped.
std::string format_line(std::chrono::system_clock::time_point time, std::string_view user,
                        std::string_view database, std::string_view sql, std::string_view status,
                        std::chrono::nanoseconds elapsed);

}  // namespace korvel::net::query_log
