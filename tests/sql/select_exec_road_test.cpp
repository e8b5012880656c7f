// The SELECT road through `Engine::execute`: binding, planning, the operator tree and the drain, over
// tables in memtables and, after FLUSH, in segments.

#include <optional>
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
// Runs SQL text through the engine and compares each answer as strings: the first holds the column
// names joined by "|", and one string per row follows. The inherited set-up supplies table t,
// which the expected answers show to hold (id, k, v) = (1, a, 10), (2, b, 20), (3, a, 5) and (4,
// c, 7), and this fixture adds u as a join partner. Tests that compare storage forms run the same
// queries twice, with a FLUSH between the rounds, so the unflushed round has to come first.
// Failing statements are checked by their error text instead.
class SelectRoad : public QueryRoadTest {
  protected:
    void SetUp() override {
        QueryRoadTest::SetUp();
        // u has no row for 'c', so an inner join on k drops t's row 4: its v of 7 passes v > 6
        // below, yet the join answers only ids 1 and 2.
        run("CREATE TABLE u (k VARCHAR, name VARCHAR)");
        run("INSERT INTO u VALUES ('a', 'alpha'), ('b', 'beta')");
    }
};

TEST_F(SelectRoad, GroupsSortsAndJoinsBeforeAndAfterFlush) {
    // The order of the two values matters: nothing undoes the FLUSH, so the memtable round must
    // run before it.
    for (const bool flushed : {false, true}) {
        SCOPED_TRACE(flushed ? "in segments" : "in memtables");
        if (flushed) run("FLUSH");
        // The filter has to apply before grouping: without id > 1, group a would sum to 10 + 5 =
        // 15 instead of 5.
        EXPECT_EQ(q("SELECT k, SUM(v) FROM t WHERE id > 1 GROUP BY k ORDER BY k"),
                  (Rows{"k|sum(v)", "a|5", "b|20", "c|7"}));
        EXPECT_EQ(q("SELECT k, SUM(v) FROM t WHERE id > 1 GROUP BY k ORDER BY SUM(v) DESC LIMIT 2"),
                  (Rows{"k|sum(v)", "b|20", "c|7"}));
        EXPECT_EQ(q("SELECT t.id, u.name FROM t JOIN u ON t.k = u.k WHERE t.v > 6 ORDER BY t.id"),
                  (Rows{"id|name", "1|alpha", "2|beta"}));
        EXPECT_EQ(q("SELECT DISTINCT k FROM t ORDER BY k"), (Rows{"k", "a", "b", "c"}));
        // The sums are 11, 22, 8 and 11, so LIMIT 2 cuts between two equal values. Both print as
        // 11, and the answer does not depend on which row is kept.
        EXPECT_EQ(q("SELECT id + v AS s FROM t ORDER BY s LIMIT 2"), (Rows{"s", "8", "11"}));
    }
}

TEST_F(SelectRoad, ASelectWithoutFromIsOneRowOfConstantsCutByItsClauses) {
    const QueryResult two = run("SELECT 1 + 1 AS two");
    // This reference points into the result held by two, which must therefore stay a named
    // variable while rows is in use.
    const auto& rows = std::get<QueryResult::Rows>(two.value);
    // Asserted rather than expected, because indexing an empty schema below would be undefined.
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
        // A result cut to no rows still carries exactly one batch, so the batch count is checked
        // apart from the text, which cannot show it.
        EXPECT_EQ(std::get<QueryResult::Rows>(run(sql).value).batches.size(), 1u);
    }
    EXPECT_EQ(error_of("SELECT 1 WHERE x = 1").substr(0, 10), "SQL error:");
}

TEST_F(SelectRoad, AnEmptyResultKeepsThePlannedColumns) {
    run("CREATE TABLE e (a INT64, b VARCHAR)");
    EXPECT_EQ(q("SELECT * FROM e"), (Rows{"a|b"}));
    EXPECT_EQ(q("SELECT b FROM e WHERE a > 3 ORDER BY b"), (Rows{"b"}));
    // Unlike e, t has rows here; the filter removes them all and the header must still come out.
    EXPECT_EQ(q("SELECT id FROM t WHERE id > 100"), (Rows{"id"}));
}

TEST_F(SelectRoad, UnknownDatabasesAndTablesFailInFromOrder) {
    EXPECT_EQ(error_of("SELECT * FROM nosuch"), "SQL error: table 'main.nosuch' does not exist");
    EXPECT_EQ(error_of("SELECT * FROM db9.x"), "SQL error: database 'db9' does not exist");
    // Both names are missing, so the message shows which one is looked up first: the left item of
    // the FROM.
    EXPECT_EQ(error_of("SELECT * FROM db9.x JOIN nosuch ON 1 = 1"), "SQL error: database 'db9' does not exist");
    EXPECT_EQ(error_of("SELECT * FROM t JOIN nosuch ON t.id = nosuch.id"),
              "SQL error: table 'main.nosuch' does not exist");
}

