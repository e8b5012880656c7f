// The SELECT road through `Engine::execute`: binding, planning, the operator tree and the drain, over
// tables in memtables and, after FLUSH, in segments.

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "common/query_cancel.h"
#include "query_road_test_util.h"
#include "sql/execution/engine/engine.h"
#include "types/record_batch.h"

namespace korvel::sql::execution::engine {
namespace {

using testing::QueryRoadTest;
using testing::Rows;
class SelectRoad : public QueryRoadTest {
  protected:
    void SetUp() override {
        QueryRoadTest::SetUp();
        run("CREATE TABLE u (k VARCHAR, name VARCHAR)");
        run("INSERT INTO u VALUES ('a', 'alpha'), ('b', 'beta')");
    }
};

TEST_F(SelectRoad, GroupsSortsAndJoinsBeforeAndAfterFlush) {
    for (const bool flushed : {false, true}) {
        SCOPED_TRACE(flushed ? "in segments" : "in memtables");
        if (flushed) run("FLUSH");
        EXPECT_EQ(q("SELECT k, SUM(v) FROM t WHERE id > 1 GROUP BY k ORDER BY k"),
                  (Rows{"k|sum(v)", "a|5", "b|20", "c|7"}));
        EXPECT_EQ(q("SELECT k, SUM(v) FROM t WHERE id > 1 GROUP BY k ORDER BY SUM(v) DESC LIMIT 2"),
                  (Rows{"k|sum(v)", "b|20", "c|7"}));
        EXPECT_EQ(q("SELECT t.id, u.name FROM t JOIN u ON t.k = u.k WHERE t.v > 6 ORDER BY t.id"),
                  (Rows{"id|name", "1|alpha", "2|beta"}));
        EXPECT_EQ(q("SELECT DISTINCT k FROM t ORDER BY k"), (Rows{"k", "a", "b", "c"}));
        EXPECT_EQ(q("SELECT id + v AS s FROM t ORDER BY s LIMIT 2"), (Rows{"s", "8", "11"}));
    }
}

TEST_F(SelectRoad, ASelectWithoutFromIsOneRowOfConstantsCutByItsClauses) {
    const QueryResult two = run("SELECT 1 + 1 AS two");
    const auto& rows = std::get<QueryResult::Rows>(two.value);
    ASSERT_EQ(rows.schema.size(), 1u);
    EXPECT_EQ(rows.schema[0].data_type, types::DataType::Int64);
    EXPECT_TRUE(rows.schema[0].nullable);
    EXPECT_EQ(q("SELECT 1 + 1 AS two"), (Rows{"two", "2"}));
    EXPECT_EQ(q("SELECT *"), (Rows{"1", "1"}));
    // WHERE, HAVING, LIMIT and OFFSET apply to the one row; the columns stay.
    const std::pair<const char*, Rows> cases[] = {
        {"SELECT 1 WHERE 1 = 0", {"1"}},
        {"SELECT 1 WHERE 1 = 1", {"1", "1"}},
        {"SELECT 1 WHERE NULL", {"1"}},
        {"SELECT 1 HAVING 2 < 1", {"1"}},
        {"SELECT 1 LIMIT 0", {"1"}},
        {"SELECT 1 LIMIT 5 OFFSET 1", {"1"}},
        {"SELECT 'x' AS s, 2 * 3 LIMIT 1", {"s|2 * 3", "x|6"}},
    };
    for (const auto& [sql, want] : cases) {
        SCOPED_TRACE(sql);
        EXPECT_EQ(q(sql), want);
        EXPECT_EQ(std::get<QueryResult::Rows>(run(sql).value).batches.size(), 1u);
    }
    EXPECT_EQ(error_of("SELECT 1 WHERE x = 1").substr(0, 10), "SQL error:");
}

TEST_F(SelectRoad, AnEmptyResultKeepsThePlannedColumns) {
    run("CREATE TABLE e (a INT64, b VARCHAR)");
    EXPECT_EQ(q("SELECT * FROM e"), (Rows{"a|b"}));
    EXPECT_EQ(q("SELECT b FROM e WHERE a > 3 ORDER BY b"), (Rows{"b"}));
    EXPECT_EQ(q("SELECT id FROM t WHERE id > 100"), (Rows{"id"}));
}

TEST_F(SelectRoad, UnknownDatabasesAndTablesFailInFromOrder) {
    EXPECT_EQ(error_of("SELECT * FROM nosuch"), "SQL error: table 'main.nosuch' does not exist");
    EXPECT_EQ(error_of("SELECT * FROM db9.x"), "SQL error: database 'db9' does not exist");
    EXPECT_EQ(error_of("SELECT * FROM db9.x JOIN nosuch ON 1 = 1"), "SQL error: database 'db9' does not exist");
    EXPECT_EQ(error_of("SELECT * FROM t JOIN nosuch ON t.id = nosuch.id"),
              "SQL error: table 'main.nosuch' does not exist");
}

TEST_F(SelectRoad, NamesAreBoundAsWrittenAgainstTheCurrentDatabase) {
    run("CREATE DATABASE other");
    run("CREATE TABLE other.t (x INT64)");
    run("INSERT INTO other.t VALUES (42)");
    EXPECT_EQ(q("SELECT x FROM other.t"), (Rows{"x", "42"}));
    EXPECT_EQ(q("SELECT a.id, b.x FROM t AS a JOIN other.t AS b ON a.id < b.x WHERE a.id = 1"), (Rows{"id|x", "1|42"}));
    run("USE other");
    EXPECT_EQ(q("SELECT * FROM t"), (Rows{"x", "42"}));
}

TEST_F(SelectRoad, ACoveredFilterStillFiltersOnceDroppedAndAnUncoveredOneStays) {
    for (const bool flushed : {false, true}) {
        SCOPED_TRACE(flushed ? "in segments" : "in memtables");
        if (flushed) run("FLUSH");
        EXPECT_EQ(q("SELECT id FROM t WHERE v = 20 AND id BETWEEN 1 AND 9"), (Rows{"id", "2"}));
        EXPECT_EQ(q("SELECT id FROM t WHERE v <> 20 AND k = 'a' ORDER BY id"), (Rows{"id", "1", "3"}));
        EXPECT_EQ(q("SELECT id FROM t WHERE v = 5 OR k = 'c' ORDER BY id"), (Rows{"id", "3", "4"}));
        EXPECT_EQ(q("SELECT k, COUNT(*), MAX(v) FROM t WHERE v <> 20 GROUP BY k ORDER BY k"),
                  (Rows{"k|count(*)|max(v)", "a|2|10", "c|1|7"}));
    }
}

TEST_F(SelectRoad, AClusteredTableReadsBackInKeyOrderWhateverItsBatchOrder) {
    run("CREATE TABLE c (k INT64, v INT64) CLUSTER BY (k)");
    run("INSERT INTO c VALUES (3, 30), (1, 10)");
    run("INSERT INTO c VALUES (2, 20), (0, 0)");
    run("FLUSH");
    EXPECT_EQ(q("SELECT k FROM c ORDER BY k"), (Rows{"k", "0", "1", "2", "3"}));
    EXPECT_EQ(q("SELECT k FROM c ORDER BY k DESC LIMIT 2"), (Rows{"k", "3", "2"}));
}

TEST_F(SelectRoad, ACancelledQueryFailsBeforeItReadsAnything) {
    const auto token = common::query_cancel::CancelToken::create(0);
    common::query_cancel::ScopedCurrent current(token);
    token->cancel_disconnected();
    EXPECT_EQ(error_of("SELECT k, SUM(v) FROM t GROUP BY k"), "SQL error: query cancelled because the client disconnected");
}

TEST_F(SelectRoad, InsideATransactionTheMaterialisedRouteAnswersTheSame) {
    run("BEGIN");
    EXPECT_EQ(q("SELECT id FROM t WHERE v > 6 ORDER BY id"), (Rows{"id", "1", "2", "4"}));
    run("ROLLBACK");
    EXPECT_EQ(q("SELECT COUNT(*) FROM t"), (Rows{"count(*)", "4"}));
}

}  // namespace
}  // namespace korvel::sql::execution::engine
