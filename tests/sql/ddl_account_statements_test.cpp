// SHOW GRANTS, ALTER USER and FLUSH through `Engine::execute`: whose lines SHOW GRANTS answers, how ALTER
// USER applies, saves and logs its operations, and that FLUSH TABLE needs no table to succeed.

#include <atomic>
#include <memory>
#include <string>
#include <vector>

#include "base/log.h"
#include "engine_test_util.h"
#include "platform/fault.h"
#include "storage/catalog/auth/auth_manager.h"

namespace korvel::sql::execution::engine::testing {
namespace {

using storage::catalog::auth::AuthManager;
using storage::catalog::auth::ObjectType;
using storage::catalog::auth::PermissionType;

// Joins column 0 of the batches into one list, so a test compares the lines in order wherever the
// batches break. A result with no rows gives an empty list. A result that holds something other
// than rows makes `std::get` throw, which fails the test.
std::vector<std::string> account_lines(const QueryResult& r) {
    std::vector<std::string> out;
    for (const types::RecordBatch& b : std::get<QueryResult::Rows>(r.value).batches) {
        for (std::size_t i = 0; i < b.num_rows(); ++i) out.push_back(b.columns()[0].scalar(i).as_string());
    }
    return out;
}

// The heading comes from the schema and not from a row, so it can be checked for a user with no
// lines too.
std::string account_column(const QueryResult& r) {
    return std::get<QueryResult::Rows>(r.value).schema.at(0).name;
}

// The events of one message.
std::vector<common::log::Event> account_events(common::log::ScopedCapture& capture,
                                               std::string_view message) {
    // The whole message must match: asking for "FLUSH TABLE executed" does not pick up "FLUSH
    // TABLES executed".
    std::vector<common::log::Event> out;
    for (const common::log::Event& e : capture.sink().events()) {
        if (e.message == message) out.push_back(e);
    }
    return out;
}

// Runs the engine over a file layer that a fault injector watches, so that a test can count the
// saves of auth.json or make one fail.
class AccountStatements : public EngineTest {
  protected:
    void SetUp() override {
        EngineTest::SetUp();
        // The hook is set before the engine opens and counts renames whose path contains
        // auth.json, taking one rename as one save.
        faults_->on_call([this](platform::FileOp op, const fs::path& path) {
            if (op == platform::FileOp::Rename && path.string().find("auth.json") != std::string::npos)
                ++saves_;
        });
        // The engine must share this injector with the test; over another file layer, neither the
        // counter nor an added fault would see its file calls.
        open({.files = platform::FileLayer(faults_)});
        // The counter is not reset after this, so a test that checks `saves_` sets it to 0 first.
        ASSERT_EQ(error_of("CREATE USER bob IDENTIFIED BY 'pw-1'"), "ok");
    }
    std::shared_ptr<platform::FaultInjector> faults_ = std::make_shared<platform::FaultInjector>();
    // Atomic, so the hook may count from whichever thread makes the file call.
    std::atomic<int> saves_{0};
};

TEST_F(AccountStatements, ShowGrantsListsOnlyTheUsersOwnPermissionsInOrder) {
    ASSERT_EQ(error_of("GRANT SELECT ON main.t TO bob"), "ok");
    ASSERT_EQ(error_of("GRANT INSERT ON main.t TO bob"), "ok");
    const QueryResult bob = run("SHOW GRANTS FOR bob");
    EXPECT_EQ(account_column(bob), "Grants for bob");
    EXPECT_EQ(account_lines(bob),
              (std::vector<std::string>{"GRANT SELECT ON main.t TO bob", "GRANT INSERT ON main.t TO bob"}));

    // A user whose only rights come from a role, and a name that is no user, answer no lines.
    ASSERT_EQ(error_of("CREATE USER carol IDENTIFIED BY 'pw-2'"), "ok");
    ASSERT_EQ(error_of("CREATE ROLE readers"), "ok");
    ASSERT_EQ(error_of("GRANT SELECT ON main.* TO readers"), "ok");
    // The role is given through the file: the copy is edited, saved to the manager's own path and
    // then read back by `reload`. Reloading before the save would bring back carol without the
    // role.
    storage::catalog::auth::AuthStore store = engine_->auth()->snapshot();
    store.users.at("carol").roles = {"readers"};
    AuthManager::save(platform::FileLayer{}, store, engine_->auth()->path());
    engine_->auth()->reload();
    // Shows that the role's right really applies to carol, so the empty answer below means that
    // SHOW GRANTS leaves out role rights, not that the role is missing.
    ASSERT_TRUE(
        engine_->auth()->check_privilege("carol", PermissionType::Select, ObjectType::Table, "main.t"));
    for (const char* user : {"carol", "nobody"}) {
        SCOPED_TRACE(user);
        const QueryResult r = run(std::string("SHOW GRANTS FOR ") + user);
        EXPECT_EQ(account_column(r), std::string("Grants for ") + user);
        EXPECT_TRUE(account_lines(r).empty());
    }

    // Without FOR the lines are root's, whoever asks.
    engine_->auth()->grant("root", {{PermissionType::Delete, ObjectType::Database, "main"}});
    // bob now holds rights of his own, so an answer that followed the session's user would differ
    // from root's single line.
    engine_->auth()->grant("bob", {{PermissionType::All, ObjectType::Global, "*"}});
    Session as_bob{.user = "bob", .database = "main"};
    const QueryResult own = run(as_bob, "SHOW GRANTS");
    EXPECT_EQ(account_column(own), "Grants for root");
    EXPECT_EQ(account_lines(own), std::vector<std::string>{"GRANT DELETE ON main TO root"});
}

TEST_F(AccountStatements, AlterUserAppliesEachOperationAndSavesItOnItsOwn) {
    common::log::ScopedCapture capture;
    saves_ = 0;
    // LOCK and UNLOCK cancel out, yet each is saved: two operations give two renames, where one
    // save for the whole statement would give one. The log has a single event for the statement,
    // with the count 2.
    ASSERT_EQ(run("ALTER USER bob LOCK UNLOCK").affected_count(), 0u);
    EXPECT_FALSE(engine_->auth()->is_account_locked("bob"));
    EXPECT_EQ(saves_.load(), 2);
    std::vector<common::log::Event> logged = account_events(capture, "ALTER USER executed");
    ASSERT_EQ(logged.size(), 1u);
    EXPECT_EQ(log_field(logged[0], "user"), "bob");
    EXPECT_EQ(log_field(logged[0], "operations_count"), "2");

    // The operations run in written order: the last one decides.
    ASSERT_EQ(run("ALTER USER bob IDENTIFIED BY 'pw-2' UNLOCK LOCK").affected_count(), 0u);
    EXPECT_TRUE(engine_->auth()->is_account_locked("bob"));
    // The account is unlocked first so that the lock has no part in the password check. That
    // 'pw-2' is accepted shows the first of the three operations was applied as well.
    ASSERT_EQ(run("ALTER USER bob UNLOCK").affected_count(), 0u);
    EXPECT_TRUE(engine_->auth()->authenticate("bob", "pw-2"));

    // No operation: nothing saved, still logged.
    capture.sink().clear();
    saves_ = 0;
    ASSERT_EQ(run("ALTER USER bob").affected_count(), 0u);
    EXPECT_EQ(saves_.load(), 0);
    logged = account_events(capture, "ALTER USER executed");
    ASSERT_EQ(logged.size(), 1u);
    EXPECT_EQ(log_field(logged[0], "operations_count"), "0");

    // A missing user fails at its first operation and logs nothing.
    capture.sink().clear();
    EXPECT_EQ(error_of("ALTER USER ghost IDENTIFIED BY 'p'"), "SQL error: user 'ghost' does not exist");
    // Still 0 from the reset before the empty ALTER USER, so this covers both statements.
    EXPECT_EQ(saves_.load(), 0);
    EXPECT_TRUE(account_events(capture, "ALTER USER executed").empty());

    // No event carries the password.
    for (const common::log::Event& e : capture.sink().events()) {
        EXPECT_EQ(common::log::format_line(e).find("pw-2"), std::string::npos) << e.message;
    }
}

TEST_F(AccountStatements, AFailedSaveEndsAlterUserWithTheEarlierOperationsKept) {
    common::log::ScopedCapture capture;
    // The second save fails: LOCK stays saved, UNLOCK is refused, nothing is logged.
    faults_->add(platform::Fault(platform::FileOp::Sync, EIO, "auth.json.tmp", 1));
    // The fault lets one matching sync pass and hits the next: LOCK's save goes through and
    // UNLOCK's fails.
    const std::string error = error_of("ALTER USER bob LOCK UNLOCK");
    EXPECT_TRUE(error.starts_with("storage error: failed to fsync auth.json.tmp: ")) << error;
    // The refused UNLOCK must not show in memory either, or the running engine and the file would
    // disagree.
    EXPECT_TRUE(engine_->auth()->is_account_locked("bob"));
    EXPECT_TRUE(account_events(capture, "ALTER USER executed").empty());
    // Opening again loads the accounts from disk, so the next check is about the saved state and
    // not about what the first engine remembered.
    open({.files = platform::FileLayer(faults_)});
    EXPECT_TRUE(engine_->auth()->is_account_locked("bob"));
}

TEST_F(AccountStatements, AUserNameCannotForgeALogLine) {
    const std::string name = "eve\n2026-01-01T00:00:00Z  INFO korvel: forged";
    engine_->auth()->create_user(name, "pw-3");
    common::log::ScopedCapture capture;
    // The backquotes make the whole name, with its line break and spaces, one identifier.
    ASSERT_EQ(error_of("ALTER USER `" + name + "` LOCK"), "ok");
    const std::vector<common::log::Event> logged = account_events(capture, "ALTER USER executed");
    ASSERT_EQ(logged.size(), 1u);
    // The event keeps the raw name. The escaping happens in `format_line`, which turns the line
    // break into a backslash and an n, so the event stays on one line.
    EXPECT_EQ(log_field(logged[0], "user"), name);
    const std::string line = common::log::format_line(logged[0]);
    EXPECT_EQ(line.find('\n'), std::string::npos) << line;
    EXPECT_NE(line.find("eve\\n2026"), std::string::npos) << line;
}

TEST_F(AccountStatements, FlushLogsWhatItFlushedAndNeedsNoTable) {
    ASSERT_EQ(error_of("CREATE TABLE t (a INT64)"), "ok");
    ASSERT_EQ(error_of("INSERT INTO t VALUES (1), (2)"), "ok");
    common::log::ScopedCapture capture;
    struct Case {
        const char* sql;
        const char* message;
        const char* db;  // nullptr: no fields
        const char* table;
    };
    // The first two rows are the same statement on purpose: the second finds nothing to write and
    // must still succeed and log. An unqualified name is logged under the session's database,
    // main.
    const Case cases[] = {
        {"FLUSH TABLE t", "FLUSH TABLE executed", "main", "t"},
        {"FLUSH TABLE t", "FLUSH TABLE executed", "main", "t"},  // nothing left to write
        {"FLUSH TABLE nosuch", "FLUSH TABLE executed", "main", "nosuch"},
        {"FLUSH TABLE other.nosuch", "FLUSH TABLE executed", "other", "nosuch"},
        {"FLUSH TABLE", "FLUSH TABLES executed", nullptr, nullptr},
        {"FLUSH", "FLUSH TABLES executed", nullptr, nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.sql);
        // Without this, the second FLUSH TABLE t would also find the first one's event, and the
        // size check would see 2.
        capture.sink().clear();
        EXPECT_EQ(run(c.sql).affected_count(), 0u);
        const std::vector<common::log::Event> logged = account_events(capture, c.message);
        ASSERT_EQ(logged.size(), 1u);
        if (c.db) {
            EXPECT_EQ(log_field(logged[0], "db"), c.db);
            EXPECT_EQ(log_field(logged[0], "table"), c.table);
        } else {
            // A flush of everything names no table, so its event must carry no fields at all.
            EXPECT_TRUE(logged[0].fields.empty());
        }
    }
    // Nothing was made for the names that are no table.
    EXPECT_FALSE(fs::exists(data_ / "main" / "nosuch"));
    EXPECT_FALSE(fs::exists(data_ / "other"));
    std::size_t rows = 0;
    // The two rows inserted before the flushes must still be there once, neither lost nor doubled
    // by the repeated flushing.
    const QueryResult selected = run("SELECT a FROM t");
    for (const types::RecordBatch& b : std::get<QueryResult::Rows>(selected.value).batches) {
        rows += b.num_rows();
    }
    EXPECT_EQ(rows, 2u);
}

}  // namespace
}  // namespace korvel::sql::execution::engine::testing
