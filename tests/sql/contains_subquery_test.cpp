// Whether a statement holds a subquery: the question a cached plan and the scalar fast path ask before
// they skip the subquery rewriting, so a subquery it misses would reach the planner unevaluated.

#include <gtest/gtest.h>

#include "parser_test_util.h"
#include "sql/parser/contains_subquery.h"
#include "sql/parser/statement.h"

namespace korvel::sql::parser {
namespace {

using testing::statement_of;

TEST(ContainsSubquery, FindsSubqueriesWhereverTheRewritingLooks) {
    struct Case {
        const char* sql;
        bool want;
    };
    const Case cases[] = {
        {"SELECT a FROM t WHERE a IN (1, 2) ORDER BY a LIMIT 3", false},
        {"SELECT (SELECT 1)", true},
        {"SELECT a FROM t WHERE a IN (SELECT b FROM u)", true},
        {"SELECT a FROM t WHERE a IN (1, (SELECT max(b) FROM u))", true},
        {"SELECT a FROM t WHERE NOT EXISTS (SELECT 1 FROM u)", true},
        {"SELECT CASE WHEN a > 0 THEN (SELECT 1) END FROM t", true},
        {"SELECT a FROM t WHERE a BETWEEN 0 AND (SELECT 9)", true},
        {"SELECT a FROM t GROUP BY a HAVING count(*) > (SELECT 1)", true},
        {"SELECT a FROM t ORDER BY coalesce(a, (SELECT 1))", true},
        // A derived table alone counts, base or joined; so does a subquery in an ON condition.
        {"SELECT * FROM (SELECT 1) d", true},
        {"SELECT t.a FROM t JOIN (SELECT 1 AS b) d ON t.a = d.b", true},
        {"SELECT t.a FROM t JOIN u ON EXISTS (SELECT 1 FROM v)", true},
        {"SELECT t.a FROM t JOIN u ON t.a = u.a", false},
        // A window function: its PARTITION BY and ORDER BY, never its arguments.
        {"SELECT sum((SELECT 1)) OVER (PARTITION BY a) FROM t", false},
        {"SELECT lag((SELECT 1)) OVER (ORDER BY a) FROM t", false},
        {"SELECT sum(a) OVER (PARTITION BY (SELECT 1)) FROM t", true},
        {"SELECT row_number() OVER (ORDER BY (SELECT 1)) FROM t", true},
        // A set operation: either operand.
        {"SELECT a FROM t UNION SELECT b FROM u", false},
        {"SELECT a FROM t UNION ALL SELECT b FROM u WHERE b IN (SELECT c FROM v)", true},
        {"SELECT a FROM t EXCEPT SELECT b FROM (SELECT 2 AS b) d", true},
        // Other statements hold none, whatever their clauses say.
        {"DELETE FROM t WHERE a IN (SELECT b FROM u)", false},
        {"INSERT INTO t SELECT (SELECT 1)", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.sql);
        EXPECT_EQ(contains_subquery(statement_of(c.sql)), c.want);
    }
}

TEST(ContainsSubquery, APlannedCorrelatedSubqueryCounts) {
    const Expr correlated = Expr::Correlated{make_box<CorrelatedSubquery>()};
    EXPECT_TRUE(contains_subquery(correlated));
    const Expr under_not = Expr::UnaryNot{make_box<Expr>(correlated)};
    EXPECT_TRUE(contains_subquery(under_not));
    EXPECT_FALSE(contains_subquery(Expr(Expr::Column{"a"})));
}

}  // namespace
}  // namespace korvel::sql::parser