TEST_F(SelectRoad, NamesAreBoundAsWrittenAgainstTheCurrentDatabase) {
    run("CREATE DATABASE other");
    run("CREATE TABLE other.t (x INT64)");
    run("INSERT INTO other.t VALUES (42)");
    // This t shares its name with the fixture's table but has the single column x, so the header
    // alone tells which of the two was read.
    EXPECT_EQ(q("SELECT x FROM other.t"), (Rows{"x", "42"}));
    EXPECT_EQ(q("SELECT a.id, b.x FROM t AS a JOIN other.t AS b ON a.id < b.x WHERE a.id = 1"), (Rows{"id|x", "1|42"}));
    // From here on a bare t means other.t, so queries that need the fixture's table have to come
    // before this line.
    run("USE other");
    EXPECT_EQ(q("SELECT * FROM t"), (Rows{"x", "42"}));
}

TEST_F(SelectRoad, ACoveredFilterStillFiltersOnceDroppedAndAnUncoveredOneStays) {
    for (const bool flushed : {false, true}) {
        SCOPED_TRACE(flushed ? "in segments" : "in memtables");
        if (flushed) run("FLUSH");
        EXPECT_EQ(q("SELECT id FROM t WHERE v = 20 AND id BETWEEN 1 AND 9"), (Rows{"id", "2"}));
        EXPECT_EQ(q("SELECT id FROM t WHERE v <> 20 AND k = 'a' ORDER BY id"), (Rows{"id", "1", "3"}));
        // Each side of the OR supplies one row: v = 5 gives id 3 and k = 'c' gives id 4. Applying
        // only one side would lose a row.
        EXPECT_EQ(q("SELECT id FROM t WHERE v = 5 OR k = 'c' ORDER BY id"), (Rows{"id", "3", "4"}));
        EXPECT_EQ(q("SELECT k, COUNT(*), MAX(v) FROM t WHERE v <> 20 GROUP BY k ORDER BY k"),
                  (Rows{"k|count(*)|max(v)", "a|2|10", "c|1|7"}));
    }
}

TEST_F(SelectRoad, AClusteredTableReadsBackInKeyOrderWhateverItsBatchOrder) {
    run("CREATE TABLE c (k INT64, v INT64) CLUSTER BY (k)");
    // Keys are out of order within each insert and the two inserts overlap in range, so sorting
    // each alone would give 1, 3, 0, 2 and not the full order.
    run("INSERT INTO c VALUES (3, 30), (1, 10)");
    run("INSERT INTO c VALUES (2, 20), (0, 0)");
    run("FLUSH");
    EXPECT_EQ(q("SELECT k FROM c ORDER BY k"), (Rows{"k", "0", "1", "2", "3"}));
    EXPECT_EQ(q("SELECT k FROM c ORDER BY k DESC LIMIT 2"), (Rows{"k", "3", "2"}));
}

