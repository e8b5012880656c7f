// Statement texts through `Engine::execute` and `Engine::dispatch`: one statement per text, the standby's
// gate, the transaction statements and what a transaction refuses, USE, routing with the target database,
// and the CREATE TABLE and INSERT handlers.

#include "base/log.h"
#include "engine_test_util.h"
#include "storage/catalog/auto_increment.h"
#include "storage/memtable/store.h"
#include "storage/segment_manager/manager_core.h"

namespace korvel::sql::execution::engine::testing {
namespace {


// Sends statement texts to a real engine and checks the exact error text, the session's state, and
// what is left in the catalog, the memtables or on disk. Every test starts from table t, whose
// column a refuses NULL while b accepts it. Calls that name no session run on session_, which
// carries the open transaction and the current database from one text to the next, so the order of
// statements within a test matters.
class EngineDispatch : public EngineTest {
  protected:
    void SetUp() override {
        EngineTest::SetUp();
        open();
        // A failed ASSERT here keeps the test body from running, so no test works without t.
        ASSERT_EQ(error_of("CREATE TABLE t (a INT64 NOT NULL, b VARCHAR)"), "ok");
    }
};

TEST_F(EngineDispatch, OneStatementPerText) {
    // Whitespace alone and a comment alone both count as no statement.
    EXPECT_EQ(error_of("  \n"), "SQL error: empty query");
    EXPECT_EQ(error_of("-- nothing but a comment"), "SQL error: empty query");
    EXPECT_EQ(error_of("BEGIN; COMMIT"),
              "SQL error: multi-statement strings are not supported here (2 statements); send them one at a time");
    EXPECT_EQ(session_.txn_state, kTxnNone);  // nothing of it ran
    // The message carries the real count: two statements above, three here.
    EXPECT_EQ(error_of("SHOW TABLES; SHOW DATABASES; SHOW ENGINES"),
              "SQL error: multi-statement strings are not supported here (3 statements); send them one at a time");
}

TEST_F(EngineDispatch, TransactionStatements) {
    // Ids come from the segment manager's counter: one per BEGIN on any session.
    const std::uint64_t first = run("BEGIN").affected_count();
    EXPECT_EQ(session_.txn_state, kTxnOpen);
    EXPECT_EQ(session_.txn_id, first);
    EXPECT_EQ(error_of("BEGIN"), "SQL error: transaction already in progress");
    // A refused BEGIN must neither replace the open transaction's id nor use one up: the other
    // session's BEGIN below gets first + 1.
    EXPECT_EQ(session_.txn_id, first);
    Session other{.user = "root", .database = "main"};
    EXPECT_EQ(run(other, "BEGIN").affected_count(), first + 1);
    // Two BEGINs succeeded and took first and first + 1, so the next id is first + 2.
    EXPECT_EQ(engine_->segment_manager()->next_txn_id(), first + 2);

    EXPECT_EQ(error_of("CREATE TABLE t2 (a INT64)"),
              "SQL error: CREATE TABLE is not supported inside an explicit transaction; COMMIT or ROLLBACK first");
    EXPECT_EQ(error_of("INSERT INTO t VALUES (NULL, 'x')"), "SQL error: column 'a' cannot be NULL");
    EXPECT_EQ(session_.txn_state, kTxnOpen);  // a failed write leaves the state
    EXPECT_EQ(run("INSERT INTO t VALUES (1, 'x')").affected_count(), 1u);
    // The first write that succeeds moves the state from open to writes; the refused NULL row
    // above did not.
    EXPECT_EQ(session_.txn_state, kTxnWrites);
    EXPECT_EQ(run("COMMIT").affected_count(), 0u);
    EXPECT_EQ(session_.txn_state, kTxnNone);
    // The committed row is still in a memtable: COMMIT does not have to flush it to a segment.
    EXPECT_EQ(engine_->memtables()->table_memtables("main", "t").size(), 1u);

    EXPECT_EQ(error_of("COMMIT"), "SQL error: no active transaction");
    EXPECT_EQ(error_of("ROLLBACK"), "SQL error: no active transaction");
    // The COMMIT on session_ left the other session's transaction open, so its ROLLBACK succeeds,
    // with 0 rows because it wrote none.
    EXPECT_EQ(run(other, "ROLLBACK").affected_count(), 0u);
    EXPECT_EQ(other.txn_state, kTxnNone);
}

TEST_F(EngineDispatch, AnExplicitTransactionRefusesDdlUserManagementAndMaintenance) {
    struct Case {
        const char* sql;
        const char* label;  // nullptr: allowed
    };
    // Several texts name things that do not exist, such as index i or user u, and still expect the
    // transaction's refusal: the gate answers before names are looked up. PAUSE is followed by
    // RESUME so that flushing is not left paused.
    const Case cases[] = {
        {"CREATE INDEX i ON t (a)", "CREATE INDEX"},
        {"CREATE TABLE t2 (a INT64)", "CREATE TABLE"},
        {"DROP TABLE t", "DROP TABLE"},
        {"DROP INDEX i ON t", "DROP INDEX"},
        {"ALTER TABLE t DROP COLUMN b", "ALTER TABLE"},
        {"TRUNCATE TABLE t", "TRUNCATE"},
        {"CREATE DATABASE d", "CREATE DATABASE"},
        {"DROP DATABASE d", "DROP DATABASE"},
        {"CREATE USER u IDENTIFIED BY 'p'", "CREATE USER"},
        {"ALTER USER u LOCK", "ALTER USER"},
        {"CREATE ROLE r", "CREATE ROLE"},
        {"DROP USER u", "DROP USER"},
        {"DROP ROLE r", "DROP ROLE"},
        {"GRANT SELECT ON main.t TO u", "GRANT"},
        {"REVOKE SELECT ON main.t FROM u", "REVOKE"},
        {"REBUILD UNIQUE INDEX ON t", "REBUILD UNIQUE INDEX"},
        {"FLUSH TABLE t", "FLUSH"},
        {"OPTIMIZE TABLE t", "OPTIMIZE"},
        {"ANALYZE TABLE t", "ANALYZE"},
        {"SHOW TABLES", nullptr},
        {"USE main", nullptr},
        {"EXPLAIN SELECT 1", nullptr},
        {"SHOW PROCESSLIST", nullptr},
        {"SHOW UNIQUE INDEX STATUS FROM t", nullptr},
        {"PAUSE", nullptr},
        {"RESUME", nullptr},
    };
    // One BEGIN serves the whole table of cases. If a statement ended the transaction, the cases
    // after it would run outside it, which is why the loop checks the state after each one.
    ASSERT_EQ(error_of("BEGIN"), "ok");
    for (const Case& c : cases) {
        SCOPED_TRACE(c.sql);
        const std::string expected =
            c.label ? std::string("SQL error: ") + c.label +
                          " is not supported inside an explicit transaction; COMMIT or ROLLBACK first"
                    : "ok";
        EXPECT_EQ(error_of(c.sql), expected);
        EXPECT_NE(session_.txn_state, kTxnNone);
    }
    // An UPDATE passes the gate and is staged for the transaction.
    EXPECT_EQ(error_of("UPDATE t SET a = 2"), "ok");
    // A SELECT is let through, and so is KILL QUERY, which reaches its own check.
    EXPECT_EQ(error_of("SELECT 1"), "ok");
    EXPECT_EQ(error_of("KILL QUERY 5"), "SQL error: query 5 is not running");
}

TEST_F(EngineDispatch, StandbyGateComesFirst) {
    engine_->set_read_only();
    // The gate goes by the start of the text and comes before parsing: SELECTX gets the standby
    // error and not a syntax error. A bare SELECT with nothing after it and a SELECT behind a
    // comment are refused too.
    for (const char* sql : {"INSERT INTO t VALUES (1)", "SELECTX 1", "ANALYZE t", "SELECT", "-- c\nSELECT 1"}) {
        SCOPED_TRACE(sql);
        EXPECT_EQ(error_of(sql), "SQL error: server is running as a replication standby and is read-only");
    }
    // Leading spaces, an opening parenthesis, lower case and a semicolon right after the word all
    // pass. Only the gate's own error is ruled out, because a text may still fail later, as KILL
    // QUERY 5 does when no such query runs.
    for (const char* sql : {"(SELECT 1)", "desc t", "KILL QUERY 5", "  SHOW TABLES", "select;"}) {
        SCOPED_TRACE(sql);
        EXPECT_NE(error_of(sql), "SQL error: server is running as a replication standby and is read-only");
    }
}

TEST_F(EngineDispatch, UseNamesADatabaseExactly) {
    fs::create_directories(data_ / "Other");
    // The engine from SetUp was already running when the directory was made; opening again lets it
    // find Other, for which the directory alone is enough.
    open();
    EXPECT_EQ(error_of("USE other"), "SQL error: database 'other' does not exist");
    // A USE that fails leaves the session in its old database.
    EXPECT_EQ(session_.database, "main");
    ASSERT_EQ(error_of("BEGIN"), "ok");
    EXPECT_EQ(run("USE Other").affected_count(), 0u);  // allowed inside a transaction
    EXPECT_EQ(session_.database, "Other");
    EXPECT_NE(session_.txn_state, kTxnNone);
}

TEST_F(EngineDispatch, HandlersGetTheStatementsTargetDatabase) {
    session_.database = "main";
    // DELETE, DROP, TRUNCATE and EXPLAIN run for real: they look the target up in the database the statement
    // names.
    EXPECT_EQ(error_of("DELETE FROM sales.x WHERE a = 1"), "SQL error: database 'sales' does not exist");
    // Without a qualifier the session's database is used, so the error names main.x; with sales.x
    // the missing database is reported before the table.
    EXPECT_EQ(error_of("DELETE FROM x WHERE a = 1"), "SQL error: table 'main.x' does not exist");
    // IF EXISTS does not excuse a missing database.
    EXPECT_EQ(error_of("DROP TABLE IF EXISTS sales.x"), "SQL error: database 'sales' does not exist");
    EXPECT_EQ(error_of("DROP TABLE x"), "SQL error: table 'main.x' does not exist");
    EXPECT_EQ(error_of("TRUNCATE TABLE sales.x"), "SQL error: database 'sales' does not exist");
    EXPECT_EQ(error_of("EXPLAIN ANALYZE SELECT * FROM sales.x"), "SQL error: database 'sales' does not exist");
    EXPECT_EQ(run("PAUSE").affected_count(), 0u);
    // PAUSE and RESUME are visible as one flag on the segment manager, set by the first and
    // cleared by the second.
    EXPECT_TRUE(engine_->segment_manager()->flush_paused()->load());
    EXPECT_EQ(run("RESUME").affected_count(), 0u);
    EXPECT_FALSE(engine_->segment_manager()->flush_paused()->load());
}

TEST_F(EngineDispatch, PasswordsAreNeitherRecordedNorLogged) {
    // The capture has to be in place before the statements run, or their log lines would be
    // missed.
    common::log::ScopedCapture capture;
    // The third text has a stray x after the quoted name and a marked string in the name's place
    // as well, so a malformed statement is covered too. Results are dropped because only the
    // traces matter.
    for (const char* sql : {"CREATE USER bob IDENTIFIED BY 'sekret-1'", "ALTER USER bob IDENTIFIED BY 'sekret-2'",
                            "CREATE USER 'sekret-3'x IDENTIFIED BY 'sekret-4'"}) {
        (void)error_of(sql);
    }
    // Shows that the capture received events; with an empty log the loop below would pass without
    // checking anything.
    EXPECT_TRUE(capture.sink().contains("CREATE USER executed"));
    for (const common::log::Event& e : capture.sink().events()) {
        // All four strings share the prefix sekret, so one search of the whole formatted line
        // covers them.
        EXPECT_EQ(common::log::format_line(e).find("sekret"), std::string::npos) << e.message;
    }
    std::ifstream in(data_ / "meta" / "auth.json", std::ios::binary);
    const std::string stored(std::istreambuf_iterator<char>(in), {});
    EXPECT_EQ(stored.find("sekret"), std::string::npos);
    // The second password works, so ALTER USER took effect although the file holds no plain text
    // of it.
    EXPECT_TRUE(engine_->auth()->authenticate("bob", "sekret-2"));
}

TEST_F(EngineDispatch, CreateTableRefusesNamesThatAreNoPlainDirectory) {
    // A table's name becomes its directory under the database, so separators, a leading dot, an
    // empty name and control characters are refused.
    for (const char* name : {"``", "`.hidden`", "`a/b`", "`a\\b`", "`..`", "`tab\tname`", "`a:b`"}) {
        SCOPED_TRACE(name);
        const std::string error = error_of(std::string("CREATE TABLE ") + name + " (a INT64)");
        EXPECT_TRUE(error.starts_with("SQL error: invalid table name")) << error;
    }
    // Text that is not UTF-8 never gets past the lexer.
    EXPECT_TRUE(error_of("CREATE TABLE `latin\xe9` (a INT64)").starts_with("SQL error: quoted identifier is not valid UTF-8"));
    static constexpr char kNul[] = "CREATE TABLE `nul\0x` (a INT64)";
    // The explicit length keeps the bytes after the embedded NUL and drops only the literal's
    // terminator; built from the bare pointer, the string would end at nul.
    EXPECT_TRUE(error_of(std::string(kNul, sizeof(kNul) - 1)).starts_with("SQL error: invalid table name"));
    // Nothing was made on disk or in the catalog.
    std::vector<std::string> dirs;
    for (const auto& e : fs::directory_iterator(data_ / "main")) dirs.push_back(e.path().filename());
    // Only t from SetUp remains, so each refusal came before a directory was made.
    EXPECT_EQ(dirs, std::vector<std::string>{"t"});
    EXPECT_EQ(read_catalog("main").tables.size(), 1u);
}

TEST_F(EngineDispatch, CreateTableSavesItsCatalogAndMakesItsDirectory) {
    EXPECT_EQ(error_of("CREATE TABLE t (x INT64)"), "SQL error: table 'main.t' already exists");
    // The existing t has other columns than this statement, and it still succeeds: IF NOT EXISTS
    // does not compare definitions.
    EXPECT_EQ(error_of("CREATE TABLE IF NOT EXISTS t (x INT64)"), "ok");
    EXPECT_EQ(error_of("CREATE TABLE nosuch.u (x INT64)"), "SQL error: database 'nosuch' does not exist");
    // Column names clash regardless of case, and the error quotes the later spelling.
    EXPECT_EQ(error_of("CREATE TABLE u (x INT64, X INT32)"), "SQL error: duplicate column 'X'");
    ASSERT_EQ(error_of("CREATE TABLE u (id INT64 AUTO_INCREMENT, v VARCHAR)"), "ok");
    EXPECT_TRUE(fs::is_directory(data_ / "main" / "u"));
    const auto catalog = read_catalog("main");
    const schema::TableMeta& saved = *catalog.tables.at("u");
    // The statement named no database; the saved one comes from the session.
    EXPECT_EQ(saved.database, "main");
    ASSERT_EQ(saved.columns.size(), 2u);
    EXPECT_TRUE(saved.columns[0].auto_increment);
    // Column ids count from 1, so v at index 1 has id 2.
    EXPECT_EQ(saved.columns[1].column_id, 2u);
    // The counter exists right after CREATE TABLE, without reopening the engine.
    EXPECT_NE(engine_->auto_increment()->get("main", "u"), nullptr);
}

TEST_F(EngineDispatch, InsertFoldsLiteralsAndFillsLeftOutColumnsWithNull) {
    EXPECT_EQ(run("INSERT INTO t (a) VALUES (1 + 2), (-4)").affected_count(), 2u);
    // A left-out column is filled with NULL before the NOT NULL check, so leaving out a is an
    // error while leaving out b above is not.
    EXPECT_EQ(error_of("INSERT INTO t (b) VALUES ('x')"), "SQL error: column 'a' cannot be NULL");
    EXPECT_EQ(error_of("INSERT INTO t (c) VALUES (1)"), "SQL error: column 'c' not found");
    EXPECT_EQ(error_of("INSERT INTO t VALUES (1)"), "SQL error: insert has 1 values but table has 2 columns");
    EXPECT_EQ(error_of("INSERT INTO nosuch VALUES (1)"), "SQL error: table 'main.nosuch' does not exist");
    auto memtables = engine_->memtables()->table_memtables("main", "t");
    ASSERT_EQ(memtables.size(), 1u);
    auto data = memtables.front()->shared_data(*engine_->context());
    ASSERT_TRUE(data);
    // Only the first INSERT's two rows are there; the refused ones staged nothing. Its 1 + 2 is
    // stored as 3, and b is NULL.
    ASSERT_EQ(data->num_rows(), 2u);
    EXPECT_EQ(data->columns()[0].scalar(0), types::ScalarValue::int64(3));
    EXPECT_EQ(data->columns()[0].scalar(1), types::ScalarValue::int64(-4));
    EXPECT_TRUE(data->columns()[1].is_null(0));
    EXPECT_EQ(table_meta("main", "t")->row_count, 2);
}

}  // namespace
}  // namespace korvel::sql::execution::engine::testing
