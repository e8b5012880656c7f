// Authorisation before dispatch: the permission each statement kind asks for and on which object, the
// order of the checks, what a user without grants may still run, and how stored grants cover objects.

#include "engine_test_util.h"

namespace korvel::sql::execution::engine::testing {
namespace {

using storage::catalog::auth::ObjectType;
using storage::catalog::auth::Permission;
using storage::catalog::auth::PermissionType;

class EngineAuthorize : public EngineTest {
  protected:
    void SetUp() override {
        EngineTest::SetUp();
        // Made before `open`, so that `other` and `sales` are there without a CREATE DATABASE; the
        // `USE other` further down relies on it.
        fs::create_directories(data_ / "other");
        fs::create_directories(data_ / "sales");
        open();
        engine_->auth()->create_user("ann", "pw");
        // The single grant that the expectations in these tests are built on: `ann` may read
        // `main.b` and nothing else, unless a test adds more.
        engine_->auth()->grant("ann", {{PermissionType::Select, ObjectType::Table, "main.b"}});
        ann_ = Session{.user = "ann", .database = "main"};
    }
    // "ok", the denial, or another error (the statement got past authorisation).
    std::string verdict(Session& s, const std::string& sql) {
        // Runs the statement for real, so one that passes may also take effect on the session. A
        // missing table counts as "passed", which lets the tests name tables they never create.
        const std::string e = error_of(s, sql);
        return e.starts_with("SQL error: access denied") ? e : "passed";
    }
    Session ann_;
};

TEST_F(EngineAuthorize, DenialsNameTheUserThePermissionAndTheObject) {
    EXPECT_EQ(error_of(ann_, "INSERT INTO sales.orders VALUES (1)"),
              "SQL error: access denied for user 'ann' to Insert on Table 'sales.orders'");
    EXPECT_EQ(error_of(ann_, "SHOW GRANTS"), "SQL error: access denied for user 'ann' to All on Global '*'");
    // BEGIN, ROLLBACK and USE ask for no permission, so `ann` can run them on her one grant.
    ASSERT_EQ(error_of(ann_, "BEGIN"), "ok");
    // Inside the transaction the denial still comes first.
    EXPECT_EQ(error_of(ann_, "CREATE TABLE t (a INT64)"),
              "SQL error: access denied for user 'ann' to Create on Table 'main.t'");
    ASSERT_EQ(error_of(ann_, "ROLLBACK"), "ok");
    // Changes what unqualified names mean: `t` is now asked for as `other.t`. The grant is tied to
    // the full name, so `main.b` stays readable from here.
    ASSERT_EQ(error_of(ann_, "USE other"), "ok");
    EXPECT_EQ(error_of(ann_, "SELECT * FROM t"), "SQL error: access denied for user 'ann' to Select on Table 'other.t'");
    EXPECT_EQ(verdict(ann_, "SELECT * FROM main.b"), "passed");
}

TEST_F(EngineAuthorize, EachKindAsksItsPermissionsInOrder) {
    struct Case {
        const char* sql;
        const char* denial;  // nullptr: passes authorisation
    };
    // Each denial names the first permission `ann` lacks, which reveals the order of the checks.
    // In the join, `b` passes through her grant and `c` is the one refused. DELETE with a subquery
    // on `c` stops at Delete on `b` before `c` is looked at, and INSERT ... SELECT stops at its
    // target.
    const Case cases[] = {
        {"CREATE INDEX i ON sales.o (a)", "Create on Table 'sales.o'"},
        {"DROP INDEX i ON o", "Drop on Table 'main.o'"},
        {"ALTER TABLE o DROP COLUMN a", "Alter on Table 'main.o'"},
        {"TRUNCATE TABLE o", "Truncate on Table 'main.o'"},
        {"CREATE DATABASE d", "Create on Database 'd'"},
        {"DROP DATABASE d", "Drop on Database 'd'"},
        {"GRANT SELECT ON main.b TO bob", "All on Global '*'"},
        {"REPLACE INTO b VALUES (1)", "Insert on Table 'main.b'"},
        {"UPDATE b SET a = 1", "Update on Table 'main.b'"},
        {"DELETE FROM b WHERE a IN (SELECT a FROM c)", "Delete on Table 'main.b'"},
        {"INSERT INTO a SELECT * FROM b", "Insert on Table 'main.a'"},
        {"SELECT * FROM b JOIN c ON b.x = c.x", "Select on Table 'main.c'"},
        {"SELECT * FROM b WHERE x IN (SELECT x FROM sales.s)", "Select on Table 'sales.s'"},
        {"SELECT * FROM b UNION SELECT * FROM d", "Select on Table 'main.d'"},
        {"EXPLAIN DELETE FROM b", "Delete on Table 'main.b'"},
        {"SHOW TABLES FROM sales", "Select on Database 'sales'"},
        {"SHOW TABLES", "Select on Database 'main'"},
        {"SHOW CREATE TABLE b", nullptr},
        {"DESCRIBE TABLE c", "Select on Table 'main.c'"},
        {"SHOW PARTITIONS", "Select on Database 'main'"},
        {"SHOW STATS", "Select on Database 'main'"},
        {"REBUILD UNIQUE INDEX ON b", "Alter on Table 'main.b'"},
        {"FLUSH", "Alter on Database 'main'"},
        {"FLUSH TABLE b", "Alter on Table 'main.b'"},
        {"OPTIMIZE TABLE b", "Alter on Table 'main.b'"},
        {"SHOW PROCESSLIST", "All on Global '*'"},
        {"PAUSE", "All on Global '*'"},
        {"KILL QUERY 3", "All on Global '*'"},
        {"SELECT * FROM b", nullptr},
        {"EXPLAIN SELECT * FROM b", nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.sql);
        const std::string expected =
            c.denial ? std::string("SQL error: access denied for user 'ann' to ") + c.denial : "passed";
        EXPECT_EQ(verdict(ann_, c.sql), expected);
    }
}

TEST_F(EngineAuthorize, DeleteAsksDeleteOnItsTableThenSelectOnWhatItsWhereReads) {
    // With Delete on `b` added, the check gets past the target table, and the subquery's `c`
    // becomes the next thing refused. Without this grant the same statement is denied on Delete,
    // as in the table of cases above.
    engine_->auth()->grant("ann", {{PermissionType::Delete, ObjectType::Table, "main.b"}});
    EXPECT_EQ(verdict(ann_, "DELETE FROM b WHERE a = 1"), "passed");
    EXPECT_EQ(verdict(ann_, "DELETE FROM b WHERE a IN (SELECT a FROM c)"),
              "SQL error: access denied for user 'ann' to Select on Table 'main.c'");
    EXPECT_EQ(verdict(ann_, "DELETE FROM c"), "SQL error: access denied for user 'ann' to Delete on Table 'main.c'");
}

TEST_F(EngineAuthorize, AUserWithoutGrantsRunsOnlyWhatReadsNoTable) {
    // Never created in the store: an unknown user is treated as one without grants. The statements
    // share this session, so each BEGIN is closed by the COMMIT or ROLLBACK after it.
    Session nobody{.user = "nobody", .database = "main"};
    for (const char* sql : {"SHOW DATABASES", "SHOW ENGINES", "USE sales", "BEGIN", "COMMIT", "BEGIN", "ROLLBACK",
                            "SELECT 1", "EXPLAIN SELECT 1 + 2"}) {
        SCOPED_TRACE(sql);
        EXPECT_EQ(verdict(nobody, sql), "passed");
    }
    // The second entry hides its table in a subquery of the select list, which must be found too.
    // RESUME reads no table but is still refused.
    for (const char* sql : {"SELECT * FROM t", "SELECT (SELECT 1 FROM t)", "INSERT INTO t VALUES (1)",
                            "SHOW GRANTS", "SHOW TABLES", "DESCRIBE TABLE t", "EXPLAIN SELECT * FROM t", "RESUME"}) {
        SCOPED_TRACE(sql);
        EXPECT_NE(verdict(nobody, sql), "passed");
    }
}

TEST(PermissionCovers, StoredObjectsCoverWhatTheirNamesSay) {
    struct Case {
        ObjectType stored;
        const char* stored_name;
        ObjectType asked;
        const char* asked_name;
        bool covers;
    };
    // Pairs such as `sales` with `salesx.orders` catch a plain prefix comparison: the match has to
    // end at the period. `sales.*` on tables also covers the database `sales`, while a bare `*` on
    // tables covers no database. A stored `orders` does not cover `main.orders`, so a grant has to
    // hold the qualified name to take effect.
    const Case cases[] = {
        {ObjectType::Global, "*", ObjectType::Table, "a.b", true},
        {ObjectType::Database, "sales", ObjectType::Database, "sales", true},
        {ObjectType::Database, "sales", ObjectType::Table, "sales.orders", true},
        {ObjectType::Database, "sales", ObjectType::Table, "salesx.orders", false},
        {ObjectType::Database, "sales", ObjectType::Database, "sales2", false},
        {ObjectType::Database, "sales", ObjectType::Global, "*", false},
        {ObjectType::Database, "*", ObjectType::Table, "x.y", true},
        {ObjectType::Table, "sales.*", ObjectType::Table, "sales.orders", true},
        {ObjectType::Table, "sales.*", ObjectType::Database, "sales", true},
        {ObjectType::Table, "sales.*", ObjectType::Table, "salesx.orders", false},
        {ObjectType::Table, "*", ObjectType::Table, "any.t", true},
        {ObjectType::Table, "*", ObjectType::Database, "any", false},
        {ObjectType::Table, "sales.orders", ObjectType::Table, "sales.orders", true},
        {ObjectType::Table, "sales.orders", ObjectType::Table, "sales.orders2", false},
        {ObjectType::Table, "orders", ObjectType::Table, "main.orders", false},
        {ObjectType::Table, "a.b.*", ObjectType::Table, "a.b.c", true},
        {ObjectType::Table, "", ObjectType::Table, "", true},
        {ObjectType::Table, "", ObjectType::Table, "x", false},
        {ObjectType::Table, "x", ObjectType::Table, "y", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.stored_name) + " / " + c.asked_name);
        // `covers` compares objects only, so the permission type is fixed at Select and plays no
        // part. The extra parentheses keep the macro from splitting its argument at the commas
        // inside the braces.
        EXPECT_EQ((Permission{PermissionType::Select, c.stored, c.stored_name}.covers(c.asked, c.asked_name)), c.covers);
    }
    storage::catalog::auth::AuthStore store;
    // Two opposite grants: `u` has every permission on one database's tables, `v` has one
    // permission on everything.
    store.users["u"] = {.name = "u", .permissions = {{PermissionType::All, ObjectType::Table, "db.*"}}};
    store.users["v"] = {.name = "v", .permissions = {{PermissionType::Select, ObjectType::Global, "*"}}};
    const auto check = [&](const char* user, PermissionType p, ObjectType t, const char* name) {
        return AuthManager::has_privilege_locked(store, user, p, t, name);
    };
    // All stands for each single permission, so Insert passes without being listed. The reverse
    // does not hold: Select on everything never adds up to All.
    EXPECT_TRUE(check("u", PermissionType::Insert, ObjectType::Table, "db.t"));
    EXPECT_TRUE(check("u", PermissionType::All, ObjectType::Table, "db.t"));
    EXPECT_FALSE(check("v", PermissionType::All, ObjectType::Global, "*"));  // All only by All
    EXPECT_TRUE(check("v", PermissionType::Select, ObjectType::Table, "db.t"));
    // `root` has no entry in this store and passes by its name alone. `nobody` has no entry either
    // and is simply denied.
    EXPECT_TRUE(check("root", PermissionType::All, ObjectType::Global, "*"));
    EXPECT_FALSE(check("nobody", PermissionType::Select, ObjectType::Table, "db.t"));
}

}  // namespace
}  // namespace korvel::sql::execution::engine::testing
