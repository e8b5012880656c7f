// Query resolution: the derived tables of the top-level FROM clause run once, before any outer table is
// looked up, are named __derived_0, __derived_1 ... in FROM order and become table entries that keep their
// aliases; the caller's statement stays as it was.

#include "sql/execution/query/correlated/resolve_query.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "parser_test_util.h"
#include "query_road_test_util.h"
#include "sql/execution/base/subquery_registry.h"
#include "sql/execution/engine/engine.h"
#include "types/record_batch.h"

namespace korvel::sql::execution::engine {
namespace {

using testing::QueryRoadTest;
using testing::Rows;
using namespace query::correlated;
using parser::testing::show;
using parser::testing::statement_of;

std::uint64_t rq_row_count(const DerivedTable& t) {
    std::uint64_t n = 0;
    for (const auto& b : t.batches) n += b->num_rows();
    return n;
}

class ResolveQuery : public QueryRoadTest {
  protected:
    std::string resolve_error(const parser::Statement& stmt) {
        return testing::display_error([&] { resolve_query(*engine_, "main", stmt, 0); });
    }
};

TEST_F(ResolveQuery, DerivedTablesAreNumberedInFromOrderAndKeepTheirAliases) {
    const parser::Statement stmt = statement_of(
        "SELECT a.x, b.y FROM (SELECT id AS x FROM t WHERE id < 3) a, (SELECT v AS y FROM t WHERE id = 4) b");
    const parser::Statement before = stmt;
    const ResolvedQuery r = resolve_query(*engine_, "main", stmt, 0);
    EXPECT_EQ(stmt, before);
    EXPECT_EQ(show(r.stmt),
              "Select([a].x, [b].y; FROM __derived__.__derived_0 AS a Cross __derived__.__derived_1 AS b)");
    ASSERT_EQ(r.derived_tables.size(), 2u);
    EXPECT_EQ(rq_row_count(r.derived_tables.at("__derived__.__derived_0")), 2u);
    EXPECT_EQ(r.derived_tables.at("__derived__.__derived_1").columns.at(0).name, "y");
    ASSERT_NE(r.registry, nullptr);
    EXPECT_TRUE(r.registry->snapshots.empty());
    EXPECT_FALSE(r.has_correlated);

    // The outer query reaches each by its alias and by its generated name.
    EXPECT_EQ(q("SELECT a.x, __derived_1.y FROM (SELECT id AS x FROM t WHERE id < 3) a, "
                "(SELECT v AS y FROM t WHERE id = 4) b ORDER BY a.x"),
              (Rows{"x|y", "1|7", "2|7"}));
    EXPECT_EQ(q("SELECT d.k, COUNT(*) FROM (SELECT k FROM t WHERE v > 6) d JOIN t ON d.k = t.k GROUP BY d.k "
                "ORDER BY d.k"),
              (Rows{"k|count(*)", "a|2", "b|1", "c|1"}));
}

TEST_F(ResolveQuery, FailuresNameTheirEntryAndLeaveTheStatementAsItWas) {
    struct Case {
        const char* sql;
        const char* error;
    };
    const Case cases[] = {
        // A real database of that name is taken for the derived tables' own.
        {"SELECT * FROM __derived__.x", "internal error: missing materialized derived table '__derived__.x'"},
        {"SELECT * FROM (SELECT * FROM t) a JOIN nosuch ON 1 = 1",
         "SQL error: table 'main.nosuch' does not exist"},
        // The derived tables run before the outer tables are looked up: the later derived table fails first.
        {"SELECT * FROM nosuch JOIN (SELECT id FROM t) a ON 1 = 1 JOIN (SELECT * FROM missing) b ON 1 = 1",
         "SQL error: table 'main.missing' does not exist"},
        {"SELECT * FROM (SELECT nothing FROM t) a", "SQL error: column 'nothing' not found"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.sql);
        const parser::Statement stmt = statement_of(c.sql);
        const parser::Statement before = stmt;
        EXPECT_EQ(resolve_error(stmt), c.error);
        EXPECT_EQ(stmt, before);
        EXPECT_EQ(error_of(c.sql), c.error);
    }
    for (const char* sql : {"SELECT 1", "SHOW TABLES"}) {
        SCOPED_TRACE(sql);
        EXPECT_EQ(resolve_error(statement_of(sql)), "internal error: resolve_query called with non-SELECT");
    }
}

// A derived set operation runs through the set-operation road; subqueries of the outer statement fold
// during resolution, and the forms the fast path and the IN shortcut decline run the whole query.
TEST_F(ResolveQuery, DerivedSetOperationsAndFoldedSubqueriesAnswerThroughTheRoad) {
    EXPECT_EQ(q("SELECT d.x FROM (SELECT id AS x FROM t WHERE id < 3 UNION SELECT 9) d ORDER BY d.x"),
              (Rows{"x", "1", "2", "9"}));
    EXPECT_EQ(q("SELECT count(*) FROM (SELECT k FROM t INTERSECT SELECT 'a') d"), (Rows{"count(*)", "1"}));
    EXPECT_EQ(q("SELECT id FROM t WHERE v IN (SELECT v FROM t WHERE k = 'a') ORDER BY id"),
              (Rows{"id", "1", "3"}));
    EXPECT_EQ(q("SELECT id FROM t WHERE v = (SELECT max(v) FROM t)"), (Rows{"id", "2"}));
    EXPECT_EQ(q("SELECT id FROM t WHERE id IN (SELECT d.id + 1 FROM (SELECT id FROM t) d) ORDER BY id"),
              (Rows{"id", "2", "3", "4"}));
    // The fast path declines a derived table; the fallback counts every row.
    EXPECT_EQ(error_of("SELECT id FROM t WHERE v = (SELECT d.v FROM (SELECT v FROM t WHERE id < 4) d)"),
              "SQL error: scalar subquery returned more than one row (3)");
    EXPECT_EQ(error_of("SELECT id FROM t WHERE v = (SELECT v FROM t)"),
              "SQL error: scalar subquery returned more than one row (2)");
}

}  // namespace
}  // namespace korvel::sql::execution::engine
