// The client against the server's own request handler over a real engine: the scripted server only moves
// frames between the socket and the handler, one handler per connection.

#include <memory>
#include <mutex>
#include <regex>
#include <string>

#include <gtest/gtest.h>

#include "net/client_test_util.h"
#include "net/handler_test_util.h"

namespace korvel::net::client {
namespace {

using testing::ClientRun;
using testing::FakeServer;
using testing::run_captured;
namespace message_type = protocol::codec::message_type;

// Timings differ from run to run, so the tests fix just their shape: digits, an optional fraction
// and a unit, as in 1.5ms. The bytes \xC2\xB5 are the micro sign in UTF-8.
const std::string kDur = "[0-9]+(\\.[0-9]+)?(s|ms|\xC2\xB5s|ns)";

class ClientEndToEnd : public net::testing::HandlerTest {
  protected:
    // The script captures this and serves every frame from the one handler in current_, so clients
    // have to run one after another: a LOGIN replaces the handler an open connection would still
    // need.
    FakeServer::Script forward_to_handler() {
        return [this](const Frame& f) -> std::optional<std::vector<Frame>> {
            // Every connection starts with its LOGIN.
            if (f.msg_type == message_type::LOGIN) current_ = handler();
            try {
                HandleResult r = current_->handle(f, common::query_cancel::CancelToken::create(0), std::nullopt);
                // A frame list is the reply; any other alternative of the result ends the
                // connection.
                if (auto* frames = std::get_if<std::vector<Frame>>(&r)) return std::move(*frames);
                return std::vector<Frame>{Frame(testing::kHangUp)};
            } catch (const DbError& e) {
                // The error frame goes out before the hang-up, so the client can still print why
                // it was refused.
                return std::vector<Frame>{error_frame_for(e), Frame(testing::kHangUp)};
            } catch (const std::exception& e) {
                ADD_FAILURE() << e.what();
                return std::vector<Frame>{Frame(testing::kHangUp)};
            }
        };
    }

    ClientRun one_shot(const FakeServer& server, const std::string& sql) {
        common::cli::ClientArgs args;
        args.host = server.address();
        args.query = sql;
        return run_captured(args);
    }

    // Null until the first LOGIN, which therefore has to be the first frame the script gets.
    std::unique_ptr<RequestHandler> current_;
};

TEST_F(ClientEndToEnd, RunsStatementsAgainstTheServersHandler) {
    open();
    FakeServer server(forward_to_handler());
    const std::string head = "Connected to " + server.address() + " as root\nPing: " + kDur + "\n";
    // The closing bracket is left off so that a case can end with ", rows: N)" for a result set or
    // with the bracket alone for a change.
    const std::string summary = "\\(total: " + kDur + ", server: " + kDur + ", client_recv: " + kDur +
                                ", output: " + kDur;
    struct Case {
        std::string sql;
        std::string body;
    };
    // The order matters: each statement has its own connection, but the INSERT needs the table of
    // the CREATE and the last SELECT needs the inserted rows.
    const Case cases[] = {
        {"SELECT 2 AS a, 'x' AS b", "a\tb\n2\tx\n" + summary + ", rows: 1\\)\n"},
        {"CREATE TABLE t (a INT64, b VARCHAR)", "OK, 0 row\\(s\\) affected\n" + summary + "\\)\n"},
        {"INSERT INTO t VALUES (1, 'x'), (2, 'y')", "OK, 2 row\\(s\\) affected\n" + summary + "\\)\n"},
        {"SELECT a, b FROM t ORDER BY a", "a\tb\n1\tx\n2\ty\n" + summary + ", rows: 2\\)\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.sql);
        const ClientRun run = one_shot(server, c.sql);
        EXPECT_EQ(run.status, 0);
        EXPECT_EQ(run.err, "");
        EXPECT_TRUE(std::regex_match(run.out, std::regex(head + c.body + "Disconnected\\.\n"))) << run.out;
    }

    const ClientRun missing = one_shot(server, "SELECT * FROM nowhere");
    EXPECT_EQ(missing.status, 1);
    EXPECT_TRUE(missing.err.starts_with("Server error: ")) << missing.err;

    common::cli::ClientArgs wrong;
    wrong.host = server.address();
    wrong.password = "not-the-password";
    const ClientRun refused = run_captured(wrong);
    EXPECT_EQ(refused.status, 1);
    // The login is refused before the "Connected to" line is printed, so standard output stays
    // empty.
    EXPECT_EQ(refused.err, "Login failed: auth error: invalid username or password\n");
    EXPECT_EQ(refused.out, "");
}

// A number computed as the condition of UPDATE or DELETE keeps no row in a SELECT with that WHERE; the
// change is refused rather than take the rows where it is not zero, and no row is touched.
TEST_F(ClientEndToEnd, RefusesANumberAsTheConditionOfAChangeAndChangesNothing) {
    open();
    FakeServer server(forward_to_handler());
    for (const char* sql : {"CREATE TABLE n (a INT64, b INT32, o BOOL)",
                            "INSERT INTO n VALUES (1, 0, TRUE), (2, 5, FALSE), (3, NULL, NULL)"}) {
        ASSERT_EQ(one_shot(server, sql).status, 0) << sql;
    }
    // The type named is that of the COALESCE, Int64, although column b is INT32.
    const std::string refusal =
        "SQL error: condition must be boolean, got Int64: compare the number, as in x <> 0, to test it";
    // With b as 0, 5 and NULL, COALESCE(b, 0) gives 0, 5 and 0. Read as "not zero", the first two
    // statements would hit the row with a = 2 and the third, through NOT, the row with a = 3.
    for (const char* sql : {"DELETE FROM n WHERE COALESCE(b, 0)", "UPDATE n SET a = 9 WHERE COALESCE(b, 0)",
                            "DELETE FROM n WHERE a > 1 AND NOT COALESCE(b, 0)"}) {
        SCOPED_TRACE(sql);
        const ClientRun run = one_shot(server, sql);
        EXPECT_EQ(run.status, 1);
        EXPECT_NE(run.err.find(refusal), std::string::npos) << run.err;
    }
    const ClientRun after = one_shot(server, "SELECT a, b FROM n ORDER BY a");
    EXPECT_NE(after.out.find("a\tb\n1\t0\n2\t5\n3\tNULL\n"), std::string::npos) << after.out;

    // A BOOL column is a condition as in a SELECT.
    ASSERT_EQ(one_shot(server, "DELETE FROM n WHERE o").status, 0);
    // Column o is TRUE, FALSE and NULL for the three rows, so the DELETE takes the first alone:
    // NULL does not count as true.
    const ClientRun left = one_shot(server, "SELECT a FROM n ORDER BY a");
    EXPECT_NE(left.out.find("a\n2\n3\n"), std::string::npos) << left.out;
}

}  // namespace
}  // namespace korvel::net::client
