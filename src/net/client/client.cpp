/*
 * Drives one client session from connect to exit status, with its steps strictly in order:
 * connect, login, ping, statements, close. The session shares one `FrontIo`, so buffered output
 * and error text keep their order. A statement goes through `execute_query`, and its outcome is
 * either a server error, reported by the caller, or rows or a count, printed with timings.
 * Failures before the statements, except the ping's, end the run with status 1, as does a failed
 * one-shot statement; the interactive loop reports a failed statement and prompts again.
 */
#include "net/client/client.h"

#include <csignal>
#include <chrono>
#include <optional>
#include <string_view>
#include <utility>
#include <variant>

#include <fmt/format.h>

#include "base/ascii.h"
#include "base/error.h"
#include "net/client/connection.h"
#include "net/client/password.h"
#include "net/client/query.h"
#include "net/client/render.h"
#include "sql/functions/utf8.h"
#include "storage/segment/path_text.h"

namespace korvel::net::client {
namespace {

using Clock = std::chrono::steady_clock;

enum class PrintResult { Printed, OutputFailed };

// The client's output: one buffer over the output descriptor, flushed after each statement's output and
// before each prompt, and the error stream. A failed output write is reported where the front end checks
// (row output, timing line, prompt); the fixed lines leave their failure for the next check.
struct FrontIo {
    // Both `FILE` pointers are borrowed from the caller's streams and are not closed here.
    std::FILE* in;
    BufferedWriter out;
    std::FILE* err;
};

template <class... Args>
void front_say(FrontIo& io, fmt::format_string<Args...> format, Args&&... args) {
    (void)io.out.write(fmt::format(format, std::forward<Args>(args)...));
}

// Standard output first, so that the two streams read in order on one terminal.
template <class... Args>
void front_complain(FrontIo& io, fmt::format_string<Args...> format, Args&&... args) {
    (void)io.out.flush();
    const std::string text = fmt::format(format, std::forward<Args>(args)...);
    (void)std::fwrite(text.data(), 1, text.size(), io.err);
}

// The text goes to the error stream because the output itself has failed; the flush tried on the
// way there may fail again and is ignored.
PrintResult front_output_failed(FrontIo& io, const common::SystemError& failure) {
    front_complain(io, "IO error: {}\n", failure.text);
    return PrintResult::OutputFailed;
}

// An outcome with rows or a count, then its timing line; `ServerError` is the caller's.
PrintResult front_print_outcome(FrontIo& io, const QueryOutcome& outcome, Clock::time_point start) {
    // Splits the total from the output's share: with `start` at 0 ms, output beginning at 40 and
    // ending at 45, the summary gets 45 ms in total and 5 ms for output.
    const Clock::time_point output_start = Clock::now();
    if (const Affected* a = std::get_if<Affected>(&outcome)) {
        front_say(io, "OK, {} row(s) affected\n", a->rows_affected);
        const Clock::time_point end = Clock::now();
        if (const auto failure =
                print_timing_summary(io.out, end - start, a->server ? std::optional(a->server->total) : std::nullopt,
                                     a->client, end - output_start, std::nullopt)) {
            return front_output_failed(io, *failure);
        }
        return PrintResult::Printed;
    }
    // The caller must have ruled out `ServerError`: `std::get` would throw
    // `std::bad_variant_access`, which the `DbError` handlers do not catch.
    const ResultSet& r = std::get<ResultSet>(outcome);
    if (const auto failure = render_result(io.out, r.columns, r.batches)) return front_output_failed(io, *failure);
    // Batches of 1000, 1000 and 500 rows give 2500. An empty result passes 0, while a plain count
    // passes no row number.
    std::uint64_t rows = 0;
    for (const types::RecordBatch& b : r.batches) rows += b.num_rows();
    const Clock::time_point end = Clock::now();
    if (const auto failure = print_timing_summary(io.out, end - start,
                                                  r.server ? std::optional(r.server->total) : std::nullopt, r.client,
                                                  end - output_start, rows)) {
        return front_output_failed(io, *failure);
    }
    return PrintResult::Printed;
}

// The status-1 ending: what was written stays written.
int front_fail(FrontIo& io) {
    (void)io.out.flush();
    std::fflush(io.err);
    return 1;
}

// Matches the whole text, ignoring ASCII case: "QUIT" ends the session, but "quit;" goes to the
// server as a statement.
bool front_is_quit(std::string_view line) {
    return common::ascii_iequals(line, "\\q") || common::ascii_iequals(line, "quit") ||
           common::ascii_iequals(line, "exit");
}

// One line with its newline, or none at the end of input, on a read failure or for text that is not UTF-8.
std::optional<std::string> front_read_line(std::FILE* in) {
    std::string line;
    for (;;) {
        // Kept as an int so that the byte 0xFF, read as 255, stays distinct from the negative
        // `EOF`.
        const int ch = std::fgetc(in);
        if (ch == EOF) {
            // A last line without a newline still counts: "SELECT 1" at the end of input is
            // returned, and the next call returns none. A read error drops the partial line.
            if (std::ferror(in) || line.empty()) return std::nullopt;
            break;
        }
        line.push_back(static_cast<char>(ch));
        if (ch == '\n') break;
    }
    if (!storage::segment::path_text::is_valid_utf8(line)) return std::nullopt;
    return line;
}

void front_interactive(FrontIo& io, Client& client) {
    front_say(io, "korvel client interactive mode. Type SQL queries or 'quit' to exit.\n");
    for (;;) {
        front_say(io, "korvel> ");
        // The prompt has no newline and sits in the buffer, so it must be flushed before the read
        // blocks.
        if (!io.out.flush()) {
            front_complain(io, "IO error: {}\n", io.out.error()->text);
            return;
        }
        const std::optional<std::string> line = front_read_line(io.in);
        if (!line) return;
        // The line still carries its newline, which has to go before the comparison with the quit
        // words. `statement` is a view into `line`, which outlives its use in this pass.
        const std::string_view statement = sql::execution::functions::utf8::trim(*line);
        if (statement.empty()) continue;
        if (front_is_quit(statement)) return;
        const Clock::time_point start = Clock::now();
        try {
            const QueryOutcome outcome = execute_query(client, statement);
            if (const ServerError* e = std::get_if<ServerError>(&outcome)) {
                front_complain(io, "Server error: {} ({})\n", e->message, format_duration(Clock::now() - start));
                continue;
            }
            if (front_print_outcome(io, outcome, start) == PrintResult::OutputFailed) return;
        } catch (const DbError& e) {
            // The loop goes on after a failure. If that left the connection out of step, later
            // sends throw at once until the user quits.
            front_complain(io, "Query failed: {} ({})\n", e.display(), format_duration(Clock::now() - start));
        }
    }
}

}  // namespace

int run_client(const common::cli::ClientArgs& args, const std::string& config_path) {
    return run_client(args, config_path, ClientStreams{});
}

int run_client(const common::cli::ClientArgs& args, const std::string& config_path, const ClientStreams& streams) {
    std::signal(SIGPIPE, SIG_IGN);
    FrontIo io{streams.in, BufferedWriter(streams.out), streams.err};
    // Declared outside the `try` so that the connection outlives it, and optional so that it can
    // be destroyed before the farewell line.
    std::optional<Client> client;
    try {
        client.emplace(Client::connect(args.host));
    } catch (const DbError& e) {
        // Every connect failure is reported as the I/O failure it is.
        const std::string text = e.kind() == ErrorKind::Io ? e.display() : "I/O error: " + e.message();
        front_complain(io, "Failed to connect to {}: {}\n", args.host, text);
        return front_fail(io);
    }
    try {
        // The password is resolved only once the connection stands, and a `DbError` from that step
        // is reported as a failed login too.
        client->login(args.user, resolve_password(args.password, config_path), args.database);
    } catch (const DbError& e) {
        front_complain(io, "Login failed: {}\n", e.display());
        return front_fail(io);
    }
    front_say(io, "Connected to {} as {}\n", args.host, args.user);
    try {
        front_say(io, "Ping: {}\n", format_duration(client->ping()));
    } catch (const DbError& e) {
        // A failed ping does not end the run; the statements are still tried on the same
        // connection.
        front_complain(io, "Ping failed: {}\n", e.display());
    }
    // Taken after connect, login and ping, so the one-shot timing leaves them out; the interactive
    // loop takes its own start for each statement.
    const Clock::time_point start = Clock::now();
    if (args.query) {
        try {
            const QueryOutcome outcome = execute_query(*client, *args.query);
            if (const ServerError* e = std::get_if<ServerError>(&outcome)) {
                front_complain(io, "Server error: {}\n", e->message);
                return front_fail(io);
            }
            if (front_print_outcome(io, outcome, start) == PrintResult::OutputFailed) return front_fail(io);
        } catch (const DbError& e) {
            front_complain(io, "Query failed: {}\n", e.display());
            return front_fail(io);
        }
    } else {
        // Returns nothing, so the exit status is 0 even when statements in the loop failed.
        front_interactive(io, *client);
    }
    // A LOGOUT that cannot be sent is swallowed inside `close`, so a server already gone does not
    // change the status.
    client->close();
    client.reset();
    front_say(io, "Disconnected.\n");
    (void)io.out.flush();
    return 0;
}

}  // namespace korvel::net::client
