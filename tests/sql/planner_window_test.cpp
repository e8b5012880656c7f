/*
 * Checks how window function calls in a SELECT are named, planned and refused. The first test
 * parses a lone expression and asks for its column name, with no tables involved; the other two
 * plan whole statements over the shared test tables and compare the rendered plan or the error
 * text exactly. The naming rules of the first test reappear inside the expected plans of the
 * second, so a change to them breaks both.
 */
#include <gtest/gtest.h>

#include "parser_test_util.h"
#include "planner_test_util.h"
#include "sql/planner/window_planner.h"

namespace korvel::sql::planner {
namespace {

using testing::plan_error;
using testing::plan_of;
using testing::show_plan;

TEST(WindowPlanning, NamesTheAddedColumnFromTheCall) {
    struct WindowNameCase {
        std::string_view sql;
        std::string_view name;
    };
    // The name is built from the parsed call, not copied from its text: function names come out in
    // capitals, and the qualifier of t.b, the DESC and the frame are left out. Aggregates keep
    // their argument, as in SUM(DISTINCT x), while LAG(x, 2) shrinks to LAG().
    const WindowNameCase cases[] = {
        {"ROW_NUMBER() OVER (PARTITION BY a ORDER BY b DESC)", "ROW_NUMBER() OVER (PARTITION BY a ORDER BY b)"},
        {"rank() OVER (PARTITION BY a, t.b)", "RANK() OVER (PARTITION BY a, b)"},
        {"dense_rank() OVER (ORDER BY a + 1, b)", "DENSE_RANK() OVER (ORDER BY a + 1, b)"},
        {"LAG(x, 2) OVER (ORDER BY t)", "LAG() OVER (ORDER BY t)"},
        {"lead(x, 1, 0) OVER ()", "LEAD() OVER ()"},
        {"sum(DISTINCT x) OVER ()", "SUM(DISTINCT x) OVER ()"},
        {"count(*) OVER (ORDER BY t)", "COUNT(*) OVER (ORDER BY t)"},
        {"Max(a) OVER (ROWS BETWEEN 5 FOLLOWING AND 1 PRECEDING)", "MAX(a) OVER ()"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.sql);
        // The cast is dereferenced unchecked, so each text must parse to a window call at its
        // root.
        const auto e = parser::testing::expr_of(c.sql);
        EXPECT_EQ(window_output_name(*e.as_if<parser::Expr::WindowFunction>()), c.name);
    }
}

TEST(WindowPlanning, AddsOneColumnPerDistinctCall) {
    struct WindowPlanCase {
        std::string_view sql;
        std::string_view plan;
    };
    // Table t has four columns, #0 to #3, so the first window column is #4 and the next #5. In the
    // second case both sum(a) items read #4 and count(*) gets #5.
    const WindowPlanCase cases[] = {
        {"SELECT a, row_number() OVER (PARTITION BY a ORDER BY b DESC) FROM t",
         "Project(#0 AS a, #4 AS ROW_NUMBER() OVER (PARTITION BY a ORDER BY b) | "
         "Window(ROW_NUMBER() OVER (PARTITION BY a ORDER BY b) = row_number() partition #0 order #1 DESC | "
         "Scan(t)))"},
        // Written twice, computed once; an alias names the item, not the function.
        {"SELECT sum(a) OVER () AS s, sum(a) OVER (), count(*) OVER (ORDER BY c) FROM t",
         "Project(#4 AS s, #4 AS SUM(a) OVER (), #5 AS COUNT(*) OVER (ORDER BY c) | "
         "Window(SUM(a) OVER () = sum(#0); COUNT(*) OVER (ORDER BY c) = count(*) order #2 | Scan(t)))"},
        {"SELECT lag(b, 2, 0) OVER (ORDER BY a) FROM t WHERE a > 1",
         "Project(#4 AS LAG() OVER (ORDER BY a) | Window(LAG() OVER (ORDER BY a) = lag(#1, 2, 0) order #0 | "
         "Filter((#0 > 1) | Scan(t))))"},
        // A window column as sort key is a plain column of the Window node, so the Sort stays below.
        {"SELECT a, rank() OVER (ORDER BY b) FROM t ORDER BY rank() OVER (ORDER BY b) DESC",
         "Project(#0 AS a, #4 AS RANK() OVER (ORDER BY b) | Sort(#4 DESC | "
         "Window(RANK() OVER (ORDER BY b) = rank() order #1 | Scan(t))))"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.sql);
        EXPECT_EQ(show_plan(plan_of(c.sql)), c.plan);
    }
}

TEST(WindowPlanning, RefusesCallsOutsideWholeSelectItems) {
    struct WindowFault {
        std::string_view sql;
        std::string_view message;
    };
    // A bare window call as sort key has its own message, because it is accepted once the SELECT
    // list holds it too; inside a larger expression it gets the general one. A statement that
    // plans after all yields "<no error>" and fails the comparison.
    const WindowFault cases[] = {
        {"SELECT 1 + row_number() OVER (ORDER BY a) FROM t",
         "window functions are only supported as top-level SELECT expressions"},
        {"SELECT a FROM t WHERE row_number() OVER () > 1",
         "window functions are only supported as top-level SELECT expressions"},
        {"SELECT a FROM t ORDER BY row_number() OVER () + 1",
         "window functions are only supported as top-level SELECT expressions"},
        {"SELECT row_number() OVER (ORDER BY a) FROM t GROUP BY a",
         "window functions cannot be combined with GROUP BY or aggregate functions yet"},
        {"SELECT count(*), rank() OVER () FROM t",
         "window functions cannot be combined with GROUP BY or aggregate functions yet"},
        {"SELECT a FROM t ORDER BY rank() OVER ()", "ORDER BY window functions must appear in the SELECT list"},
        {"SELECT median(a) OVER () FROM t", "unsupported window aggregate function 'median'"},
        {"SELECT SUM(a, b) OVER () FROM t", "window aggregate 'SUM' takes at most one argument"},
        {"SELECT row_number() OVER (PARTITION BY q) FROM t", "column 'q' not found"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.sql);
        EXPECT_EQ(plan_error(c.sql), c.message);
    }
}

}  // namespace
}  // namespace korvel::sql::planner
