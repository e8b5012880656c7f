/*
 * Plans SQL text and compares the resulting logical plan, printed as one line, or the error, with
 * what is expected. The text passes through the parser, then plan_select, then show_plan; plan_of
 * and plan_error wrap these steps around a shared map of test tables. Columns print as positions,
 * so the expected strings depend on the column order in that map: in t, a, b, c and name are #0 to
 * #3. The last two tests call plan_select directly, because they need the error kind or a context
 * of their own.
 */
#include <gtest/gtest.h>

#include "base/error.h"
#include "parser_test_util.h"
#include "planner_test_util.h"
#include "sql/parser/statement.h"
#include "sql/planner/select.h"

namespace korvel::sql::planner {
namespace {

using testing::plan_error;
using testing::plan_of;
using testing::show_plan;

TEST(SelectPlanning, StacksTheClausesInOrder) {
    struct SelectPlanCase {
        std::string_view sql;
        std::string_view plan;
    };
    // A position counts in the output of the operator below it, so its meaning changes up the
    // tree. In the join, u supplies k and z as #0 and #1, which makes v's k #2. Above the
    // aggregate, #0 is the group key and #1 the sum, so HAVING s > 10 prints as #1 > 10. With
    // DISTINCT the sort stands above the projection and counts in the selected columns.
    const SelectPlanCase cases[] = {
        {"SELECT 1", "Project(1 AS 1 | Empty)"},
        {"SELECT * FROM t", "Project(#0, #1, #2, #3 | Scan(t))"},
        {"SELECT *, a + 1 FROM t", "Project(#0, #1, #2, #3, (#0 + 1) AS a + 1 | Scan(t))"},
        {"SELECT a = 1, -a, upper(t.name), name LIKE 'x%' FROM t",
         "Project((#0 = 1) AS a ? 1, (0 - #0) AS -a, upper(#3) AS upper(name), #3 LIKE 'x%' AS expr | Scan(t))"},
        {"SELECT COUNT(DISTINCT a) FROM t",
         "Project(#0 AS count(distinct a) | Aggregate([]; [count(distinct #0)] | Scan(t)))"},
        {"SELECT a FROM t WHERE b > 1 AND EXISTS (SELECT 1 FROM u)",
         "Project(#0 AS a | Filter(((#1 > 1) AND EXISTS(Project(1 AS 1 | Scan(u)))) | Scan(t)))"},
        {"SELECT DISTINCT a, b FROM t WHERE c = 2 ORDER BY b DESC LIMIT 3",
         "Limit(3, 0 | Sort(#1 DESC | Distinct(Project(#0 AS a, #1 AS b | Filter((#2 = 2) | Scan(t))))))"},
        {"SELECT a, sum(b) AS s FROM t WHERE c > 0 GROUP BY a HAVING s > 10 ORDER BY s DESC LIMIT 5",
         "Project(#0 AS a, #1 AS s | Limit(5, 0 | Sort(#1 DESC | Filter((#1 > 10) | "
         "Aggregate([#0]; [sum(#1)] | Filter((#2 > 0) | Scan(t)))))))"},
        {"SELECT x.k, y.k FROM u AS x JOIN v AS y ON x.k = y.k WHERE x.z > 0",
         "Project(#0 AS k, #2 AS k | Filter((#1 > 0) | Join(Inner, (#0 = #2) | Scan(u) | Scan(v))))"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.sql);
        EXPECT_EQ(show_plan(plan_of(c.sql)), c.plan);
    }
}

// An alias names its column, an expression without one takes its source text, and * expands to the
// columns of the whole join.
TEST(SelectPlanning, OutputColumnsCarryTheItemNames) {
    const auto plan = plan_of("SELECT a AS first, b * 2, * FROM u JOIN t ON 1 = 1");
    std::vector<std::string> names;
    for (const auto& c : plan.output_schema().columns) names.push_back(c.name);
    // u has no a: the join puts t's columns after u's.
    EXPECT_EQ(names, (std::vector<std::string>{"first", "b * 2", "k", "z", "a", "b", "c", "name"}));
}

// Messages are compared in full, so a change of wording has to be made here too. A statement that
// plans after all yields "<no error>" and fails the comparison.
TEST(SelectPlanning, ReportsTheFirstFault) {
    struct SelectFault {
        std::string_view sql;
        std::string_view message;
    };
    // A list with a column in it, such as IN (1, b), gets the same message as a real IN (SELECT
    // ...). In the LIKE case t has no column other, yet the pattern is what gets reported, so that
    // check comes before the column lookup.
    const SelectFault cases[] = {
        {"SELECT a FROM t WHERE sum(a) > 1", "aggregate functions are not allowed in WHERE; use HAVING"},
        {"SELECT UPPER(DISTINCT a) FROM t", "DISTINCT is not supported for scalar function 'UPPER'"},
        {"SELECT nosuch(a) FROM t", "unknown function 'nosuch'"},
        {"SELECT 1 + row_number() OVER (ORDER BY a) FROM t",
         "window functions are only supported as top-level SELECT expressions"},
        {"SELECT z.a FROM t",
         "unknown table or alias 'z' (correlated references are only supported in top-level WHERE conjuncts)"},
        {"SELECT t.q FROM t", "column 'q' not found in table 't'"},
        {"SELECT a IN (1, b) FROM t",
         "IN (SELECT ...) is only supported as an uncorrelated subquery or as a top-level WHERE conjunct "
         "(AND-separated)"},
        // Query execution rewrites IN (SELECT ...) before planning; one that reaches the planner is refused.
        {"SELECT a FROM t WHERE a IN (SELECT k FROM u)",
         "IN (SELECT ...) is only supported as an uncorrelated subquery or as a top-level WHERE conjunct "
         "(AND-separated)"},
        {"SELECT a FROM t WHERE a IN (1, b)",
         "IN (SELECT ...) is only supported as an uncorrelated subquery or as a top-level WHERE conjunct "
         "(AND-separated)"},
        {"SELECT name LIKE other FROM t", "LIKE pattern must be a string constant"},
        {"SELECT a FROM nosuch", "table 'nosuch' not found"},
        // The FROM clause is planned first.
        {"SELECT nosuch(a) FROM t JOIN (SELECT 1) AS d ON 1 = 1", "subquery in JOIN not yet supported in planner"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.sql);
        EXPECT_EQ(plan_error(c.sql), c.message);
    }
}

// A set operation such as UNION is a statement kind of its own and is refused like an INSERT.
// plan_error returns just the message, so the exception is caught here to check its kind as well.
TEST(SelectPlanning, RefusesAnotherStatementKindAsInternal) {
    const TableSchemaMap tables = testing::planner_test_tables();
    for (std::string_view sql : {"INSERT INTO t VALUES (1)", "SELECT a FROM t UNION SELECT k FROM u"}) {
        SCOPED_TRACE(sql);
        try {
            plan_select(parser::testing::statement_of(sql), PlanContext{&tables});
            // Reached when nothing was thrown; without it a statement that planned would pass
            // unnoticed.
            ADD_FAILURE() << "planned";
        } catch (const common::DbError& e) {
            EXPECT_EQ(e.kind(), common::ErrorKind::Internal);
            EXPECT_EQ(e.message(), "plan_select called with non-SELECT");
        }
    }
}

// A SELECT without FROM looks up no table, so it must plan with a default context that was given
// no map.
TEST(SelectPlanning, PlansWithoutATableMap) {
    EXPECT_EQ(show_plan(plan_select(parser::testing::statement_of("SELECT 1 + 2 AS three"), PlanContext{})),
              "Project((1 + 2) AS three | Empty)");
}

}  // namespace
}  // namespace korvel::sql::planner
