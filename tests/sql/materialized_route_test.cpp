// The materialised route of the SELECT road: inside a transaction every table is read into memory with the
// transaction's own rows and the plan runs over those inputs; the inputs together stay within the result
// memory limit; a count the scan folds is the answer; a Filter or a Sort the loaded input satisfies goes,
// and only then.

#include "sql/execution/query/select_exec/materialized_route.h"

#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "common/query_profile.h"
#include "optimizer_test_util.h"
#include "parser_test_util.h"
#include "query_road_test_util.h"
#include "sql/execution/engine/engine.h"
#include "types/record_batch.h"

namespace korvel::sql::execution::engine {
namespace {

using testing::QueryRoadTest;
using testing::Rows;
namespace select_exec = query::select_exec;
namespace ot = optimizer::testing;
using planner::LogicalPlan;
using planner::PlanExpr;

// Adds two tables to the base fixture's t: u to join with, and c, whose cluster key gives the Sort
// tests something to work on. Statements run through run and q in the fixture's session, or
// through select, which calls exec_select directly so that a test can pass its own scan statistics
// and profile. In both cases a BEGIN run earlier decides whether the statement reads inside a
// transaction.
class MaterializedRoute : public QueryRoadTest {
  protected:
    void SetUp() override {
        QueryRoadTest::SetUp();
        run("CREATE TABLE u (k VARCHAR, name VARCHAR)");
        run("INSERT INTO u VALUES ('a', 'alpha'), ('b', 'beta')");
        run("CREATE TABLE c (k INT64, v INT64) CLUSTER BY (k)");
        // Inserted out of key order on purpose: if a Sort over c were dropped wrongly, the answer
        // would come out as 3, 1, 2.
        run("INSERT INTO c VALUES (3, 30), (1, 10), (2, 20)");
    }
    // The statement through the road itself, inside the session's transaction when one is open.
    QueryResult select(const std::string& sql, select_exec::ScanStatsCollector* scan_stats,
                       std::shared_ptr<common::QueryProfile> profile = nullptr) {
        select_exec::SelectOptions options;
        options.scan_stats = scan_stats;
        // Ties the read to the session's open transaction; without the id, rows inserted since
        // BEGIN would be missing from the counts the tests expect.
        options.txn_id = session_.txn();
        options.profile = std::move(profile);
        return select_exec::exec_select(*engine_, "main", parser::testing::statement_of(sql),
                                        std::move(options));
    }
    // The collector belongs to the caller, so what was recorded before the throw can still be read
    // afterwards.
    std::string select_error(const std::string& sql, select_exec::ScanStatsCollector* scan_stats) {
        return testing::display_error([&] { select(sql, scan_stats); });
    }
};

TEST_F(MaterializedRoute, InsideATransactionEveryQueryAnswersAsTheStreamingRouteDoes) {
    // Results are compared with their row order, so a query with LIMIT and no ORDER BY also needs
    // both routes to pick the same row.
    const char* const queries[] = {
        "SELECT * FROM t ORDER BY id",
        "SELECT id FROM t WHERE v > 6 ORDER BY id",
        "SELECT v, id FROM t WHERE id = 3",
        "SELECT id FROM t WHERE id IN (2, 4) AND v < 10",
        "SELECT k, SUM(v), COUNT(*) FROM t GROUP BY k ORDER BY k",
        "SELECT k, MAX(v) FROM t WHERE id > 1 GROUP BY k HAVING MAX(v) > 5 ORDER BY k",
        "SELECT k, SUM(v) FROM t GROUP BY k ORDER BY SUM(v) DESC LIMIT 2",
        "SELECT t.id, u.name FROM t JOIN u ON t.k = u.k WHERE t.v > 6 ORDER BY t.id",
        "SELECT a.id, b.id FROM t AS a JOIN t AS b ON a.v < b.v WHERE b.id = 1 ORDER BY a.id",
        "SELECT DISTINCT k FROM t ORDER BY k",
        "SELECT id + v AS s FROM t ORDER BY s LIMIT 2 OFFSET 1",
        "SELECT v, k FROM c ORDER BY k",
        "SELECT k FROM c ORDER BY k DESC",
        "SELECT COUNT(*) FROM t WHERE v > 100",
        "SELECT id FROM t WHERE id + v > 20 LIMIT 1",
        "SELECT id FROM t WHERE k LIKE 'c%' LIMIT 1",
        "SELECT id FROM t WHERE abs(v) > 15 LIMIT 1",
        "SELECT id FROM t WHERE v > 6 OR k = 'a' ORDER BY id LIMIT 2",
    };
    // The pass over memtables has to come first, because ROLLBACK does not undo the FLUSH of the
    // second pass.
    for (const bool flushed : {false, true}) {
        SCOPED_TRACE(flushed ? "in segments" : "in memtables");
        if (flushed) run("FLUSH");
        std::vector<Rows> streamed;
        // The expected answers are taken before BEGIN, from the same data and layout. The
        // transaction writes nothing, so any difference comes from the route and not from the
        // rows.
        for (const char* sql : queries) streamed.push_back(q(sql));
        run("BEGIN");
        for (std::size_t i = 0; i < std::size(queries); ++i) {
            SCOPED_TRACE(queries[i]);
            EXPECT_EQ(q(queries[i]), streamed[i]);
        }
        run("ROLLBACK");
    }
}

TEST_F(MaterializedRoute, TheTransactionSeesItsOwnRowsUntilItRollsBack) {
    // Derived tables and IN subqueries run with the statement's transaction id too.
    const char* const counts[] = {
        "SELECT count(*) FROM t",
        "SELECT count(*) FROM (SELECT * FROM t) d",
        "SELECT count(*) FROM t WHERE id IN (SELECT id FROM t)",
    };
    // Each pass rolls its insert back, so the FLUSH of the second pass meets only the four
    // committed rows, and the transaction's row is again added on top of them.
    for (const bool flushed : {false, true}) {
        SCOPED_TRACE(flushed ? "in segments" : "in memtables");
        if (flushed) run("FLUSH");
        run("BEGIN");
        run("INSERT INTO t VALUES (5, 'd', 1)");
        // Four committed rows and the transaction's own make 5. In the IN query the row with id 5
        // counts only if the subquery sees it too; a subquery run without the transaction id would
        // leave the count at 4.
        for (const char* sql : counts) {
            SCOPED_TRACE(sql);
            EXPECT_EQ(q(sql), (Rows{"count(*)", "5"}));
        }
        // The transaction's row has v = 1 and passes v < 6, so it forms group d beside the
        // committed rows: filter and aggregate both work on the merged input.
        EXPECT_EQ(q("SELECT k, SUM(v) FROM t WHERE v < 6 GROUP BY k ORDER BY k"),
                  (Rows{"k|sum(v)", "a|5", "d|1"}));
        run("ROLLBACK");
        for (const char* sql : counts) {
            SCOPED_TRACE(sql);
            EXPECT_EQ(q(sql), (Rows{"count(*)", "4"}));
        }
    }
}

TEST_F(MaterializedRoute, TablesTogetherOverTheInputLimitFailOnTheLaterOne) {
    // Each table holds 18 MB of text; the default limit is 32 MiB (half of a 64 MiB message).
    run("CREATE TABLE big1 (s VARCHAR)");
    run("CREATE TABLE big2 (s VARCHAR)");
    // 18 rows of 1,000,000 bytes are 18,000,000 bytes a table. The limit is 33,554,432 bytes, so
    // one table fits and the two together, 36,000,000, do not.
    for (int i = 0; i < 18; ++i) {
        run("INSERT INTO big1 VALUES (repeat('x', 1000000))");
        run("INSERT INTO big2 VALUES (repeat('x', 1000000))");
    }
    run("FLUSH");

    // Inside a transaction, where the route reads the tables whole.
    run("BEGIN");
    // The scan folds a bare COUNT(*), as the next test shows; the predicate brings the text of s
    // into the query. It holds for all 18 rows, so the count also shows that a table of this size
    // does not fail by itself.
    select_exec::ScanStatsCollector alone;
    EXPECT_EQ(testing::result_rows(select("SELECT COUNT(*) FROM big1 WHERE s <> 'y'", &alone)),
              (Rows{"count(*)", "18"}));
    // A fresh collector, so that the big1 entry checked below comes from the join and not from the
    // query before it.
    select_exec::ScanStatsCollector both;
    EXPECT_EQ(
        select_error("SELECT COUNT(*) FROM big1 JOIN big2 ON big1.s = big2.s", &both),
        "resource busy: query input exceeded memory limit of 32 MB while materializing table 'big2'; add "
        "filters or LIMIT");
    // The first table was read and accounted before the second went over.
    ASSERT_TRUE(both.tables().contains("big1"));
    EXPECT_GT(both.tables().at("big1").rows_scanned, 0u);
    run("ROLLBACK");
}

TEST_F(MaterializedRoute, AFoldedCountIsTheScansAnswerWithOneProfiledOperator) {
    run("CREATE TABLE e (k VARCHAR, v INT64)");
    run("BEGIN");
    run("INSERT INTO t VALUES (5, 'd', 1)");
    // Shared with the statement: select moves its own copy into the options, and this one is read
    // once the query is done.
    const auto profile = std::make_shared<common::QueryProfile>();
    EXPECT_EQ(testing::result_rows(select("SELECT COUNT(*) FROM t", nullptr, profile)),
              (Rows{"count(*)", "5"}));
    const std::vector<common::OperatorProfileSnapshot> ops = profile->snapshot_all();
    // One entry means that no separate scan or aggregate operator ran beside the fold. Its
    // actual_rows is the single result row, not the 5 rows counted.
    ASSERT_EQ(ops.size(), 1u);
    EXPECT_EQ(ops[0].name, "AggregateFold t");
    EXPECT_EQ(ops[0].actual_rows, 1u);
    // Without rows the planned columns still answer.
    EXPECT_EQ(q("SELECT k, COUNT(*) FROM e GROUP BY k"), (Rows{"k|count(*)"}));
    run("ROLLBACK");
}

TEST_F(MaterializedRoute, ASortStaysUnlessTheOneLoadedBatchIsInClusterKeyOrder) {
    // c holds its rows as inserted, 3, 1, 2, in one memtable batch, s in key order; after FLUSH each is one
    // row group.
    run("CREATE TABLE s (k INT64, v INT64) CLUSTER BY (k)");
    run("INSERT INTO s VALUES (1, 1), (2, 2), (3, 3)");
    for (const bool flushed : {false, true}) {
        SCOPED_TRACE(flushed ? "in segments" : "in memtables");
        if (flushed) run("FLUSH");
        run("BEGIN");
        // In the memtable pass the loaded batch reads 3, 1, 2, so this answer is right only if the
        // Sort stays.
        EXPECT_EQ(q("SELECT k FROM c ORDER BY k"), (Rows{"k", "1", "2", "3"}));
        EXPECT_EQ(q("SELECT * FROM s ORDER BY k"), (Rows{"k|v", "1|1", "2|2", "3|3"}));
        EXPECT_EQ(q("SELECT v, k FROM s ORDER BY k"), (Rows{"v|k", "1|1", "2|2", "3|3"}));
        EXPECT_EQ(q("SELECT v, k FROM c WHERE v > 0 ORDER BY k"), (Rows{"v|k", "10|1", "20|2", "30|3"}));
        // Ascending key order does not satisfy DESC: a Sort dropped on the strength of the cluster
        // key alone would return 1, 2, 3.
        EXPECT_EQ(q("SELECT k FROM c ORDER BY k DESC"), (Rows{"k", "3", "2", "1"}));
        // v is not the cluster key. It rises with k (10, 20, 30), so the sorted answer is 1, 2, 3
        // again, while over the memtable's 3, 1, 2 a dropped Sort would show.
        EXPECT_EQ(q("SELECT k FROM c ORDER BY v"), (Rows{"k", "1", "2", "3"}));
        run("ROLLBACK");
    }
}

TEST(DropFilterOverTable, DropsOnlyAFilterTheScanOfThatTableCovers) {
    const PlanExpr a5 = ot::eq(ot::col(0), ot::lit(5));
    const PlanExpr b2 = ot::eq(ot::col(1), ot::lit(2));
    // Builds a scan that already applies the given filter. A Filter above it with the same
    // condition passes every row it receives, which is why it can go; nullopt gives a scan that
    // applies none.
    auto pushed = [](const std::string& table, std::optional<PlanExpr> filter) {
        LogicalPlan s = ot::scan_abc(table);
        ot::node<planner::ScanPlan>(s).pushed_filter = std::move(filter);
        return s;
    };
    const LogicalPlan s = pushed("t", a5);
    struct Case {
        const char* name;
        LogicalPlan plan;
        LogicalPlan want;
    };
    // Where nothing may be dropped, want repeats the input plan. With a = 5 AND b = 2 over a scan
    // that applies only a = 5, the whole Filter stays, the covered half included.
    const Case cases[] = {
        {"covered", ot::filter(a5, s), s},
        {"table named in another case", ot::filter(a5, pushed("T", a5)), pushed("T", a5)},
        {"under a Sort and a Limit", ot::sort({{ot::col(0)}}, ot::limit(3, 0, ot::filter(a5, s))),
         ot::sort({{ot::col(0)}}, ot::limit(3, 0, s))},
        {"a conjunct the scan does not apply", ot::filter(ot::and_(a5, b2), s),
         ot::filter(ot::and_(a5, b2), s)},
        {"no pushed filter", ot::filter(a5, pushed("t", std::nullopt)),
         ot::filter(a5, pushed("t", std::nullopt))},
        {"another table", ot::filter(a5, pushed("u", a5)), ot::filter(a5, pushed("u", a5))},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_TRUE(select_exec::drop_filter_over_table(c.plan, "t") == c.want);
    }
    // Below an Aggregate the walk stops.
    planner::AggregatePlan agg;
    // The same Filter over the same scan as in the covered case, so only the Aggregate above it
    // can be what keeps it.
    agg.input = planner::box_plan(ot::filter(a5, s));
    const LogicalPlan aggregate{std::move(agg)};
    EXPECT_TRUE(select_exec::drop_filter_over_table(aggregate, "t") == aggregate);
}

}  // namespace
}  // namespace korvel::sql::execution::engine
