// SHOW PROCESSLIST and KILL QUERY through `Engine::execute`, over statements a test registers in the
// engine's registry the way the request handler does: the rows and their order, the cut of long texts, the
// masked passwords, and a kill that a waiting statement sees at its next check.

#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "base/log.h"
#include "common/query_cancel.h"
#include "engine_test_util.h"
#include "sql/execution/ddl/introspection_processlist.h"
#include "sql/execution/query_registry/query_registry.h"
#include "support/bounded_wait.h"
#include "types/value_order.h"

namespace korvel::sql::execution::engine::testing {
namespace {

using common::query_cancel::CancelToken;
using query_registry::QueryRegistration;
using query_registry::QueryRegistry;
using Rows = std::vector<std::vector<std::string>>;

// The "Info" of every row.
std::vector<std::string> processlist_infos(const QueryResult& r) {
    std::vector<std::string> out;
    // Index 6 is the last of the seven columns whose names the first test pins. A column added
    // before it shifts this index, and with it the `at(5)` reads of "State" below.
    for (const std::vector<std::string>& row : display_rows(r)) out.push_back(row.at(6));
    return out;
}

// Every test starts with an open engine and registers its statements by hand without running them.
// A row therefore stays in the list for as long as the test holds the registration, and its state
// follows what the test does to the token.
class Processlist : public EngineTest {
  protected:
    void SetUp() override {
        EngineTest::SetUp();
        open();
    }
    // A statement of `user` in `database`, registered until the registration is dropped.
    QueryRegistration enter(const std::shared_ptr<CancelToken>& token, std::string_view sql,
                            std::string user = "alice", std::string database = "main") {
        return QueryRegistry::register_query(engine_->query_registry(), token, "session-" + user,
                                             std::move(user), std::move(database), sql);
    }
};

TEST_F(Processlist, ListsEachRegisteredStatementHighestIdFirst) {
    // `run` does not register what it executes, so the listing never shows itself and the rows
    // below are just the ones entered by hand.
    EXPECT_TRUE(display_rows(run("SHOW PROCESSLIST")).empty());

    // Ids are given out when a token is created, so the order of these lines, not that of the
    // registrations, decides the order of the rows.
    const auto older = CancelToken::create(0);
    const auto skipped = CancelToken::create(0);  // never registered: the ids have a gap
    const auto newer = CancelToken::create(0);
    const auto committing = CancelToken::create(0);
    // Makes sure that the gap is real: with ids 7, 8 and 9, 7 + 1 is less than 9, while
    // neighbouring ids would fail here.
    ASSERT_LT(older->query_id() + 1, newer->query_id());
    // `older` is left unmarked, which is why its row is expected to say "Planning" rather than
    // "Executing".
    newer->mark_running();
    committing->mark_running();
    committing->make_not_cancellable();
    // Registered in rising id order, the reverse of the expected rows, so a list in order of
    // registration would fail. The double space here and the newline in the next text must both
    // come out as one space.
    const QueryRegistration a = enter(older, "SELECT  1", "alice", "main");
    const QueryRegistration b = enter(newer, "SELECT\n2", "bob", "sales");
    const QueryRegistration c = enter(committing, "COMMIT", "carol", "main");

    const QueryResult r = run("SHOW PROCESSLIST");
    std::vector<std::string> names;
    std::vector<types::DataType> kinds;
    for (const types::ColumnDef& col : std::get<QueryResult::Rows>(r.value).schema) {
        names.push_back(col.name);
        kinds.push_back(col.data_type);
    }
    EXPECT_EQ(names,
              (std::vector<std::string>{"Id", "User", "Database", "Command", "Time", "State", "Info"}));
    using types::DataType;
    EXPECT_EQ(kinds,
              (std::vector<DataType>{DataType::Int64, DataType::VarChar, DataType::VarChar, DataType::VarChar,
                                     DataType::Int64, DataType::VarChar, DataType::VarChar}));
    const auto id = [](const std::shared_ptr<CancelToken>& t) { return std::to_string(t->query_id()); };
    EXPECT_EQ(display_rows(r),
              (Rows{{id(committing), "carol", "main", "Query", "0", "Committing", "COMMIT"},
                    {id(newer), "bob", "sales", "Query", "0", "Executing", "SELECT 2"},
                    {id(older), "alice", "main", "Query", "0", "Planning", "SELECT 1"}}));

    // A committing statement is never shown killed; a statement past its deadline is.
    EXPECT_EQ(run("KILL QUERY " + id(committing)).affected_count(), 0u);
    // The deadline already lies five seconds back, so the next listing sees it expired without the
    // test having to wait.
    const auto late = CancelToken::create(1, std::chrono::steady_clock::now() - std::chrono::seconds(5));
    const QueryRegistration d = enter(late, "SELECT 3");
    const Rows after = display_rows(run("SHOW PROCESSLIST"));
    ASSERT_EQ(after.size(), 4u);
    // `late` was created last and so has the highest id and the first row. The committing
    // statement follows it, its state unchanged by the kill above.
    EXPECT_EQ(after[0].at(5), "Killed");
    EXPECT_EQ(after[1].at(5), "Committing");
}

TEST_F(Processlist, LongTextsAreCutUnlessFull) {
    // Eight characters up to the opening quote, 141 of filling and the closing quote make 150.
    const std::string ascii150 = "SELECT '" + std::string(141, 'x') + "'";
    ASSERT_EQ(ascii150.size(), 150u);
    const auto token = CancelToken::create(0);
    const QueryRegistration r = enter(token, ascii150);
    EXPECT_EQ(processlist_infos(run("SHOW PROCESSLIST")),
              std::vector<std::string>{ascii150.substr(0, 100) + "..."});
    // FULL is accepted before or after the keyword and in either case, and each spelling must
    // return the text whole.
    for (const char* sql : {"SHOW FULL PROCESSLIST", "SHOW PROCESSLIST FULL", "show full processlist"}) {
        SCOPED_TRACE(sql);
        EXPECT_EQ(processlist_infos(run(sql)), std::vector<std::string>{ascii150});
    }

    // The test counts bytes, the cut characters.
    std::string two_byte60;
    // One character of two bytes in UTF-8. Sixty of them are 120 bytes, over the limit of 100, yet
    // fewer than 100 characters: the text keeps all of them and still gets the dots.
    for (int i = 0; i < 60; ++i) two_byte60 += "\xc3\xa9";
    std::string two_byte150;
    // 300 bytes in 150 characters. The first 100 characters are 200 bytes, hence the `substr(0,
    // 200)` in the table below.
    for (int i = 0; i < 150; ++i) two_byte150 += "\xc3\xa9";
    struct Case {
        std::string text;
        std::string cut;
    };
    const Case cases[] = {
        {std::string(100, 'a'), std::string(100, 'a')},
        {std::string(101, 'a'), std::string(100, 'a') + "..."},
        {two_byte60, two_byte60 + "..."},
        {two_byte150, two_byte150.substr(0, 200) + "..."},
        {"", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(execution::ddl::introspection::processlist_info(c.text, false), c.cut);
        EXPECT_EQ(execution::ddl::introspection::processlist_info(c.text, true), c.text);
    }
}

TEST_F(Processlist, PasswordsOfRunningUserStatementsShowMasked) {
    const auto alter = CancelToken::create(0);
    const auto create = CancelToken::create(0);
    // Only the quoted literal may be replaced: the LOCK after it has to survive the masking.
    const QueryRegistration a = enter(alter, "ALTER USER bob IDENTIFIED BY 'sekret-1' LOCK");
    const QueryRegistration c = enter(create, "CREATE  USER carol\tIDENTIFIED BY 'sekret-2'");
    // FULL lifts the cut of long texts but not the masking, so both forms expect the same rows.
    for (const char* sql : {"SHOW PROCESSLIST", "SHOW FULL PROCESSLIST"}) {
        SCOPED_TRACE(sql);
        EXPECT_EQ(processlist_infos(run(sql)),
                  (std::vector<std::string>{"CREATE USER carol IDENTIFIED BY '***'",
                                            "ALTER USER bob IDENTIFIED BY '***' LOCK"}));
    }
}

TEST_F(Processlist, KillQueryCancelsAStatementWithoutWaitingForIt) {
    common::log::ScopedCapture capture;
    // Nothing is registered yet, so no id can match. The refusal must also leave no "dispatched"
    // event, which the count of two further down relies on.
    EXPECT_EQ(error_of("KILL QUERY 42"), "SQL error: query 42 is not running");
    EXPECT_FALSE(capture.sink().contains("KILL QUERY dispatched"));

    const auto token = CancelToken::create(0);
    token->mark_running();
    QueryRegistration registered = enter(token, "SELECT slow");
    const std::uint64_t n = token->query_id();
    // `go` is atomic because both threads use it while running. `ended` is a plain string: the
    // thread writes it and the test reads it only after the join.
    std::atomic<bool> go{false};
    std::string ended = "still running";
    // The statement checks only once the kill has answered, so the answer cannot have waited for it.
    std::thread statement([&] {
        // Makes the token the current one of this thread. `check_current` looks there, so the kill
        // reaches the loop through the token alone.
        common::query_cancel::ScopedCurrent current(token);
        (void)korvel::test::wait_until([&] { return static_cast<bool>(go.load()); }, "`go` to be set");
        try {
            for (;;) {
                // The loop has no other way out than the exception this throws once the token is
                // cancelled.
                common::query_cancel::check_current();
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
            }
        } catch (const DbError& e) {
            ended = e.display();
        }
    });
    EXPECT_EQ(run("KILL QUERY " + std::to_string(n)).affected_count(), 0u);
    // The thread is still held at `go`, so the state changes with the kill and not with the end of
    // the statement.
    EXPECT_EQ(display_rows(run("SHOW PROCESSLIST")).at(0).at(5), "Killed");
    // A later kill, by someone else, leaves the first reason.
    Session other{.user = "root2", .database = "main"};
    // The second killer gets an account and global rights before its kill, which is then answered
    // and logged like the first one.
    engine_->auth()->create_user("root2", "pw");
    engine_->auth()->grant("root2", {{storage::catalog::auth::PermissionType::All,
                                      storage::catalog::auth::ObjectType::Global, "*"}});
    EXPECT_EQ(run(other, "KILL QUERY " + std::to_string(n)).affected_count(), 0u);
    go = true;
    statement.join();
    EXPECT_EQ(ended, "SQL error: query " + std::to_string(n) + " was killed by user 'root'");

    std::vector<common::log::Event> logged;
    for (const common::log::Event& e : capture.sink().events()) {
        if (e.message == "KILL QUERY dispatched") logged.push_back(e);
    }
    // Both accepted kills are logged, even the second, which changed nothing about the token.
    ASSERT_EQ(logged.size(), 2u);
    EXPECT_EQ(log_field(logged[0], "query_id"), std::to_string(n));
    EXPECT_EQ(log_field(logged[0], "killer"), "root");
    EXPECT_EQ(log_field(logged[1], "killer"), "root2");

    // Gone from the registry, it is no longer running.
    registered.reset();
    // The token is still alive here and already cancelled; it is the dropped registration that
    // makes the id unknown.
    EXPECT_EQ(error_of("KILL QUERY " + std::to_string(n)),
              "SQL error: query " + std::to_string(n) + " is not running");
}

TEST_F(Processlist, AKillersNameCannotForgeALogLine) {
    const auto token = CancelToken::create(0);
    const QueryRegistration r = enter(token, "SELECT 1");
    // The part after the newline has the look of a log record of its own, and would pass for one
    // if the name were written out raw.
    const std::string killer = "mallory\n2026-01-01T00:00:00Z  INFO korvel: forged";
    common::log::ScopedCapture capture;
    // Calling the function directly lets any string be the killer, without an account of that
    // name.
    EXPECT_EQ(execution::ddl::introspection::kill_query(*engine_, killer, token->query_id()).affected_count(),
              0u);
    bool seen = false;
    for (const common::log::Event& e : capture.sink().events()) {
        if (e.message != "KILL QUERY dispatched") continue;
        seen = true;
        // The event keeps the name unchanged; the newline has to disappear when the line is
        // formatted.
        EXPECT_EQ(log_field(e, "killer"), killer);
        const std::string line = common::log::format_line(e);
        EXPECT_EQ(line.find('\n'), std::string::npos) << line;
    }
    // Without this the test would pass when no matching event was logged and the checks in the
    // loop never ran.
    EXPECT_TRUE(seen);
    try {
        token->check();
        ADD_FAILURE() << "not cancelled";
    } catch (const DbError& e) {
        EXPECT_EQ(e.display(), "SQL error: query " + std::to_string(token->query_id()) +
                                   " was killed by user '" + killer + "'");
    }
}

}  // namespace
}  // namespace korvel::sql::execution::engine::testing
