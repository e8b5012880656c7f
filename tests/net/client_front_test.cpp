/*
 * Runs the command-line client against scripted servers and checks its exit status, both output
 * streams and, in some tests, the frames the server received. A script answers the frames a test
 * cares about and returns nullopt for the others, which leaves them to FakeServer's own replies;
 * that is how LOGIN and PING succeed where a test does not script them. With a query in the
 * arguments the client runs that one statement, and without one it reads statements from the input
 * text. Durations vary, so output that holds them is matched as a whole against a pattern. The
 * last test needs no server: it checks the order in which a password is looked up, using an
 * environment variable and a temporary directory.
 */
#include "net/client/client.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <regex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "net/client/password.h"
#include "net/client_test_util.h"
#include "net/handler_replies.h"
#include "types/scalar_value.h"

namespace korvel::net::client {
namespace {

namespace fs = std::filesystem;
using testing::ClientRun;
using testing::FakeServer;
namespace message_type = protocol::codec::message_type;
using testing::query_text;
using testing::run_captured;
using types::ColumnArray;
using types::ColumnDef;
using types::DataType;
using types::RecordBatch;
using types::ScalarValue;

// A duration as the client writes it.
const std::string kD = "[0-9]+(\\.[0-9]+)?(s|ms|\xC2\xB5s|ns)";

// The whole text has to match, so a missing or an extra line fails too. Both sides are printed
// because gtest would show just that the match was false.
void expect_matches(const std::string& text, const std::string& pattern) {
    EXPECT_TRUE(std::regex_match(text, std::regex(pattern))) << text << "\ndoes not match\n" << pattern;
}

std::string escaped(std::string text) {
    static const std::regex special(R"([.^$|()\[\]{}*+?\\])");
    return std::regex_replace(text, special, R"(\$&)");
}

// Rows of (INT64, VARCHAR) as the server's reply builder sends them.
Frame rows_reply(const std::vector<std::pair<std::int64_t, std::string>>& rows) {
    const std::vector<ColumnDef> columns = {ColumnDef::make("a", DataType::Int64),
                                            ColumnDef::make("b", DataType::VarChar)};
    ColumnArray a = ColumnArray::new_empty(DataType::Int64);
    ColumnArray b = ColumnArray::new_empty(DataType::VarChar);
    for (const auto& [x, y] : rows) {
        a.push_scalar(ScalarValue::int64(x));
        b.push_scalar(ScalarValue::varchar(y));
    }
    std::vector<ColumnArray> arrays;
    arrays.push_back(std::move(a));
    arrays.push_back(std::move(b));
    const std::vector<RecordBatch> batches = {RecordBatch::try_new(types::Schema{columns}, std::move(arrays))};
    // The 1500 microseconds are what the client prints as "server: 1.5ms".
    return binary_result_frame(columns, batches, {.total = std::chrono::microseconds(1500), .execution = {}});
}

// A server holding one table in a list: enough SQL for the acceptance statements.
FakeServer::Script tiny_sql_server(std::vector<std::pair<std::int64_t, std::string>>& table) {
    // The table is captured by reference, so it has to outlive the server; the tests declare it
    // first, which destroys it last.
    return [&table](const Frame& f) -> std::optional<std::vector<Frame>> {
        if (f.msg_type != message_type::QUERY) return std::nullopt;
        const std::string sql = query_text(f);
        // This exact text is compared before the general SELECT branch below, which would answer
        // with the table instead.
        if (sql == "SELECT 2 AS a, 'x' AS b") return std::vector<Frame>{rows_reply({{2, "x"}})};
        if (sql.starts_with("CREATE TABLE")) return std::vector<Frame>{ok_frame(0, {})};
        if (sql.starts_with("INSERT")) {
            // The INSERT text is not parsed: any INSERT sets the same two rows, and repeating it
            // does not add more.
            table = {{1, "x"}, {2, "y"}};
            return std::vector<Frame>{ok_frame(2, {})};
        }
        if (sql.starts_with("SELECT")) return std::vector<Frame>{rows_reply(table)};
        // The prefixes are matched in upper case at the very start, so a fragment such as "b FROM
        // t" ends up here.
        return std::vector<Frame>{Frame::text(message_type::ERROR, "SQL error: unknown statement")};
    };
}

// Without a query the client starts an interactive session. The user keeps its default, which the
// header pattern expects to be root.
common::cli::ClientArgs args_for(const FakeServer& server, std::optional<std::string> query) {
    common::cli::ClientArgs args;
    args.host = server.address();
    args.password = "pw";
    args.query = std::move(query);
    return args;
}

// Just the fixed text is escaped; kD is itself a pattern and has to stay as it is.
std::string header_pattern(const FakeServer& server) {
    return escaped("Connected to " + server.address() + " as root\n") + "Ping: " + kD + "\n";
}

TEST(ClientFront, OneShotSelectPrintsRowsTimingsAndDisconnects) {
    std::vector<std::pair<std::int64_t, std::string>> table;
    FakeServer server(tiny_sql_server(table));
    const ClientRun run = run_captured(args_for(server, "SELECT 2 AS a, 'x' AS b"));
    EXPECT_EQ(run.status, 0);
    EXPECT_EQ(run.err, "");
    expect_matches(run.out, header_pattern(server) + "a\tb\n2\tx\n\\(total: " + kD + ", server: 1\\.5ms, client_recv: " +
                                kD + ", output: " + kD + ", rows: 1\\)\nDisconnected\\.\n");
    // LOGIN, PING, QUERY, LOGOUT in that order.
    const auto received = server.received_at_least(4);
    // An exact count, so an additional frame fails as well; it also guards the index 3 used next.
    ASSERT_EQ(received.size(), 4u);
    EXPECT_EQ(received[3].frame.msg_type, message_type::LOGOUT);
}

TEST(ClientFront, OneShotStatementsOfATableSession) {
    std::vector<std::pair<std::int64_t, std::string>> table;
    FakeServer server(tiny_sql_server(table));
    // Ends without the bracket: a result set adds its row count before closing it, a change closes
    // it directly.
    const std::string summary = "\\(total: " + kD + ", server: " + kD + ", client_recv: " + kD + ", output: " + kD;
    struct Case {
        std::string sql;
        std::string body;
    };
    // The cases build on each other. Each runs on a new connection, and the rows survive in the
    // table list that the script refers to.
    const Case cases[] = {
        {"CREATE TABLE t (a INT64, b VARCHAR)", "OK, 0 row\\(s\\) affected\n" + summary + "\\)\n"},
        {"INSERT INTO t VALUES (1, 'x'), (2, 'y')", "OK, 2 row\\(s\\) affected\n" + summary + "\\)\n"},
        {"SELECT a, b FROM t ORDER BY a", "a\tb\n1\tx\n2\ty\n" + summary + ", rows: 2\\)\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.sql);
        const ClientRun run = run_captured(args_for(server, c.sql));
        EXPECT_EQ(run.status, 0);
        EXPECT_EQ(run.err, "");
        expect_matches(run.out, header_pattern(server) + c.body + "Disconnected\\.\n");
    }
}

TEST(ClientFront, FailuresEndWithTheirMessageAndStatus) {
    FakeServer server([](const Frame& f) -> std::optional<std::vector<Frame>> {
        if (f.msg_type != message_type::QUERY) return std::nullopt;
        const std::string sql = query_text(f);
        if (sql == "hang up") return std::vector<Frame>{Frame(testing::kHangUp)};
        return std::vector<Frame>{Frame::text(message_type::ERROR, "SQL error: no such table 't'")};
    });
    const ClientRun refused = run_captured(args_for(server, "SELECT * FROM t"));
    EXPECT_EQ(refused.status, 1);
    EXPECT_EQ(refused.err, "Server error: SQL error: no such table 't'\n");
    // The pattern stops after the ping line, so a refused statement must not be followed by
    // "Disconnected.".
    expect_matches(refused.out, header_pattern(server));
    // A status-1 ending sends no LOGOUT.
    const auto received = server.received();
    // The next client has not started yet, so the last frame recorded belongs to the refused run.
    EXPECT_EQ(received.back().frame.msg_type, message_type::QUERY);

    // Losing the connection is reported as "Query failed", while an ERROR frame from a working
    // server is reported as "Server error".
    const ClientRun lost = run_captured(args_for(server, "hang up"));
    EXPECT_EQ(lost.status, 1);
    EXPECT_EQ(lost.err, "Query failed: network error: connection closed\n");

    common::cli::ClientArgs bad_host;
    // Without a port the address cannot be parsed, so the run fails before any connection is
    // tried.
    bad_host.host = "no-port-here";
    const ClientRun unparsable = run_captured(bad_host);
    EXPECT_EQ(unparsable.status, 1);
    EXPECT_EQ(unparsable.err, "Failed to connect to no-port-here: I/O error: invalid socket address\n");
    EXPECT_EQ(unparsable.out, "");
}

// A full device and a pipe whose reader is gone: the client reports the failed output (SIGPIPE is ignored, so
// the closed pipe is an error, not the end of the process).
TEST(ClientFront, AFailedRowOutputIsReported) {
    std::vector<std::pair<std::int64_t, std::string>> table;
    FakeServer server(tiny_sql_server(table));
    struct Case {
        std::string name;
        std::optional<std::string> query;
        std::string input;
        int status;
    };
    const Case cases[] = {
        {"one-shot", "SELECT 2 AS a, 'x' AS b", "", 1},
        // The prompt's flush fails first; the session still closes in order.
        {"interactive", std::nullopt, "SELECT 2 AS a, 'x' AS b\n", 0},
    };
    struct Target {
        std::string name;
        std::string error;
    };
    const Target targets[] = {{"/dev/full", "IO error: No space left on device\n"},
                              {"closed pipe", "IO error: Broken pipe\n"}};
    // Each target is tried with both kinds of session: the error text depends on the target, the
    // exit status on the kind of session.
    for (const Target& t : targets) {
        for (const Case& c : cases) {
            SCOPED_TRACE(t.name + " " + c.name);
            int out = -1;
            if (t.name == "closed pipe") {
                int ends[2];
                // The read end is closed before the client starts, so its first write to the pipe
                // fails with EPIPE.
                ASSERT_EQ(::pipe2(ends, O_CLOEXEC), 0);
                ::close(ends[0]);
                out = ends[1];
            } else {
                // Opening /dev/full succeeds; it is the writes to it that fail, with ENOSPC.
                out = ::open("/dev/full", O_WRONLY | O_CLOEXEC);
            }
            ASSERT_GE(out, 0);
            // The descriptor stays owned by the test, which closes it after the run.
            const ClientRun run = run_captured(args_for(server, c.query), c.input, out);
            ::close(out);
            EXPECT_EQ(run.status, c.status);
            // An exact match, so the failure has to be reported once and with nothing after it,
            // even in the session that had a statement waiting in its input.
            EXPECT_EQ(run.err, t.error);
        }
    }
}

TEST(ClientFront, ConnectFailureNamesTheHost) {
    std::string host;
    {
        // The server is destroyed at the end of this block, which leaves an address where nobody
        // listens. Connecting to it gives ECONNREFUSED, 111 on Linux.
        FakeServer gone([](const Frame&) { return std::nullopt; });
        host = gone.address();
    }
    common::cli::ClientArgs args;
    args.host = host;
    const ClientRun run = run_captured(args);
    EXPECT_EQ(run.status, 1);
    EXPECT_EQ(run.err, "Failed to connect to " + host + ": I/O error: Connection refused (os error 111)\n");
    EXPECT_EQ(run.out, "");
}

TEST(ClientFront, LoginAndPingAnswers) {
    struct Case {
        std::string name;
        std::vector<Frame> login_reply;
        // Left empty, the PING goes to FakeServer's own reply.
        std::vector<Frame> ping_reply;
        int status;
        std::string err;
    };
    // The 7 in two of the messages is the type of the OK frame sent in the wrong place. A failed
    // login ends the run with status 1, but a failed ping is just reported and the session goes
    // on, so its status is 0.
    const std::vector<Case> cases = {
        {"wrong password", {Frame::text(message_type::LOGIN_FAILED, "invalid username or password")}, {}, 1,
         "Login failed: auth error: invalid username or password\n"},
        {"login answered by OK", {ok_count_frame(0)}, {}, 1,
         "Login failed: protocol error: unexpected login response type: 7\n"},
        {"login answered by a hang-up", {Frame(testing::kHangUp)}, {}, 1,
         "Login failed: network error: connection closed\n"},
        {"ping answered by OK", {Frame::text(message_type::LOGIN_OK, "s")}, {ok_count_frame(0)}, 0,
         "Ping failed: protocol error: expected PONG, got 7\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        FakeServer server([&](const Frame& f) -> std::optional<std::vector<Frame>> {
            if (f.msg_type == message_type::LOGIN) return c.login_reply;
            if (f.msg_type == message_type::PING && !c.ping_reply.empty()) return c.ping_reply;
            return std::nullopt;
        });
        // No query and no input: the session that gets past the login prints a single prompt and
        // then ends in order.
        const ClientRun run = run_captured(args_for(server, std::nullopt));
        EXPECT_EQ(run.status, c.status);
        EXPECT_EQ(run.err, c.err);
        if (c.status == 1) {
            EXPECT_EQ(run.out, "");
        } else {
            // There is no "Ping:" line here, as the failed ping was written to the error stream
            // instead.
            expect_matches(run.out, escaped("Connected to " + server.address() + " as root\n") +
                                        "korvel client interactive mode\\. Type SQL queries or 'quit' to exit\\.\n"
                                        "korvel> Disconnected\\.\n");
        }
    }
}

TEST(ClientFront, LoginCarriesTheCredentialsAndCapabilities) {
    FakeServer server([](const Frame&) { return std::nullopt; });
    common::cli::ClientArgs args = args_for(server, std::nullopt);
    args.user = "ann";
    args.password = "s3cret";
    args.database = "sales";
    EXPECT_EQ(run_captured(args).status, 0);
    const Frame login = server.received().at(0).frame;
    ASSERT_EQ(login.msg_type, message_type::LOGIN);
    std::vector<std::uint8_t> expected;
    for (const std::string_view s : {"ann", "s3cret", "sales"}) protocol::codec::put_string(expected, s);
    // The user, password and database strings come first, in that order, followed by these five
    // fixed bytes. The payload is compared byte by byte, so a change in the order or width of a
    // field fails.
    expected.insert(expected.end(), {0, 0, 0, 0, 1});
    EXPECT_EQ(login.payload.to_vector(), expected);
}

TEST(ClientFront, InteractiveLinesAreStatementsUntilAQuitCommand) {
    std::vector<std::pair<std::int64_t, std::string>> table;
    FakeServer server(tiny_sql_server(table));
    const ClientRun run =
        run_captured(args_for(server, std::nullopt),
                     "INSERT INTO t\n   \nSELECT a,\n b FROM t\nnope\nquit;\n  QUIT  \nSELECT never\n");
    EXPECT_EQ(run.status, 0);
    std::vector<std::string> sent;
    for (const auto& r : server.received()) {
        if (r.frame.msg_type == message_type::QUERY) sent.push_back(query_text(r.frame));
    }
    // Blank lines are not sent and the others are trimmed, so " b FROM t" loses its leading space.
    // "quit;" is not a quit command and goes out as a statement, while "  QUIT  " is one in spite
    // of its case and blanks; the line after it is never read as a statement.
    EXPECT_EQ(sent, (std::vector<std::string>{"INSERT INTO t", "SELECT a,", "b FROM t", "nope", "quit;"}));
    const std::string summary = "\\(total: " + kD + ", server: " + kD + ", client_recv: " + kD + ", output: " + kD;
    // Seven prompts for the seven lines up to QUIT: one before the INSERT, two before the SELECT
    // because the blank line prints nothing, and four for "b FROM t", "nope", "quit;" and QUIT.
    expect_matches(run.out, header_pattern(server) +
                                "korvel client interactive mode\\. Type SQL queries or 'quit' to exit\\.\n"
                                "korvel> OK, 2 row\\(s\\) affected\n" + summary + "\\)\n"
                                "korvel> korvel> a\tb\n1\tx\n2\ty\n" + summary + ", rows: 2\\)\n"
                                "korvel> korvel> korvel> korvel> Disconnected\\.\n");
    // One line each for "b FROM t", "nope" and "quit;". Unlike in a one-shot run, the time taken
    // is added in brackets.
    expect_matches(run.err, "Server error: SQL error: unknown statement \\(" + kD + "\\)\n"
                            "Server error: SQL error: unknown statement \\(" + kD + "\\)\n"
                            "Server error: SQL error: unknown statement \\(" + kD + "\\)\n");
}

TEST(ClientFront, InteractiveSessionOutlivesALostConnection) {
    FakeServer server([](const Frame& f) -> std::optional<std::vector<Frame>> {
        if (f.msg_type != message_type::QUERY) return std::nullopt;
        return std::vector<Frame>{Frame(testing::kHangUp)};
    });
    const ClientRun run = run_captured(args_for(server, std::nullopt), "SELECT 1\nSELECT 2\n\\q\n");
    EXPECT_EQ(run.status, 0);
    // The wording of the second failure is left open, since the connection is already gone by
    // then. A dot does not match a line break, so each pattern covers one line.
    expect_matches(run.err, "Query failed: network error: connection closed \\(" + kD + "\\)\n"
                            "Query failed: (network|I/O) error: .* \\(" + kD + "\\)\n");
    // Two prompts for the statements and one for \q, which ends the session with status 0 despite
    // both failures.
    EXPECT_TRUE(run.out.ends_with("korvel> korvel> korvel> Disconnected.\n")) << run.out;
}

// Sets or clears an environment variable for one scope.
class ScopedEnv {
  public:
    // Keeps the name pointer without copying the text, so the name has to outlive the object; a
    // string literal does. The environment belongs to the whole process, so no other thread may be
    // using it meanwhile.
    ScopedEnv(const char* name, std::optional<std::string> value) : name_(name) {
        // The old value is copied at once, because the pointer from getenv may become invalid when
        // the variable is changed below.
        if (const char* old = std::getenv(name)) old_ = old;
        // An empty string sets the variable to empty, while nullopt removes it; the password cases
        // need both.
        if (value) {
            ::setenv(name, value->c_str(), 1);
        } else {
            ::unsetenv(name);
        }
    }
    ~ScopedEnv() {
        if (old_) {
            ::setenv(name_, old_->c_str(), 1);
        } else {
            ::unsetenv(name_);
        }
    }

