// The account and database statements through `Engine::execute`: users, grants and what they let a session
// do, failed saves, the names CREATE and DROP DATABASE refuse, the drop's durability and its crash recovery.

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <mutex>
#include <regex>

#include "base/log.h"
#include "engine_test_util.h"
#include "platform/fault.h"
#include "storage/catalog/auth/auth_manager.h"
#include "storage/catalog/auto_increment.h"
#include "storage/segment_manager/drop_database.h"

namespace korvel::sql::execution::engine::testing {
namespace {

using storage::catalog::auth::ObjectType;
using storage::catalog::auth::PermissionType;

// Walks each batch in turn, since a result may arrive split, and keeps the order the engine gave.
// `std::get` throws if the statement answered with something other than rows, so a wrong kind of
// result fails the test instead of reading as an empty list.
std::vector<std::string> first_column_of(const QueryResult& r) {
    std::vector<std::string> out;
    for (const types::RecordBatch& b : std::get<QueryResult::Rows>(r.value).batches) {
        for (std::size_t i = 0; i < b.num_rows(); ++i) out.push_back(b.columns()[0].scalar(i).as_string());
    }
    return out;
}

// Reads the in-memory catalog map under its shared lock. It says nothing of the disk, so tests
// that care about both also look at the directories under `data_`.
bool has_database(const Engine& e, const std::string& name) {
    std::shared_lock read(e.catalogs()->lock);
    return e.catalogs()->map.contains(name);
}

std::string column_of(const QueryResult& r) { return std::get<QueryResult::Rows>(r.value).schema.at(0).name; }

// `insert_rows(1, 3)` gives `INSERT INTO t VALUES (1), (2), (3)`. With `first` above `last` the
// loop never runs and no tuple follows VALUES, so callers pass a range of at least one row. The
// table is unqualified: the session's database decides which `t` is filled.
std::string insert_rows(int first, int last) {
    std::string sql = "INSERT INTO t VALUES ";
    for (int i = first; i <= last; ++i) sql += (i == first ? "(" : ", (") + std::to_string(i) + ")";
    return sql;
}

class EngineAuth : public EngineTest {
  protected:
    void SetUp() override {
        EngineTest::SetUp();
        // Opens the engine over a file layer that carries `faults_`, so a test can later make a
        // file call fail or listen to the calls. A test that reopens the engine must pass the same
        // layer again to keep that.
        open({.files = platform::FileLayer(faults_)});
    }
    // Shared between the test and the engine's file layer: a fault or callback added after `open`
    // still reaches the running engine.
    std::shared_ptr<platform::FaultInjector> faults_ = std::make_shared<platform::FaultInjector>();
    // Names a user without logging in, so neither password nor lock plays a part here. Each test
    // that uses it creates `u` first, and what the session may do then follows from the grants.
    Session u_{.user = "u", .database = "main"};
};

TEST_F(EngineAuth, UserStatementsKeepWhatTheyMustAndRefuseWhatTheyMust) {
    ASSERT_EQ(error_of("CREATE USER u IDENTIFIED BY 'pw1'"), "ok");
    EXPECT_EQ(error_of("CREATE USER u IDENTIFIED BY 'pw2'"), "SQL error: user 'u' already exists");
    // The refused second CREATE USER must leave the first password in place: pw1 still opens the
    // account and pw2 does not.
    EXPECT_TRUE(engine_->auth()->authenticate("u", "pw1"));
    EXPECT_FALSE(engine_->auth()->authenticate("u", "pw2"));

    // The lock and the password are separate. A new password set on a locked account is kept but
    // does not lift the lock, so pw2 is refused here and accepted after UNLOCK with no further
    // change.
    ASSERT_EQ(error_of("ALTER USER u LOCK"), "ok");
    ASSERT_EQ(error_of("ALTER USER u PASSWORD = 'pw2'"), "ok");
    EXPECT_TRUE(engine_->auth()->is_account_locked("u"));
    EXPECT_FALSE(engine_->auth()->authenticate("u", "pw2"));
    ASSERT_EQ(error_of("ALTER USER u UNLOCK"), "ok");
    EXPECT_TRUE(engine_->auth()->authenticate("u", "pw2"));
    EXPECT_EQ(error_of("ALTER USER nobody LOCK"), "SQL error: user 'nobody' does not exist");

    EXPECT_EQ(error_of("REVOKE REPLICATION ON DATABASE d FROM u"),
              "SQL error: REPLICATION is a global privilege: revoke it without an ON object (e.g. REVOKE "
              "REPLICATION FROM user)");
    // One permission that cannot take an object refuses the whole list. SELECT must not be stored
    // on its own, which the single line in SHOW GRANTS below confirms.
    EXPECT_EQ(error_of("GRANT SELECT, REPLICATION ON TABLE t TO u"),
              "SQL error: REPLICATION is a global privilege: grant it without an ON object (e.g. GRANT "
              "REPLICATION TO user)");
    // `*.*` counts as the global object, so REPLICATION is accepted with it, and SHOW GRANTS
    // prints it back as `*`.
    ASSERT_EQ(error_of("GRANT REPLICATION ON *.* TO u"), "ok");
    EXPECT_EQ(first_column_of(run("SHOW GRANTS FOR u")), std::vector<std::string>{"GRANT REPLICATION ON * TO u"});

    // Granting the same thing twice stores two entries, and SHOW GRANTS lists both. One REVOKE
    // then removes both, so nobody keeps a right through a leftover duplicate.
    ASSERT_EQ(error_of("GRANT SELECT ON sales.* TO u"), "ok");
    ASSERT_EQ(error_of("GRANT SELECT ON sales.* TO u"), "ok");
    const QueryResult grants = run("SHOW GRANTS FOR u");
    EXPECT_EQ(column_of(grants), "Grants for u");
    EXPECT_EQ(first_column_of(grants), (std::vector<std::string>{"GRANT REPLICATION ON * TO u", "GRANT SELECT ON sales.* TO u",
                                                         "GRANT SELECT ON sales.* TO u"}));
    ASSERT_EQ(error_of("REVOKE SELECT ON sales.* FROM u"), "ok");
    EXPECT_EQ(first_column_of(run("SHOW GRANTS FOR u")), std::vector<std::string>{"GRANT REPLICATION ON * TO u"});

    ASSERT_EQ(error_of("CREATE ROLE analyst"), "ok");
    EXPECT_EQ(column_of(run("SHOW USER")), "User");
    std::vector<std::string> users = first_column_of(run("SHOW USER"));
    // Sorted because the test asks which users exist, not in what order they are listed. The role
    // created above must not show up among them.
    std::sort(users.begin(), users.end());
    EXPECT_EQ(users, (std::vector<std::string>{"root", "u"}));
    EXPECT_EQ(first_column_of(run("SHOW ROLE")), std::vector<std::string>{"analyst"});
    EXPECT_TRUE(first_column_of(run("SHOW GRANTS")).empty());
    ASSERT_EQ(error_of("DROP ROLE analyst"), "ok");
    EXPECT_EQ(error_of("DROP ROLE analyst"), "SQL error: role 'analyst' does not exist");
    ASSERT_EQ(error_of("DROP USER u"), "ok");
    // The user is already gone, so this passes only through IF EXISTS; the same situation without
    // it is an error, as the second DROP ROLE shows.
    EXPECT_EQ(error_of("DROP USER IF EXISTS u"), "ok");

    // A name from outside cannot forge a log line of its own.
    {
        common::log::ScopedCapture capture;
        ASSERT_EQ(error_of("CREATE USER `x\n2026-01-01T00:00:00Z  INFO korvel: forged` IDENTIFIED BY 'pw'"), "ok");
        const auto events = capture.sink().events();
        // Without this check the loop below would pass on an empty capture and prove nothing. The
        // statement accepts the name with its real newline, so it is the formatted line that has
        // to keep the newline out.
        ASSERT_FALSE(events.empty());
        for (const common::log::Event& e : events) EXPECT_EQ(common::log::format_line(e).find('\n'), std::string::npos);
    }

    // The store is the file: a reopened engine has what the statements left.
    open({.files = platform::FileLayer(faults_)});
    std::vector<std::string> left = first_column_of(run("SHOW USER"));
    std::sort(left.begin(), left.end());
    // The newline in the name survives the trip through the file unchanged, and `u`, dropped
    // before the reopen, does not come back.
    EXPECT_EQ(left, (std::vector<std::string>{"root", "x\n2026-01-01T00:00:00Z  INFO korvel: forged"}));
}

// A table named without a database in GRANT is the session's database's table, which is what checks ask.
TEST_F(EngineAuth, AnUnqualifiedGrantCoversTheSessionsDatabase) {
    ASSERT_EQ(error_of("CREATE USER u IDENTIFIED BY 'pw'"), "ok");
    ASSERT_EQ(error_of("CREATE DATABASE sales"), "ok");
    ASSERT_EQ(error_of("CREATE TABLE sales.orders (a INT64)"), "ok");
    // Needs a session object of its own: USE changes the database held there, and the GRANT and
    // REVOKE that follow must resolve `orders` against `sales`.
    Session admin{.user = "root", .database = "main"};
    ASSERT_EQ(error_of(admin, "USE sales"), "ok");
    ASSERT_EQ(error_of(admin, "GRANT INSERT ON orders TO u"), "ok");
    EXPECT_EQ(error_of(u_, "INSERT INTO sales.orders VALUES (1)"), "ok");
    // No table `main.orders` was ever created, yet the answer is the denial: the permission check
    // comes before the lookup of the table.
    EXPECT_EQ(error_of(u_, "INSERT INTO main.orders VALUES (1)"),
              "SQL error: access denied for user 'u' to Insert on Table 'main.orders'");
    // A grant stored as written by an older server goes with the same REVOKE.
    engine_->auth()->grant("u", {{PermissionType::Insert, ObjectType::Table, "orders"}});
    // The store now holds `sales.orders` from the GRANT statement and a bare `orders` put in
    // directly. The statement has to remove both forms; the empty list below fails if either
    // stays.
    ASSERT_EQ(error_of(admin, "REVOKE INSERT ON orders FROM u"), "ok");
    EXPECT_TRUE(first_column_of(run("SHOW GRANTS FOR u")).empty());
    EXPECT_EQ(error_of(u_, "INSERT INTO sales.orders VALUES (1)"),
              "SQL error: access denied for user 'u' to Insert on Table 'sales.orders'");
}

// "." joins a database and a table in qualified names and in grants: a new name holds none, so a grant on
// main covers no database main.evil, and main's table evil.t cannot share a name with main.evil's t.
TEST_F(EngineAuth, NewNamesHoldNoPeriod) {
    // Gives the RENAME case an existing source, so that its new name is the one thing left to
    // refuse.
    ASSERT_EQ(error_of("CREATE TABLE t (a INT64)"), "ok");
    struct Case {
        const char* sql;
        const char* error;
    };
    const Case cases[] = {
        {"CREATE DATABASE `main.evil`", "SQL error: invalid database name 'main.evil'"},
        {"CREATE DATABASE `.`", "SQL error: invalid database name '.'"},
        {"CREATE TABLE `evil.t` (a INT64)", "SQL error: invalid table name 'evil.t'"},
        {"CREATE TABLE main.`evil.t` (a INT64)", "SQL error: invalid table name 'evil.t'"},
        {"ALTER TABLE t RENAME TO `evil.t`", "SQL error: invalid table name 'evil.t'"},
        {"CREATE USER `a.b` IDENTIFIED BY 'pw'", "SQL error: invalid user name 'a.b'"},
        {"CREATE ROLE `r.`", "SQL error: invalid role name 'r.'"},
    };
    for (const Case& c : cases) EXPECT_EQ(error_of(c.sql), c.error) << c.sql;
    // A refusal must come before anything is changed: no catalog entry, no directory, `t` still
    // under its old name and no new user.
    EXPECT_FALSE(has_database(*engine_, "main.evil"));
    EXPECT_FALSE(fs::exists(data_ / "main.evil"));
    EXPECT_EQ(first_column_of(run("SHOW TABLES")), std::vector<std::string>{"t"});
    std::vector<std::string> users = first_column_of(run("SHOW USER"));
    EXPECT_EQ(users, std::vector<std::string>{"root"});
}

// An administrator name is a superuser whatever the store holds for it: a user who may run the account
// statements through a role only, and so is no superuser, may not bring one into being.
TEST_F(EngineAuth, OnlyASuperuserMakesAnAdministratorName) {
    ASSERT_EQ(error_of("CREATE USER d IDENTIFIED BY 'pw'"), "ok");
    ASSERT_EQ(error_of("CREATE ROLE ops"), "ok");
    ASSERT_EQ(error_of("GRANT ALL TO ops"), "ok");
    // Gives `d` the role by editing a copy of the store. The copy must be saved to the engine's
    // own path before `reload`, which replaces what the engine holds in memory with the file;
    // without the reload the running engine would not know of the role.
    storage::catalog::auth::AuthStore store = engine_->auth()->snapshot();
    store.users.at("d").roles.push_back("ops");
    storage::catalog::auth::AuthManager::save(platform::FileLayer(), store, engine_->auth()->path());
    engine_->auth()->reload();
    Session d{.user = "d", .database = "main"};
    // Shows that the role really lets `d` run account statements. The refusals below therefore
    // come from the names and not from a missing permission.
    ASSERT_EQ(error_of(d, "CREATE USER e IDENTIFIED BY 'pw'"), "ok");
    struct Case {
        const char* sql;
        const char* error;
    };
    // The spellings differ in letter case on purpose: `Admin`, `ROOT` and `aDmIn` are matched
    // without regard to case. GRANT is held to the same rule as the two CREATE statements.
    const Case cases[] = {
        {"CREATE USER Admin IDENTIFIED BY 'pw'", "SQL error: access denied for user 'd': only a superuser may create user 'Admin'"},
        {"CREATE USER `ROOT` IDENTIFIED BY 'pw'", "SQL error: access denied for user 'd': only a superuser may create user 'ROOT'"},
        {"CREATE ROLE administrator", "SQL error: access denied for user 'd': only a superuser may create role 'administrator'"},
        {"GRANT SELECT ON t TO aDmIn", "SQL error: access denied for user 'd': only a superuser may grant to 'aDmIn'"},
    };
    for (const Case& c : cases) EXPECT_EQ(error_of(d, c.sql), c.error) << c.sql;
    std::vector<std::string> users = first_column_of(run("SHOW USER"));
    std::sort(users.begin(), users.end());
    EXPECT_EQ(users, (std::vector<std::string>{"d", "e", "root"}));

    // GRANT ALL ON *.* is ALL on everything, the account statements included: e is then a superuser.
    Session e{.user = "e", .database = "main"};
    // Run before and after the grant to show what changes. At this point `e` has no grants at all,
    // so only the start of the denial is compared.
    EXPECT_TRUE(error_of(e, "CREATE ROLE Administrator").starts_with("SQL error: access denied for user 'e'"));
    ASSERT_EQ(error_of("GRANT ALL ON *.* TO e"), "ok");
    EXPECT_EQ(first_column_of(run("SHOW GRANTS FOR e")), std::vector<std::string>{"GRANT ALL ON * TO e"});
    EXPECT_EQ(error_of(e, "CREATE ROLE Administrator"), "ok");
    EXPECT_EQ(error_of(e, "CREATE USER Admin IDENTIFIED BY 'pw'"), "ok");
    // The superuser standing lasts as long as the grant does: once it is revoked, `e` can no
    // longer even list the users.
    ASSERT_EQ(error_of("REVOKE ALL ON *.* FROM e"), "ok");
    EXPECT_TRUE(error_of(e, "SHOW USER").starts_with("SQL error: access denied for user 'e'"));
}

TEST_F(EngineAuth, AGrantWhoseSaveFailsIsNotInForce) {
    ASSERT_EQ(error_of("CREATE USER u IDENTIFIED BY 'pw'"), "ok");
    // Makes the fsync of the store's temporary file fail with EIO. The CREATE USER above has to
    // run first, because it saves the store too and would otherwise meet the fault.
    faults_->add(platform::Fault(platform::FileOp::Sync, EIO, "auth.json.tmp"));
    const std::string error = error_of("GRANT ALL ON DATABASE main TO u");
    EXPECT_TRUE(error.starts_with("storage error: failed to fsync auth.json.tmp: ")) << error;
    // Looks at the rights in force and not just at the error. Had the grant entered the store in
    // memory before the failed save, `u` could create the table here.
    EXPECT_TRUE(error_of(u_, "CREATE TABLE x (a INT64)").starts_with("SQL error: access denied")) << error_of(u_, "CREATE TABLE x (a INT64)");
    EXPECT_TRUE(first_column_of(run("SHOW GRANTS FOR u")).empty());
}

TEST_F(EngineAuth, DatabaseNamesThatCannotBeCreatedOrDropped) {
    EXPECT_EQ(error_of("DROP DATABASE main"), "SQL error: cannot drop default database");
    // Protection from DROP goes by exact spelling: `default` can be created but not dropped, while
    // `Default` is an ordinary database and goes away again.
    ASSERT_EQ(error_of("CREATE DATABASE `default`"), "ok");
    EXPECT_EQ(error_of("DROP DATABASE `default`"), "SQL error: cannot drop default database");
    ASSERT_EQ(error_of("CREATE DATABASE `Default`"), "ok");
    EXPECT_EQ(error_of("DROP DATABASE `Default`"), "ok");
    // Names of directories the server uses itself, and names that are hidden, hold a separator or
    // climb out of the data directory. DROP runs the same name check as CREATE, so it answers with
    // the invalid name before asking whether such a database exists.
    for (const char* name : {"meta", "wal", "pubsub", "`.x`", "`a:b`", "`a/b`", "`..`"}) {
        SCOPED_TRACE(name);
        for (const char* verb : {"CREATE DATABASE ", "DROP DATABASE "}) {
            const std::string error = error_of(std::string(verb) + name);
            EXPECT_TRUE(error.starts_with("SQL error: invalid database name")) << error;
        }
    }
    // The loop ran DROP DATABASE on `meta`, the directory that holds the catalogs and the account
    // store. Both files must still be there.
    EXPECT_TRUE(fs::exists(data_ / "meta" / "catalogs" / "main.json"));
    EXPECT_TRUE(fs::exists(data_ / "meta" / "auth.json"));
    for (const char* left : {".x", "a:b", "wal"}) EXPECT_FALSE(fs::exists(data_ / left)) << left;
    EXPECT_FALSE(fs::exists(catalog_file("meta")));
    EXPECT_EQ(error_of("CREATE DATABASE main"), "SQL error: database 'main' already exists");
    EXPECT_EQ(error_of("CREATE DATABASE IF NOT EXISTS main"), "ok");
    EXPECT_EQ(error_of("DROP DATABASE nosuch"), "SQL error: database 'nosuch' does not exist");
    EXPECT_EQ(error_of("DROP DATABASE IF EXISTS nosuch"), "ok");
}

// The staged move and the catalog file's removal are made durable before the statement answers.
TEST_F(EngineAuth, ADropSyncsTheDirectoriesItChanged) {
    ASSERT_EQ(error_of("CREATE DATABASE d"), "ok");
    ASSERT_EQ(error_of("CREATE TABLE d.t (a INT64)"), "ok");
    std::mutex mu;
    std::vector<fs::path> synced;
    // Records directory syncs in call order and ignores other operations. The mutex covers file
    // calls from other threads. The callback refers to locals of this test, so it is taken off
    // again right after the DROP.
    faults_->on_call([&](platform::FileOp op, const fs::path& path) {
        if (op != platform::FileOp::SyncDir) return;
        std::lock_guard lock(mu);
        synced.push_back(path);
    });
    ASSERT_EQ(error_of("DROP DATABASE d"), "ok");
    faults_->on_call({});
    // Index of the first sync of `p`, or `synced.size()` if it never happened.
    const auto position = [&](const fs::path& p) {
        return std::find(synced.begin(), synced.end(), p) - synced.begin();
    };
    const auto staging = position(data_ / ".korvel-drop-databases");
    // The data directory must be synced first, then the staging directory, then the catalogs. The
    // last comparison rules out missing entries: with three syncs in order the chain reads 0 < 1 <
    // 2 < 3, but without a sync of the catalogs it would end in 3 < 3 and fail.
    EXPECT_LT(position(data_), staging);
    EXPECT_LT(staging, position(data_ / "meta" / "catalogs"));
    EXPECT_LT(position(data_ / "meta" / "catalogs"), static_cast<std::ptrdiff_t>(synced.size()));
    EXPECT_FALSE(fs::exists(data_ / "d"));
    EXPECT_FALSE(fs::exists(data_ / ".korvel-drop-databases" / "d"));
    EXPECT_FALSE(has_database(*engine_, "d"));
}

TEST_F(EngineAuth, ADroppedDatabaseTakesItsCountersWithIt) {
    ASSERT_EQ(error_of("CREATE DATABASE d"), "ok");
    ASSERT_EQ(error_of("CREATE TABLE d.t (id INT64 AUTO_INCREMENT, a INT64)"), "ok");
    // Same table name in another database. Its counter must survive, so the cleanup has to go by
    // database and not by the table name alone.
    ASSERT_EQ(error_of("CREATE TABLE main.t (id INT64 AUTO_INCREMENT, a INT64)"), "ok");
    // Makes the null after the drop mean something: the counter was there before.
    ASSERT_NE(engine_->auto_increment()->get("d", "t"), nullptr);
    ASSERT_EQ(error_of("DROP DATABASE d"), "ok");
    EXPECT_EQ(engine_->auto_increment()->get("d", "t"), nullptr);
    EXPECT_NE(engine_->auto_increment()->get("main", "t"), nullptr);
}

TEST_F(EngineAuth, ALeftoverOfAFailedCleanupIsDeletedByTheNextDrop) {
    // Only a staging directory exists, with no catalog for `gone`. The first DROP accepts that as
    // work still to do and deletes it, even without IF EXISTS; the second finds nothing and
    // reports a missing database.
    fs::create_directories(data_ / ".korvel-drop-databases" / "gone" / "t");
    EXPECT_EQ(error_of("DROP DATABASE gone"), "ok");
    EXPECT_FALSE(fs::exists(data_ / ".korvel-drop-databases" / "gone"));
    EXPECT_EQ(error_of("DROP DATABASE gone"), "SQL error: database 'gone' does not exist");
}

// args: the step the DROP DATABASE dies at.
KORVEL_ENGINE_CHILD(fill_and_drop_database) {
    // Works inside `d`, so it is used only after `root` has created that database. The DROP goes
    // through `root`, whose current database is `main`.
    Session s{.user = "root", .database = "d"};
    Session root{.user = "root", .database = "main"};
    child.engine.execute(root, "CREATE DATABASE d");
    child.engine.execute(s, "CREATE TABLE t (a INT64)");
    child.engine.execute(s, insert_rows(1, 100));
    child.engine.execute(s, "FLUSH TABLE t");
    // Armed only after the rows are flushed, so the setup is complete when the process dies, and
    // the kill can strike nowhere but in the DROP below.
    child.faults.kill_at(child.args.at(0));
    child.engine.execute(root, "DROP DATABASE d");
}

class EngineDropCrash : public EngineTest {
  protected:
    // A child fills d.t with 100 flushed rows and drops d, killed at `step`.
    void drop_killed_at(std::string_view step) {
        run_killed_child("fill_and_drop_database", {std::string(step)});
    }
};

TEST_F(EngineDropCrash, ACrashAfterStagingKeepsTheDatabase) {
    // A fatal failure inside a helper ends only the helper. The wrapper stops the test as well, so
    // it does not go on to examine a child that did not die as planned.
    ASSERT_NO_FATAL_FAILURE(drop_killed_at(storage::segment_manager::kDropDatabaseStagedStep));
    // Checked before `open`, since opening runs the recovery that moves the files back. It proves
    // that the child really died with the database staged.
    ASSERT_TRUE(fs::exists(data_ / ".korvel-drop-databases" / "d"));
    open();
    EXPECT_TRUE(has_database(*engine_, "d"));
    EXPECT_TRUE(fs::is_directory(data_ / "d" / "t"));
    EXPECT_FALSE(fs::exists(data_ / ".korvel-drop-databases"));
    ASSERT_NE(table_meta("d", "t"), nullptr);
    EXPECT_EQ(table_meta("d", "t")->row_count, 100);
}

TEST_F(EngineDropCrash, ACrashAfterTheCatalogRemovalFinishesTheDrop) {
    // With the catalog removed the drop counts as decided, so opening the engine finishes it.
    // After a death at the earlier step it is undone instead.
    ASSERT_NO_FATAL_FAILURE(drop_killed_at(storage::segment_manager::kDropDatabaseCommittedStep));
    open();
    EXPECT_FALSE(has_database(*engine_, "d"));
    EXPECT_FALSE(fs::exists(data_ / "d"));
    EXPECT_FALSE(fs::exists(data_ / ".korvel-drop-databases" / "d"));
    ASSERT_EQ(error_of("CREATE DATABASE d"), "ok");
    // The name must be free for a fresh start: neither the old table `t` nor any of its files may
    // reappear in the new database.
    EXPECT_TRUE(read_catalog("d").tables.empty());
    EXPECT_TRUE(fs::is_empty(data_ / "d"));
}

}  // namespace
}  // namespace korvel::sql::execution::engine::testing
