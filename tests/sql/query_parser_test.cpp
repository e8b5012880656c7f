/*
 * Checks how query text turns into a statement tree, and which message a malformed query gets.
 * Most tests are tables of pairs: a text with the printed form of its tree, or a text with the
 * error of its failed parse. In the printed form the select items come first, then the clauses
 * after semicolons, and absent clauses are left out. Some rewriting already happens while parsing,
 * so WITH names and some parenthesised queries show up as derived tables. The last test works on
 * the tree itself: copying, comparing and kind numbers.
 */
#include <gtest/gtest.h>

#include "parser_test_util.h"
#include "sql/parser/ast_enums.h"

namespace korvel::sql::parser {
namespace {

using testing::expect_faults;
using testing::expect_statement_trees;
using testing::parse_error;
using testing::show;
using testing::statement_of;

TEST(SelectParser, ReadsTheCore) {
    // An alias reads the same with or without AS, and ASC prints nothing because it is the
    // default. HAVING needs no GROUP BY, and OFFSET needs no LIMIT.
    expect_statement_trees({
        {"SELECT 1", "Select(1)"},
        {"SELECT *, a total FROM t", "Select(*, a AS total; FROM t)"},
        {"SELECT a AS \"x y\", b c FROM t", "Select(a AS x y, b AS c; FROM t)"},
        {"SELECT DISTINCT a FROM db1.t", "Select(DISTINCT a; FROM db1.t)"},
        {"SELECT a FROM t AS x WHERE a > 1 GROUP BY a, b HAVING COUNT(*) > 2",
         "Select(a; FROM t AS x; WHERE Gt(a, 1); GROUP a, b; HAVING Gt(COUNT(*), 2))"},
        {"SELECT a FROM t HAVING a > 1", "Select(a; FROM t; HAVING Gt(a, 1))"},
        {"SELECT a FROM t ORDER BY a DESC, b LIMIT 5 OFFSET 10", "Select(a; FROM t; ORDER a DESC, b; LIMIT 5; OFFSET 10)"},
        {"SELECT a FROM t OFFSET 10", "Select(a; FROM t; OFFSET 10)"},
        {"SELECT a FROM t ORDER BY a ASC", "Select(a; FROM t; ORDER a)"},
    });
    // The statement is kept in a local because `sel` refers into it. The fields are checked
    // directly to show that a bare SELECT leaves every optional clause unset.
    const Statement s = statement_of("SELECT 1");
    const auto& sel = *s.as_if<Statement::Select>();
    EXPECT_FALSE(sel.from || sel.where_clause || sel.having || sel.limit || sel.offset || sel.distinct);
    EXPECT_TRUE(sel.group_by.empty() && sel.order_by.empty());
}

TEST(SelectParser, ReadsJoins) {
    // Joins form one flat chain from left to right. A comma is a Cross join of the same rank as
    // JOIN, so in `a, b JOIN c ON p` the join applies to a Cross b, not to b alone. The three
    // spellings of a left ASOF join give one kind. `natural` is no keyword here, so it becomes the
    // alias of a.
    expect_statement_trees({
        {"SELECT * FROM a, b, c", "Select(*; FROM a Cross b Cross c)"},
        {"SELECT * FROM a, b JOIN c ON p", "Select(*; FROM a Cross b Inner c ON p)"},
        {"SELECT * FROM a x JOIN b y ON x.id = y.id", "Select(*; FROM a AS x Inner b AS y ON Eq([x].id, [y].id))"},
        {"SELECT * FROM a INNER JOIN b ON p", "Select(*; FROM a Inner b ON p)"},
        {"SELECT * FROM a LEFT JOIN b ON p LEFT OUTER JOIN c ON q", "Select(*; FROM a Left b ON p Left c ON q)"},
        {"SELECT * FROM a RIGHT JOIN b ON p RIGHT OUTER JOIN c ON q", "Select(*; FROM a Right b ON p Right c ON q)"},
        {"SELECT * FROM a FULL JOIN b ON p FULL OUTER JOIN c ON q", "Select(*; FROM a Full b ON p Full c ON q)"},
        {"SELECT * FROM a CROSS JOIN b", "Select(*; FROM a Cross b)"},
        {"SELECT * FROM a ASOF JOIN b ON p", "Select(*; FROM a Asof b ON p)"},
        {"SELECT * FROM a ASOF LEFT JOIN b ON p LEFT ASOF JOIN c ON q LEFT OUTER ASOF JOIN d ON r",
         "Select(*; FROM a LeftAsof b ON p LeftAsof c ON q LeftAsof d ON r)"},
        {"SELECT * FROM a natural JOIN b ON p", "Select(*; FROM a AS natural Inner b ON p)"},
        {"SELECT * FROM (SELECT 1) AS d", "Select(*; FROM (Select(1)) AS d)"},
        {"SELECT * FROM (SELECT 1) d JOIN (SELECT 2 UNION SELECT 3) e ON 1 = 1",
         "Select(*; FROM (Select(1)) AS d Inner (Union(Select(2), Select(3))) AS e ON Eq(1, 1))"},
    });
}

TEST(SelectParser, RefusesMalformedQueries) {
    // "Expected" messages come from a construct that lacks its next part, "unexpected token" from
    // text left over after a complete query. CROSS JOIN takes no condition, so its ON is left
    // over, as is the comma after LIMIT 5. SELECT does not know ALL, which is therefore read as
    // the start of an expression. A derived table must begin with SELECT directly, not with WITH
    // or a second parenthesis.
    expect_faults({
        {"SELECT * FROM a ASOF LEFT OUTER JOIN b ON p", "expected 'JOIN', got 'OUTER'"},
        {"SELECT * FROM a INNER b", "expected 'JOIN', got 'b'"},
        {"SELECT * FROM a CROSS JOIN b ON p", "unexpected token: ON"},
        {"SELECT * FROM a JOIN b", "expected 'ON', got 'EOF'"},
        {"SELECT * FROM a JOIN b USING (id)", "expected 'ON', got '('"},
        {"SELECT * FROM (SELECT 1)", "derived table requires an alias"},
        {"SELECT * FROM (SELECT 1) AS", "expected identifier, got 'EOF'"},
        {"SELECT * FROM ((SELECT 1)) d", "expected SELECT in derived table"},
        {"SELECT * FROM (WITH a AS (SELECT 1) SELECT 1) d", "expected SELECT in derived table"},
        {"SELECT a FROM t GROUP a", "expected 'BY', got 'a'"},
        {"SELECT a, FROM t", "unexpected token in expression: FROM"},
        {"SELECT ALL a FROM t", "unexpected token in expression: ALL"},
        {"SELECT t.* FROM t", "expected identifier, got '*'"},
        {"SELECT a FROM", "expected identifier, got 'EOF'"},
        {"SELECT a FROM t WHERE a = 1 GROUP BY a WHERE b", "unexpected token: WHERE"},
        {"SELECT a FROM t LIMIT 5, 10", "unexpected token: ,"},
        {"SELECT a FROM t ORDER a", "expected 'BY', got 'a'"},
    });
}

TEST(SetOperations, GroupByPrecedence) {
    // INTERSECT binds tighter than UNION and EXCEPT, which share a rank and group from the left. A
    // chain of INTERSECTs groups from the right at the start of a query, but from the left after a
    // UNION; the rows are the same either way, as set intersection is associative. A trailing
    // ORDER BY or LIMIT belongs to the whole set operation, not to its last SELECT.
    expect_statement_trees({
        {"SELECT 1 UNION SELECT 2 UNION ALL SELECT 3", "UnionAll(Union(Select(1), Select(2)), Select(3))"},
        {"SELECT 1 UNION SELECT 2 EXCEPT SELECT 3", "Except(Union(Select(1), Select(2)), Select(3))"},
        {"SELECT 1 UNION SELECT 2 INTERSECT SELECT 3", "Union(Select(1), Intersect(Select(2), Select(3)))"},
        {"SELECT 1 INTERSECT SELECT 2 UNION SELECT 3", "Union(Intersect(Select(1), Select(2)), Select(3))"},
        {"SELECT 1 INTERSECT SELECT 2 INTERSECT SELECT 3", "Intersect(Select(1), Intersect(Select(2), Select(3)))"},
        {"SELECT 1 UNION SELECT 2 INTERSECT SELECT 3 INTERSECT SELECT 4",
         "Union(Select(1), Intersect(Intersect(Select(2), Select(3)), Select(4)))"},
        {"(SELECT 1) INTERSECT (SELECT 2)", "Intersect(Select(1), Select(2))"},
        {"(SELECT 1) UNION SELECT 2", "Union(Select(1), Select(2))"},
        {"((SELECT 1))", "Select(1)"},
        {"SELECT a FROM t UNION SELECT a FROM u ORDER BY a LIMIT 10",
         "Union(Select(a; FROM t), Select(a; FROM u); ORDER a; LIMIT 10)"},
    });
}

TEST(SetOperations, RefusesWhatTheyDoNotSupport) {
    // Where parentheses stand matters. A query may open with a parenthesised operand and intersect
    // it with another, but after a UNION the INTERSECT needs a bare SELECT on both sides. A
    // parenthesis around a parenthesised query must close right after it, so a UNION cannot follow
    // inside.
    expect_faults({
        {"SELECT 1 INTERSECT ALL SELECT 2", "INTERSECT ALL is not supported (plain INTERSECT applies set semantics already)"},
        {"SELECT 1 EXCEPT ALL SELECT 2", "EXCEPT ALL is not supported (plain EXCEPT applies set semantics already)"},
        {"SELECT 1 UNION SELECT 2 INTERSECT ALL SELECT 3",
         "INTERSECT ALL is not supported (plain INTERSECT applies set semantics already)"},
        {"SELECT 1 UNION SELECT 2 INTERSECT (SELECT 3)", "expected 'SELECT', got '('"},
        {"SELECT 1 UNION (SELECT 2) INTERSECT SELECT 3", "unexpected token: INTERSECT"},
        {"((SELECT 1) UNION (SELECT 2))", "expected ')', got 'UNION'"},
        {"(SELECT 1", "expected ')', got 'EOF'"},
        {"SELECT 1 UNION", "expected 'SELECT', got 'EOF'"},
    });
}

TEST(SetOperations, KeepsTheClausesOfAParenthesisedQuery) {
    // A Select has one slot for each clause, so merging LIMIT 5 with an outer LIMIT 2 would lose
    // one of them. Order counts too: OFFSET 1 followed by ORDER BY skips a row before sorting, not
    // after. The derived table keeps the inner clauses first. As an operand of a UNION, a
    // parenthesised query keeps its own LIMIT, while the final LIMIT goes to the Union.
    expect_statement_trees({
        // Outer clauses over a parenthesised query with its own clauses apply after them.
        {"(SELECT a FROM t ORDER BY a LIMIT 5) LIMIT 2",
         "Select(*; FROM (Select(a; FROM t; ORDER a; LIMIT 5)) AS __korvel_paren; LIMIT 2)"},
        {"(SELECT a FROM t OFFSET 1) ORDER BY a",
         "Select(*; FROM (Select(a; FROM t; OFFSET 1)) AS __korvel_paren; ORDER a)"},
        {"(SELECT a FROM t UNION SELECT b FROM u LIMIT 3) OFFSET 1",
         "Select(*; FROM (Union(Select(a; FROM t), Select(b; FROM u); LIMIT 3)) AS __korvel_paren; OFFSET 1)"},
        // Without inner clauses, or without outer ones, nothing is wrapped.
        {"(SELECT a FROM t) LIMIT 2", "Select(a; FROM t; LIMIT 2)"},
        {"(SELECT a FROM t ORDER BY a LIMIT 5)", "Select(a; FROM t; ORDER a; LIMIT 5)"},
        {"(SELECT a FROM t LIMIT 5) UNION SELECT b FROM u LIMIT 1",
         "Union(Select(a; FROM t; LIMIT 5), Select(b; FROM u); LIMIT 1)"},
    });
}

TEST(With, InlinesDefinitionsAsDerivedTables) {
    // Each reference is replaced by the definition's query, under the reference's own alias or
    // else the name as the definition spells it. Names match without regard to case, and a
    // qualified name such as `db1.recent` stays a table. A definition sees only those before it.
    // The replacement must reach every nested place, or the name would be left behind as an
    // ordinary table.
    expect_statement_trees({
        {"WITH a AS (SELECT 1 x), b AS (SELECT x FROM a) SELECT * FROM b",
         "Select(*; FROM (Select(x; FROM (Select(1 AS x)) AS a)) AS b)"},
        // No forward references.
        {"WITH a AS (SELECT x FROM b), b AS (SELECT 1 x) SELECT * FROM a",
         "Select(*; FROM (Select(x; FROM b)) AS a)"},
        {"WITH recent AS (SELECT 1) SELECT * FROM Recent r JOIN db1.recent s ON r.a = s.a",
         "Select(*; FROM (Select(1)) AS r Inner db1.recent AS s ON Eq([r].a, [s].a))"},
        {"WITH Recent AS (SELECT 1) SELECT * FROM RECENT", "Select(*; FROM (Select(1)) AS Recent)"},
        {"WITH c AS (SELECT 1) SELECT id FROM t WHERE id IN (SELECT id FROM c)",
         "Select(id; FROM t; WHERE In(id, [Subquery(Select(id; FROM (Select(1)) AS c))]))"},
        {"WITH c AS (SELECT 1) SELECT * FROM (SELECT * FROM c) d", "Select(*; FROM (Select(*; FROM (Select(1)) AS c)) AS d)"},
        // The first matching definition wins.
        {"WITH c AS (SELECT 1), c AS (SELECT 2) SELECT * FROM c", "Select(*; FROM (Select(1)) AS c)"},
        {"WITH c AS ((SELECT 1) UNION SELECT 2) (SELECT * FROM c)",
         "Select(*; FROM (Union(Select(1), Select(2))) AS c)"},
        // A window function's own arguments are walked like every other expression.
        {"WITH c AS (SELECT 1) SELECT SUM((SELECT x FROM c)) OVER () FROM t",
         "Select(Window(Aggregate SUM(Subquery(Select(x; FROM (Select(1)) AS c)))); FROM t)"},
        {"WITH c AS (SELECT 1) SELECT LAG(a, 1, (SELECT x FROM c)) OVER () FROM t",
         "Select(Window(Lag(a, 1, Subquery(Select(x; FROM (Select(1)) AS c)))); FROM t)"},
        {"WITH c AS (SELECT 1) SELECT a FROM t UNION SELECT b FROM u ORDER BY (SELECT x FROM c)",
         "Union(Select(a; FROM t), Select(b; FROM u); ORDER Subquery(Select(x; FROM (Select(1)) AS c)))"},
    });
}

TEST(With, RefusesWhatItDoesNotSupport) {
    // A definition is a name, AS and a query in parentheses, with no column list, and the main
    // statement must be a query. In the last case the inner query is complete after `SELECT 1`, so
    // the second SELECT stands where the closing parenthesis belongs.
    expect_faults({
        {"WITH RECURSIVE r AS (SELECT 1) SELECT * FROM r", "RECURSIVE CTEs are not supported"},
        {"WITH x AS (SELECT 1) INSERT INTO t SELECT * FROM x", "expected 'SELECT', got 'INSERT'"},
        {"WITH x (a) AS (SELECT 1) SELECT 1", "expected 'AS', got '('"},
        {"WITH AS (SELECT 1) SELECT 1", "expected identifier, got 'AS'"},
        {"WITH x AS SELECT 1 SELECT 1", "expected '(', got 'SELECT'"},
        {"WITH x AS (SELECT 1 SELECT 1", "expected ')', got 'SELECT'"},
    });
}

TEST(StatementTree, CopiesDeeplyAndKeepsTheKindNumbers) {
    // The query nests a subquery among the items, a derived table in the join and an IN list, so
    // the copy and the comparison have to go through child nodes of several sorts.
    const Statement a = statement_of("SELECT a, (SELECT b FROM u) FROM t JOIN (SELECT 1) d ON x WHERE c IN (1)");
    Statement b = a;
    EXPECT_EQ(a, b);
    b.as_if<Statement::Select>()->distinct = true;
    EXPECT_NE(a, b);
    // That the two differ does not show which one changed. Comparing with a fresh parse of the
    // same text proves that setting `distinct` on the copy left the source as it was.
    EXPECT_EQ(show(a), show(statement_of("SELECT a, (SELECT b FROM u) FROM t JOIN (SELECT 1) d ON x WHERE c IN (1)")));

    // The expected numbers are written out, so a change that shifts one of these kinds fails here.
    // Empty statements are enough, since the number depends on the kind and not on the contents.
    EXPECT_EQ(Statement(Statement::CreateIndex{}).kind_index(), 0u);
    EXPECT_EQ(Statement(Statement::Select{}).kind_index(), 21u);
    EXPECT_EQ(Statement(Statement::Union{}).kind_index(), 22u);
    EXPECT_EQ(Statement(Statement::UseDatabase{}).kind_index(), 38u);
    EXPECT_EQ(Statement(Statement::KillQuery{}).kind_index(), 49u);
}

}  // namespace
}  // namespace korvel::sql::parser
