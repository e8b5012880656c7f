/*
 * Checks how grouped queries are planned by comparing the whole plan, printed as text, with the
 * expected one. In that text a node's input follows its last bar, and #n is position n in the
 * output of that input, so the same number means different columns at different levels. An
 * aggregate puts out its keys first and its calls after them, and the nodes above read only those
 * positions. A last group of tests looks at the step that collects aggregate calls from an
 * expression, which decides whether a query is grouped at all.
 */
#include <gtest/gtest.h>

#include "planner_test_util.h"
#include "sql/planner/aggregate_calls.h"
#include "sql/planner/aggregate_planner.h"
#include "parser_test_util.h"

namespace korvel::sql::planner {
namespace {

using testing::plan_error;
using testing::plan_of;
using testing::show_plan;

// The expected plan is written from the outermost node inwards, exactly as show_plan prints it,
// including spaces and the generated column names.
struct AggregatePlanCase {
    std::string_view sql;
    std::string_view plan;
};

// Plans each text and compares it without stopping at the first mismatch; the trace names the
// query that a failure belongs to.
void expect_aggregate_plans(std::initializer_list<AggregatePlanCase> cases) {
    for (const auto& c : cases) {
        SCOPED_TRACE(c.sql);
        EXPECT_EQ(show_plan(plan_of(c.sql)), c.plan);
    }
}

// A projection goes below the aggregate only when a key or an argument has to be computed. In the
// first case it puts a % 10 at #0 and b * 2 at #1, and the aggregate reads both by position. With
// plain columns, as in the third case, the aggregate reads the scan directly.
TEST(AggregatePlanning, ProjectsComputedKeysAndArgumentsUnderTheAggregate) {
    expect_aggregate_plans({
        {"SELECT a % 10, SUM(b * 2) FROM t GROUP BY a % 10",
         "Project(#0 AS a % 10, #1 AS sum(b * 2) | Aggregate([#0]; [sum(#1)] | "
         "Project((#0 % 10) AS __group_0, (#1 * 2) AS __agg_arg_0 | Scan(t))))"},
        // COUNT(*) is aggregate 0 and takes no position, so the argument is numbered 1.
        {"SELECT COUNT(*), SUM(b + 1) FROM t GROUP BY a",
         "Project(#1 AS count(*), #2 AS sum(b + 1) | Aggregate([#0]; [count(*), sum(#1)] | "
         "Project(#0 AS __group_0, (#1 + 1) AS __agg_arg_1 | Scan(t))))"},
        {"SELECT a, SUM(b) FROM t GROUP BY a",
         "Project(#0 AS a, #1 AS sum(b) | Aggregate([#0]; [sum(#1)] | Scan(t)))"},
        {"SELECT count(*) FROM t", "Project(#0 AS count(*) | Aggregate([]; [count(*)] | Scan(t)))"},
    });
}

// Calls are equal when function, argument and DISTINCT agree, whatever the case of the name. So
// sum(a) and SUM(a) both read #0, while sum(DISTINCT a) gets its own place at #1. HAVING becomes a
// filter between the aggregate and the final projection, and it forces an aggregate even when
// there are no keys and no calls.
TEST(AggregatePlanning, MergesEqualCallsAndKeepsDistinctOnesApart) {
    expect_aggregate_plans({
        {"SELECT count(*), count(*) FROM t",
         "Project(#0 AS count(*), #0 AS count(*) | Aggregate([]; [count(*)] | Scan(t)))"},
        {"SELECT sum(a), sum(DISTINCT a), SUM(a) FROM t",
         "Project(#0 AS sum(a), #1 AS sum(distinct a), #0 AS sum(a) | "
         "Aggregate([]; [sum(#0), sum(distinct #0)] | Scan(t)))"},
        // One aggregate read by the select list and HAVING; one more added by HAVING alone.
        {"SELECT a, sum(b) FROM t GROUP BY a HAVING sum(b) > 1 AND count(*) > 2",
         "Project(#0 AS a, #1 AS sum(b) | Filter(((#1 > 1) AND (#2 > 2)) | "
         "Aggregate([#0]; [sum(#1), count(*)] | Scan(t))))"},
        {"SELECT 1 FROM t HAVING 1 = 1", "Project(1 AS 1 | Filter((1 = 1) | Aggregate([]; [] | Scan(t))))"},
    });
}

// An expression equal to a key is replaced as a whole: grouped by a + 1, the select item is just
// #0. Grouped by a alone, a + 1 is computed above the aggregate from key #0. GROUP BY also accepts
// a select alias or a position; GROUP BY 1 means b, which is #1 in the scan but #0 once it is the
// key. ORDER BY sorts above the aggregate, before the final projection.
TEST(AggregatePlanning, ExpressionsAboveReadKeysAsWholeExpressions) {
    expect_aggregate_plans({
        {"SELECT a + 1 FROM t GROUP BY a + 1",
         "Project(#0 AS a + 1 | Aggregate([#0]; [] | Project((#0 + 1) AS __group_0 | Scan(t))))"},
        {"SELECT a + 1, max(b) - min(b) FROM t GROUP BY a",
         "Project((#0 + 1) AS a + 1, (#1 - #2) AS max(b) - min(b) | "
         "Aggregate([#0]; [max(#1), min(#1)] | Scan(t)))"},
        {"SELECT a % 10 AS k, COUNT(*) FROM t GROUP BY k",
         "Project(#0 AS k, #1 AS count(*) | Aggregate([#0]; [count(*)] | "
         "Project((#0 % 10) AS __group_0 | Scan(t))))"},
        {"SELECT b, count(*) FROM t GROUP BY 1",
         "Project(#0 AS b, #1 AS count(*) | Aggregate([#1]; [count(*)] | Scan(t)))"},
        {"SELECT a, count(*) FROM t GROUP BY a ORDER BY count(*) DESC",
         "Project(#0 AS a, #1 AS count(*) | Sort(#1 DESC | Aggregate([#0]; [count(*)] | Scan(t))))"},
    });
}

// Covers columns that have no single value per group, calls inside calls, and calls in WHERE,
// which is evaluated before groups exist.
TEST(AggregatePlanning, RefusesWhatAnAggregateCannotCompute) {
    struct AggregateFault {
        std::string_view sql;
        std::string_view message;
    };
    // The star expands to the columns of t, and since a is a key, b is the first one refused.
    // Nested calls and calls in WHERE are found at depth too, below an addition or on the right
    // side of OR.
    const AggregateFault cases[] = {
        {"SELECT a, count(*) FROM t",
         "column 'a' must appear in the GROUP BY clause or be used in an aggregate function"},
        {"SELECT a, b FROM t GROUP BY a",
         "column 'b' must appear in the GROUP BY clause or be used in an aggregate function"},
        {"SELECT a FROM t GROUP BY a HAVING c > 1",
         "column 'c' must appear in the GROUP BY clause or be used in an aggregate function"},
        {"SELECT a FROM t GROUP BY a ORDER BY name",
         "column 'name' must appear in the GROUP BY clause or be used in an aggregate function"},
        {"SELECT * FROM t GROUP BY a",
         "column 'b' must appear in the GROUP BY clause or be used in an aggregate function"},
        {"SELECT sum(max(a)) FROM t", "aggregate function calls cannot be nested"},
        {"SELECT count(1 + sum(a)) FROM t GROUP BY b", "aggregate function calls cannot be nested"},
        {"SELECT a FROM t WHERE sum(a) > 1", "aggregate functions are not allowed in WHERE; use HAVING"},
        {"SELECT a FROM t WHERE upper(name) = 'x' OR count(*) > 1",
         "aggregate functions are not allowed in WHERE; use HAVING"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.sql);
        EXPECT_EQ(plan_error(c.sql), c.message);
    }
}

// A subquery aggregates on its own: its calls must not turn the enclosing query into one group.
TEST(AggregateCalls, StayOutOfSubqueriesAndWindowCalls) {
    // Pairs an expression with the number of calls that belong to the query it stands in.
    struct CollectCase {
        std::string_view sql;
        std::size_t calls;
    };
    // A call under OVER is a window call and counts as none. For sum(max(a)) only the outer call
    // is collected, so the count is 1; planning such a query ends in the nesting error tested
    // above.
    const CollectCase cases[] = {
        {"(SELECT max(x) FROM u) + 1", 0},
        {"EXISTS (SELECT count(*) FROM u)", 0},
        {"a IN (SELECT max(k) FROM u)", 0},
        {"sum(a) OVER ()", 0},
        {"coalesce(sum(a), 0) + count(*)", 2},
        {"sum(max(a))", 1},
        {"CASE WHEN min(a) > 0 THEN max(a) ELSE avg(a) END", 3},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.sql);
        std::vector<CollectedAggregate> calls;
        collect_aggregate_calls(parser::testing::expr_of(c.sql), calls);
        EXPECT_EQ(calls.size(), c.calls);
    }
    // The same rule seen in a full plan: only the subquery has an Aggregate, the outer query has
    // none. The sort value is computed as the extra column __orderby_1 at #1, and the outermost
    // projection drops it again.
    EXPECT_EQ(show_plan(plan_of("SELECT a FROM t ORDER BY (SELECT max(k) FROM u)")),
              "Project(#0 AS a | Sort(#1 | Project(#0 AS a, (Project(#0 AS max(k) | Aggregate([]; [max(#0)] | Scan(u)))) "
              "AS __orderby_1 | Scan(t))))");
}

}  // namespace
}  // namespace korvel::sql::planner