// A WHERE equality between two items of a comma list joins them as ON would: the same answers as the
// explicit form, NULL keys, duplicates, outer joins and subqueries included, and no cross product left
// where the conditions connect every item.
TEST_F(SelectRoad, CommaJoinsAnswerAsTheirExplicitJoinsAndJoinOnTheirWhereEqualities) {
    // The keys repeat and include NULLs on both sides of each join. For the plain key joins, x = 1
    // yields one row, and x = 2 yields 2 x 2 through y = 6 and 2 x 1 through y = 8, seven in all.
    // x = 4 meets a NULL y and drops out.
    run("CREATE TABLE j1 (x INT64, a INT64)");
    run("CREATE TABLE j2 (y INT64, b INT64)");
    run("CREATE TABLE j3 (x INT64, y INT64)");
    run("INSERT INTO j1 VALUES (1, 10), (2, 20), (2, 21), (NULL, 30), (4, 40)");
    run("INSERT INTO j2 VALUES (5, 1), (6, 2), (NULL, 3), (6, 4), (8, 5)");
    run("INSERT INTO j3 VALUES (1, 5), (2, 6), (NULL, 6), (4, NULL), (2, 8), (9, 5)");
    const std::string cols = "SELECT j1.x, j1.a, j2.y, j2.b, j3.x, j3.y ";
    // Sorting on all six output columns leaves only identical rows tied, so the comparison holds
    // whatever join order the planner picks.
    const std::string order = " ORDER BY 1, 2, 3, 4, 5, 6";
    struct Case {
        const char* name;
        std::string comma;
        std::string joined;
        // Whether a cross product stays: the conditions leave an item unconnected. Not checked where a
        // condition without a key may join two items and the estimates choose the order.
        std::optional<bool> crossed;
    };
    // Both spellings in a case must mean the same, since the explicit one supplies the expected
    // rows. In the left join case, a = 21 has no partner and a = 30 meets the NULL y, so both pass
    // IS NULL; only a = 21 then joins j3, giving two rows.
    const Case cases[] = {
        {"three items, written in join order", cols + "FROM j1, j3, j2 WHERE j1.x = j3.x AND j2.y = j3.y",
         cols + "FROM j1 JOIN j3 ON j1.x = j3.x JOIN j2 ON j2.y = j3.y", false},
        {"three items, the middle one joins both", cols + "FROM j1, j2, j3 WHERE j1.x = j3.x AND j2.y = j3.y",
         cols + "FROM j1 JOIN j3 ON j1.x = j3.x JOIN j2 ON j2.y = j3.y", false},
        {"three items, backwards", cols + "FROM j3, j2, j1 WHERE j3.y = j2.y AND j3.x = j1.x",
         cols + "FROM j1 JOIN j3 ON j1.x = j3.x JOIN j2 ON j2.y = j3.y", false},
        {"single-item and non-equality conditions beside the keys",
         cols + "FROM j1, j2, j3 WHERE j1.x = j3.x AND j2.y = j3.y AND j1.a > 10 AND j2.b + j1.a < 30",
         cols + "FROM j1 JOIN j3 ON j1.x = j3.x JOIN j2 ON j2.y = j3.y AND j2.b + j1.a < 30 WHERE j1.a > 10",
         std::nullopt},
        {"an OR across two items", cols + "FROM j1, j2, j3 WHERE (j1.x = j3.x OR j1.a = 40) AND j2.y = j3.y",
         cols + "FROM j1 JOIN j3 ON j1.x = j3.x OR j1.a = 40 JOIN j2 ON j2.y = j3.y", std::nullopt},
        {"an unconnected item", cols + "FROM j1, j2, j3 WHERE j1.x = j3.x AND j2.b < 3",
         cols + "FROM j1 JOIN j3 ON j1.x = j3.x CROSS JOIN j2 WHERE j2.b < 3", true},
        {"a left join beside a comma item",
         cols + "FROM j1 LEFT JOIN j2 ON j1.a = j2.b * 10, j3 WHERE j3.x = j1.x AND j2.y IS NULL",
         cols + "FROM j1 LEFT JOIN j2 ON j1.a = j2.b * 10 JOIN j3 ON j3.x = j1.x WHERE j2.y IS NULL", false},
        {"a correlated subquery beside the keys",
         cols + "FROM j1, j2, j3 WHERE j1.x = j3.x AND j2.y = j3.y AND "
                "EXISTS (SELECT 1 FROM j2 AS z WHERE z.y = j3.y AND z.b > 1)",
         cols + "FROM j1 JOIN j3 ON j1.x = j3.x JOIN j2 ON j2.y = j3.y WHERE "
                "EXISTS (SELECT 1 FROM j2 AS z WHERE z.y = j3.y AND z.b > 1)",
         false},
    };
    for (const bool flushed : {false, true}) {
        if (flushed) run("FLUSH");
        for (const Case& c : cases) {
            SCOPED_TRACE(std::string(c.name) + (flushed ? ", in segments" : ", in memtables"));
            const Rows want = q(c.joined + order);
            // The header is always one entry, so more than one means real rows; otherwise two
            // empty answers would agree and prove nothing.
            ASSERT_GT(want.size(), 1u);
            EXPECT_EQ(q(c.comma + order), want);
            std::string plan;
            for (const std::string& line : q("EXPLAIN " + c.comma)) plan += line + "\n";
            // This tests whether an expectation is present, not its value: false still demands a
            // plan without a cross product, and only nullopt skips the check.
            if (c.crossed) {
                EXPECT_EQ(plan.find("Cross") != std::string::npos, *c.crossed) << plan;
            }
        }
    }
    // An equality over an expression: x + 4 gives 5, 6, 6, NULL and 8, which meet y in 1 + 2 + 2 +
    // 0 + 1 = 6 rows.
    EXPECT_EQ(q("SELECT count(*) FROM j1, j2 WHERE j1.x + 4 = j2.y"), (Rows{"count(*)", "6"}));
}

TEST_F(SelectRoad, ACancelledQueryFailsBeforeItReadsAnything) {
    const auto token = common::query_cancel::CancelToken::create(0);
    // The token is made current before it is cancelled and stays so to the end of the test, so the
    // query starts already cancelled.
    common::query_cancel::ScopedCurrent current(token);
    token->cancel_disconnected();
    EXPECT_EQ(error_of("SELECT k, SUM(v) FROM t GROUP BY k"), "SQL error: query cancelled because the client disconnected");
}

TEST_F(SelectRoad, InsideATransactionTheMaterialisedRouteAnswersTheSame) {
    run("BEGIN");
    EXPECT_EQ(q("SELECT id FROM t WHERE v > 6 ORDER BY id"), (Rows{"id", "1", "2", "4"}));
    // Ends the transaction, so the count below runs outside it and still finds all four rows.
    run("ROLLBACK");
    EXPECT_EQ(q("SELECT COUNT(*) FROM t"), (Rows{"count(*)", "4"}));
}

}  // namespace
}  // namespace korvel::sql::execution::engine
