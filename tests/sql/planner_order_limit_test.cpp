/*
 * Checks where ORDER BY, LIMIT and OFFSET land in the plan relative to the projection and to
 * DISTINCT. Each query is planned in full and the plan's printed form, outermost node first, is
 * compared as text. A column number refers to the output of the node directly below, so the same
 * number can mean different columns at different levels.
 */
#include <gtest/gtest.h>

#include "parser_test_util.h"
#include "planner_test_util.h"
#include "sql/planner/order_limit.h"

namespace korvel::sql::planner {
namespace {

using testing::plan_error;
using testing::plan_of;
using testing::show_plan;

TEST(OrderLimitPlanning, PlacesKeysBelowOrOverTheProjection) {
    struct OrderPlanCase {
        std::string_view sql;
        std::string_view plan;
    };
    // A key that is a plain input column is sorted below the projection, so it need not be
    // selected. A computed key gets a helper column after the select items: with a and b selected,
    // c + 1 becomes __orderby_2, and the outer Project drops it again. Equal keys share one
    // helper, even when their directions differ. DISTINCT must finish before the sort, so there
    // the Sort is on top.
    const OrderPlanCase cases[] = {
        {"SELECT a, b FROM t ORDER BY c", "Project(#0 AS a, #1 AS b | Sort(#2 | Scan(t)))"},
        {"SELECT a, b FROM t ORDER BY c + 1",
         "Project(#0 AS a, #1 AS b | Sort(#2 | Project(#0 AS a, #1 AS b, (#2 + 1) AS __orderby_2 | Scan(t))))"},
        {"SELECT a AS x FROM t ORDER BY x", "Project(#0 AS x | Sort(#0 | Scan(t)))"},
        // t has a column b: the input column wins over the alias.
        {"SELECT a AS b, b FROM t ORDER BY b", "Project(#0 AS b, #1 AS b | Sort(#1 | Scan(t)))"},
        {"SELECT a + 1 AS x FROM t ORDER BY x DESC", "Sort(#0 DESC | Project((#0 + 1) AS x | Scan(t)))"},
        {"SELECT a AS Total FROM t ORDER BY TOTAL", "Project(#0 AS Total | Sort(#0 | Scan(t)))"},
        {"SELECT a, b FROM t ORDER BY 2 DESC, 1", "Project(#0 AS a, #1 AS b | Sort(#1 DESC, #0 | Scan(t)))"},
        {"SELECT a, b FROM t ORDER BY 3",
         "Project(#0 AS a, #1 AS b | Sort(#2 | Project(#0 AS a, #1 AS b, 3 AS __orderby_2 | Scan(t))))"},
        {"SELECT * FROM u ORDER BY 1", "Project(#0, #1 | Sort(#2 | Project(#0, #1, 1 AS __orderby_2 | Scan(u))))"},
        {"SELECT DISTINCT a FROM t ORDER BY a", "Sort(#0 | Distinct(Project(#0 AS a | Scan(t))))"},
        {"SELECT a, b FROM t ORDER BY c + 1, b, c + 1 DESC",
         "Project(#0 AS a, #1 AS b | Sort(#2, #1, #2 DESC | "
         "Project(#0 AS a, #1 AS b, (#2 + 1) AS __orderby_2 | Scan(t))))"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.sql);
        EXPECT_EQ(show_plan(plan_of(c.sql)), c.plan);
    }
}

TEST(OrderLimitPlanning, LimitAndOffsetBecomeOneLimitNode) {
    struct LimitPlanCase {
        std::string_view sql;
        std::string_view plan;
    };
    // Limit prints its count, then its offset. It sits over the Sort, since cutting rows first
    // would pick the wrong ones, and over Distinct, so that duplicates do not use up the count.
    // Without LIMIT the count is the largest 64-bit unsigned value, 2^64 - 1.
    const LimitPlanCase cases[] = {
        {"SELECT a FROM t LIMIT 10 OFFSET 5", "Project(#0 AS a | Limit(10, 5 | Scan(t)))"},
        {"SELECT a FROM t LIMIT 10", "Project(#0 AS a | Limit(10, 0 | Scan(t)))"},
        // OFFSET alone still skips its rows.
        {"SELECT a FROM t OFFSET 5", "Project(#0 AS a | Limit(18446744073709551615, 5 | Scan(t)))"},
        {"SELECT a FROM t ORDER BY b LIMIT 3", "Project(#0 AS a | Limit(3, 0 | Sort(#1 | Scan(t))))"},
        {"SELECT a FROM t ORDER BY b + 1 LIMIT 3 OFFSET 1",
         "Project(#0 AS a | Limit(3, 1 | Sort(#1 | Project(#0 AS a, (#1 + 1) AS __orderby_1 | Scan(t)))))"},
        {"SELECT DISTINCT a FROM t LIMIT 2", "Limit(2, 0 | Distinct(Project(#0 AS a | Scan(t))))"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.sql);
        EXPECT_EQ(show_plan(plan_of(c.sql)), c.plan);
    }
}

TEST(OrderLimitPlanning, RefusesKeysAndCountsItCannotPlace) {
    struct OrderFault {
        std::string_view sql;
        std::string_view message;
    };
    // After DISTINCT, one output row may stand for several input rows with different values of c,
    // so sorting by c has no single answer. LIMIT and OFFSET take a bare integer literal: a sign,
    // quotes, a fraction, NULL or a parameter all give the same message.
    const OrderFault cases[] = {
        {"SELECT DISTINCT a FROM t ORDER BY c",
         "for SELECT DISTINCT, ORDER BY expressions must appear in the select list"},
        {"SELECT a FROM t LIMIT '10'", "expected integer literal for LIMIT/OFFSET"},
        {"SELECT a FROM t LIMIT -1", "expected integer literal for LIMIT/OFFSET"},
        {"SELECT a FROM t LIMIT 1 OFFSET -5", "expected integer literal for LIMIT/OFFSET"},
        {"SELECT a FROM t LIMIT -(1)", "expected integer literal for LIMIT/OFFSET"},
        {"SELECT a FROM t LIMIT NULL", "expected integer literal for LIMIT/OFFSET"},
        {"SELECT a FROM t LIMIT ?", "expected integer literal for LIMIT/OFFSET"},
        {"SELECT a FROM t LIMIT 1 OFFSET 1.5", "expected integer literal for LIMIT/OFFSET"},
        {"SELECT a FROM t ORDER BY q", "column 'q' not found"},
        // The alias is not visible to WHERE.
        {"SELECT a AS x FROM t WHERE x > 1", "column 'x' not found"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.sql);
        EXPECT_EQ(plan_error(c.sql), c.message);
    }
}

}  // namespace
}  // namespace korvel::sql::planner