  private:
    const char* name_;
    // Holds no value if the variable was not set before, in which case the destructor removes it
    // again instead of leaving it empty.
    std::optional<std::string> old_;
};

TEST(ClientFront, PasswordComesFromTheOptionTheEnvironmentOrTheDataDirectory) {
    // The process id keeps test processes that run at the same time out of each other's directory.
    const fs::path root = fs::temp_directory_path() / ("korvel-client-pw-" + std::to_string(::getpid()));
    // Clears what an earlier process with the same id may have left behind.
    fs::remove_all(root);
    fs::create_directories(root / "conf");
    fs::create_directories(root / "data" / "meta");
    // Creates a directory with the name of the password file, so the path exists but is not a
    // regular file.
    fs::create_directories(root / "empty" / "meta" / "bootstrap_password");
    {
        // The data directory is given relative to the config file: ../data from conf is root/data.
        // Each stream is a temporary that closes at the end of its statement, so the text is on
        // disk before it is read.
        std::ofstream(root / "conf" / "config.yaml") << "storage:\n  data_dir: ../data\n";
        std::ofstream(root / "conf" / "empty.yaml") << "storage:\n  data_dir: ../empty\n";
        // Just the first line is the password, and the carriage return before its line break has
        // to go as well.
        std::ofstream(root / "data" / "meta" / "bootstrap_password") << "from-file\r\nsecond line\n";
    }
    const std::string config = (root / "conf" / "config.yaml").string();
    const std::string empty_config = (root / "conf" / "empty.yaml").string();
    struct Case {
        std::string name;
        std::optional<std::string> option;
        std::optional<std::string> env;
        std::string config;
        std::string password;
    };
    // An empty option counts as given and yields an empty password, but an empty environment
    // variable is passed over in favour of the file. If nothing is found, the result is an empty
    // password and not an error.
    const Case cases[] = {
        {"option wins", "opt", "env", config, "opt"},
        {"an empty option is still given", "", "env", config, ""},
        {"environment", std::nullopt, "env", config, "env"},
        {"empty environment falls through", std::nullopt, "", config, "from-file"},
        {"file", std::nullopt, std::nullopt, config, "from-file"},
        {"no regular file", std::nullopt, std::nullopt, empty_config, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Lives for one pass of the loop, so the variable is back to its earlier state before the
        // next case.
        const ScopedEnv env("KORVEL_BOOTSTRAP_PASSWORD", c.env);
        EXPECT_EQ(resolve_password(c.option, c.config), c.password);
    }
    fs::remove_all(root);
}

}  // namespace
}  // namespace korvel::net::client
