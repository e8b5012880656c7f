// Mistakes in a query answered with an SQL error the user can act on, never with an internal one: a CAST
// to a type the value has no conversion to, in a query with FROM as without, and a subquery as the
// argument of a window function.

#include <string>

#include "query_road_test_util.h"

namespace korvel::sql::execution::engine::testing {
namespace {

class QueryMistakes : public QueryRoadTest {};

TEST_F(QueryMistakes, AnswerWithTheSqlErrorOfTheMistake) {
    ASSERT_EQ(error_of("CREATE TABLE d (id INT64, day DATE, f DOUBLE)"), "ok");
    ASSERT_EQ(error_of("INSERT INTO d VALUES (1, '2024-01-05', 1.5)"), "ok");
    struct Case {
        const char* sql;
        const char* error;
    };
    const Case cases[] = {
        {"SELECT CAST(v AS TIME) FROM t", "SQL error: cannot CAST INT64 to TIME"},
        {"SELECT CAST(v AS INTERVAL) FROM t", "SQL error: cannot CAST INT64 to INTERVAL"},
        {"SELECT CAST(v AS BLOB) FROM t", "SQL error: cannot CAST INT64 to BLOB"},
        {"SELECT CAST(k AS VECTOR) FROM t", "SQL error: cannot CAST VARCHAR to VECTOR"},
        {"SELECT CAST(day AS BOOL) FROM d", "SQL error: cannot CAST DATE to BOOL"},
        {"SELECT CAST(f AS BOOL) FROM d", "SQL error: cannot CAST FLOAT64 to BOOL"},
        {"SELECT id FROM d WHERE CAST(day AS BOOL)", "SQL error: cannot CAST DATE to BOOL"},
        {"SELECT CAST(5 AS TIME)", "SQL error: cannot CAST INT64 to TIME"},
        {"SELECT id, sum((SELECT 1)) OVER (ORDER BY id) FROM t",
         "SQL error: subqueries are not supported in window function arguments"},
        {"SELECT id, lag((SELECT max(v) FROM t)) OVER (ORDER BY id) FROM t",
         "SQL error: subqueries are not supported in window function arguments"},
        {"SELECT id, lead(v, 1, (SELECT 0)) OVER (ORDER BY id) FROM t",
         "SQL error: subqueries are not supported in window function arguments"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.sql);
        EXPECT_EQ(error_of(c.sql), c.error);
    }
    // What does convert still does, with FROM too.
    EXPECT_EQ(q("SELECT CAST(v AS BOOL), CAST(k AS BLOB) FROM t WHERE id = 1"),
              (Rows{"cast(v, NULL, 0)|cast(k, NULL, 0)", "true|[97]"}));
    // A subquery in the window's ORDER BY is folded before the call is planned.
    EXPECT_EQ(q("SELECT id, row_number() OVER (ORDER BY v + (SELECT 0)) AS r FROM t WHERE id < 3 ORDER BY id"),
              (Rows{"id|r", "1|1", "2|2"}));
}

}  // namespace
}  // namespace korvel::sql::execution::engine::testing
