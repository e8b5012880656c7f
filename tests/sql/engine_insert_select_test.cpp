// INSERT ... SELECT and REPLACE ... SELECT: the query's rows reach the VALUES executors in chunks of 4096
// (REPLACE in one call), chunks that failed or succeeded inside a transaction, and the checks made first.

#include <string>

#include "engine_test_util.h"
#include "storage/catalog/auth/auth_store.h"

namespace korvel::sql::execution::engine::testing {
namespace {

using storage::catalog::auth::ObjectType;
using storage::catalog::auth::PermissionType;

// "INSERT INTO {table} VALUES {row(0)}, ..., {row(n-1)}".
std::string insert_text(const std::string& table, int n, const std::function<std::string(int)>& row) {
    std::string sql = "INSERT INTO " + table + " VALUES ";
    for (int i = 0; i < n; ++i) sql += (i ? ", (" : "(") + row(i) + ")";
    return sql;
}

class InsertSelect : public EngineTest {
  protected:
    void SetUp() override {
        EngineTest::SetUp();
        open();
        for (const char* ddl : {"CREATE TABLE t (a INT64 NOT NULL, b VARCHAR)", "CREATE TABLE u (a INT64, b VARCHAR)",
                                "CREATE TABLE v (a INT64)"}) {
            ASSERT_EQ(error_of(ddl), "ok");
        }
    }
    std::uint64_t count(const std::string& table) {
        const QueryResult r = run("SELECT COUNT(*) FROM " + table);
        const auto& rows = std::get<QueryResult::Rows>(r.value);
        return static_cast<std::uint64_t>(rows.batches.at(0).columns().at(0).scalar(0).as_i64());
    }
};

TEST_F(InsertSelect, RowsGoInChunksOf4096AndAFailedChunkKeepsTheEarlierOnes) {
    // a is NULL at row `k` of column c<k>: the NOT NULL target refuses the chunk holding that row.
    ASSERT_EQ(error_of("CREATE TABLE src (a INT64, c4095 INT64, c4096 INT64, c8192 INT64)"), "ok");
    ASSERT_EQ(error_of(insert_text("src", 10000,
                                   [](int i) {
                                       auto cell = [i](int k) { return i == k ? std::string("NULL") : std::to_string(i); };
                                       return std::to_string(i) + ", " + cell(4095) + ", " + cell(4096) + ", " +
                                              cell(8192);
                                   })),
              "ok");
    EXPECT_EQ(run("INSERT INTO t (a) SELECT a FROM src").affected_count(), 10000u);
    EXPECT_EQ(count("t"), 10000u);

    struct Case {
        const char* column;
        std::uint64_t kept;  // the rows of the chunks before the failing one
    };
    for (const Case& c : {Case{"c4095", 0}, Case{"c4096", 4096}, Case{"c8192", 8192}}) {
        SCOPED_TRACE(c.column);
        const std::string target = std::string("t_") + c.column;
        ASSERT_EQ(error_of("CREATE TABLE " + target + " (a INT64 NOT NULL)"), "ok");
        EXPECT_EQ(error_of("INSERT INTO " + target + " SELECT " + c.column + " FROM src"),
                  "SQL error: column 'a' cannot be NULL");
        EXPECT_EQ(count(target), c.kept);
    }

    // Exactly one chunk, and no rows at all.
    EXPECT_EQ(run("INSERT INTO v SELECT a FROM src WHERE a < 4096").affected_count(), 4096u);
    EXPECT_EQ(count("v"), 4096u);
    EXPECT_EQ(run("INSERT INTO v SELECT a FROM src WHERE a < 0").affected_count(), 0u);
    EXPECT_EQ(count("v"), 4096u);
}

TEST_F(InsertSelect, TheSourceIsReadWhollyFirstAndSetOperationsFeedIt) {
    ASSERT_EQ(error_of("INSERT INTO t VALUES (1, 'x'), (2, 'y'), (3, NULL)"), "ok");
    EXPECT_EQ(run("INSERT INTO t SELECT * FROM t").affected_count(), 3u);
    EXPECT_EQ(count("t"), 6u);

    ASSERT_EQ(error_of("INSERT INTO u VALUES (1, 'a'), (2, 'b'), (2, 'b')"), "ok");
    ASSERT_EQ(error_of("INSERT INTO v VALUES (2), (3)"), "ok");
    ASSERT_EQ(error_of("CREATE TABLE w (a INT64)"), "ok");
    EXPECT_EQ(run("INSERT INTO w SELECT a FROM u UNION SELECT a FROM v").affected_count(), 3u);
    EXPECT_EQ(run("INSERT INTO w SELECT a FROM u UNION ALL SELECT a FROM v").affected_count(), 5u);
    EXPECT_EQ(count("w"), 8u);

    // Values are checked by the INSERT executor against the target's columns.
    EXPECT_EQ(error_of("INSERT INTO v SELECT a, b FROM u"), "SQL error: insert has 2 values but table has 1 columns");
    EXPECT_EQ(error_of("INSERT INTO v SELECT a FROM missing"), "SQL error: table 'main.missing' does not exist");
}

TEST_F(InsertSelect, InsideATransactionTheQuerySeesItsWritesAndChunksAreItsWrites) {
    ASSERT_EQ(error_of("BEGIN"), "ok");
    ASSERT_EQ(error_of("INSERT INTO u VALUES (7, 'x')"), "ok");
    EXPECT_EQ(run("INSERT INTO t SELECT * FROM u").affected_count(), 1u);
    EXPECT_EQ(session_.txn_state, kTxnWrites);
    ASSERT_EQ(error_of("COMMIT"), "ok");
    EXPECT_EQ(count("t"), 1u);

    // A SELECT without rows still leaves a transaction that holds writes: the statement succeeded.
    ASSERT_EQ(error_of("BEGIN"), "ok");
    EXPECT_EQ(run("INSERT INTO v SELECT a FROM u WHERE a < 0").affected_count(), 0u);
    EXPECT_EQ(session_.txn_state, kTxnWrites);
    ASSERT_EQ(error_of("ROLLBACK"), "ok");

    // The second chunk fails after the first was staged: the transaction holds the first chunk's rows, which
    // ROLLBACK takes back. A failure in the first chunk leaves the state as it was.
    ASSERT_EQ(error_of(insert_text("u", 5000, [](int i) { return i == 4500 ? "NULL, 'n'" : std::to_string(i) + ", 'v'"; })),
              "ok");
    ASSERT_EQ(error_of("CREATE TABLE target (a INT64 NOT NULL)"), "ok");
    ASSERT_EQ(error_of("BEGIN"), "ok");
    EXPECT_EQ(error_of("INSERT INTO target SELECT a FROM u WHERE a IS NULL OR a < 10"),
              "SQL error: column 'a' cannot be NULL");
    EXPECT_EQ(session_.txn_state, kTxnOpen);
    EXPECT_EQ(error_of("INSERT INTO target SELECT a FROM u WHERE b = 'v' OR b = 'n'"),
              "SQL error: column 'a' cannot be NULL");
    EXPECT_EQ(session_.txn_state, kTxnWrites);
    EXPECT_EQ(run("ROLLBACK").affected_count(), 4096u);
    EXPECT_EQ(count("target"), 0u);
}

TEST_F(InsertSelect, ReplaceSelectRefusesATransactionBeforeItsQueryAndWritesInOneCall) {
    ASSERT_EQ(error_of("INSERT INTO u VALUES (1, 'a'), (2, 'b'), (3, 'c')"), "ok");
    ASSERT_EQ(error_of("BEGIN"), "ok");
    // The query would fail: it never runs.
    EXPECT_EQ(error_of("REPLACE INTO t SELECT * FROM missing"),
              "SQL error: REPLACE is not supported inside an explicit transaction");
    EXPECT_EQ(session_.txn_state, kTxnOpen);
    ASSERT_EQ(error_of("ROLLBACK"), "ok");

    EXPECT_EQ(run("REPLACE INTO t SELECT * FROM u UNION SELECT * FROM u").affected_count(), 3u);
    EXPECT_EQ(count("t"), 3u);
}

TEST_F(InsertSelect, TheTargetsPermissionIsAskedBeforeTheQuerys) {
    engine_->auth()->create_user("bob", "pw");
    Session bob{.user = "bob", .database = "main"};
    EXPECT_EQ(error_of(bob, "INSERT INTO t SELECT * FROM u"),
              "SQL error: access denied for user 'bob' to Insert on Table 'main.t'");
    engine_->auth()->grant("bob", {{PermissionType::Insert, ObjectType::Table, "main.t"}});
    EXPECT_EQ(error_of(bob, "INSERT INTO t SELECT * FROM u"),
              "SQL error: access denied for user 'bob' to Select on Table 'main.u'");
    EXPECT_EQ(error_of(bob, "REPLACE INTO t SELECT * FROM u"),
              "SQL error: access denied for user 'bob' to Delete on Table 'main.t'");
}

}  // namespace
}  // namespace korvel::sql::execution::engine::testing
