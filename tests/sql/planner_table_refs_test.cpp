/*
 * Checks which tables a statement reads, as found by statement_table_refs for a whole statement
 * and by collect_table_refs for a FROM clause alone. Most cases parse SQL, run the walk with "d"
 * as the current database and compare the names in the order found. Two tests change the parsed
 * tree by hand, to include a node kind or a nesting depth that they do not get from SQL text.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "parser_test_util.h"
#include "sql/parser/statement.h"
#include "sql/planner/table_refs.h"

namespace korvel::sql::planner {
namespace {

using parser::testing::statement_of;

// The qualified names that the read set lists, joined with ",".
std::string table_refs_read_set(const parser::Statement& stmt) {
    // The walk appends to a list that the caller owns, so it starts empty for each statement.
    std::vector<TableRefEntry> refs;
    statement_table_refs(stmt, "d", refs);
    std::string out;
    for (const auto& r : refs) {
        // The separator goes before each name but the first, so a statement that reads no table
        // gives an empty string.
        if (!out.empty()) out += ",";
        out += r.qualified_name;
    }
    return out;
}

struct TableRefsReadCase {
    std::string_view sql;
    std::string_view tables;
};

// Every place a subquery can hide must put its table into the read set, or it is read unchecked.
TEST(StatementTableRefs, FindsATableInEveryPosition) {
    // Names come in the order of the walk, not of the text: FROM goes first, so SELECT (SELECT 1
    // FROM u) FROM t gives "t,u". A subquery in an ON condition follows the tables of its join.
    // The target of a write is not a read, which is why INSERT INTO target lists just the tables
    // of its subqueries and a plain DELETE lists nothing.
    const TableRefsReadCase cases[] = {
        {"SELECT a FROM t", "t"},
        {"SELECT 1", ""},
        {"SELECT * FROM t JOIN u ON u.k = (SELECT max(k) FROM v)", "t,u,v"},
        {"SELECT (SELECT 1 FROM u) FROM t", "t,u"},
        {"SELECT a FROM t WHERE a > (SELECT 1 FROM u)", "t,u"},
        {"SELECT a FROM t GROUP BY (SELECT 1 FROM u)", "t,u"},
        {"SELECT a FROM t GROUP BY a HAVING count(*) > (SELECT 1 FROM u)", "t,u"},
        {"SELECT a FROM t ORDER BY (SELECT 1 FROM u)", "t,u"},
        {"SELECT a FROM t LIMIT (SELECT 1 FROM u)", "t,u"},
        {"SELECT a FROM t LIMIT 1 OFFSET (SELECT 1 FROM u)", "t,u"},
        {"SELECT CASE (SELECT 1 FROM u) WHEN (SELECT 2 FROM v) THEN (SELECT 3 FROM w) ELSE (SELECT 4 FROM x) END",
         "u,v,w,x"},
        {"SELECT upper((SELECT s FROM u), (SELECT s FROM v))", "u,v"},
        {"SELECT a FROM t WHERE a IN (SELECT b FROM u)", "t,u"},
        {"SELECT a FROM t WHERE (SELECT 1 FROM u) IN (1, (SELECT 2 FROM v))", "t,u,v"},
        {"SELECT a FROM t WHERE a BETWEEN (SELECT 1 FROM u) AND (SELECT 2 FROM v)", "t,u,v"},
        {"SELECT a FROM t WHERE NOT -(SELECT 1 FROM u) IS NULL OR (SELECT 2 FROM v) IS NOT NULL", "t,u,v"},
        {"SELECT a FROM t WHERE (SELECT s FROM u) LIKE (SELECT p FROM v)", "t,u,v"},
        {"SELECT row_number() OVER (PARTITION BY (SELECT 1 FROM u) ORDER BY (SELECT 2 FROM v)) FROM t", "t,u,v"},
        {"SELECT lag((SELECT 1 FROM u), 1, (SELECT 2 FROM v)) OVER (ORDER BY a) FROM t", "t,u,v"},
        {"SELECT sum((SELECT 1 FROM u)) OVER () FROM t", "t,u"},
        {"SELECT a FROM t WHERE EXISTS (SELECT 1 FROM u WHERE u.k = t.k)", "t,u"},
        {"SELECT a FROM t UNION SELECT b FROM u ORDER BY (SELECT 1 FROM v) LIMIT (SELECT 1 FROM w)", "t,u,v,w"},
        {"SELECT a FROM t INTERSECT SELECT b FROM u EXCEPT SELECT c FROM v", "t,u,v"},
        {"SELECT x.a FROM (SELECT a FROM u) AS x", "u"},
        {"SELECT * FROM t JOIN (SELECT b FROM u) AS x ON x.b = t.a", "t,u"},
        {"INSERT INTO target VALUES (1, (SELECT a FROM u)), ((SELECT b FROM v), 2)", "u,v"},
        {"REPLACE INTO target VALUES ((SELECT a FROM u))", "u"},
        {"UPDATE target SET a = (SELECT a FROM u), b = 1 WHERE c IN (SELECT c FROM v)", "u,v"},
        {"DELETE FROM target WHERE EXISTS (SELECT 1 FROM u)", "u"},
        {"DELETE FROM target", ""},
        {"SELECT a FROM e.t JOIN u ON u.k = e.t.k", "e.t,u"},
        {"CREATE TABLE target (a INT)", ""},
        {"SELECT * FROM t JOIN u ON u.k IN (SELECT k FROM v) WHERE EXISTS (SELECT 1 FROM w) "
         "ORDER BY (SELECT max(z) FROM x)",
         "t,u,v,w,x"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.sql);
        EXPECT_EQ(table_refs_read_set(statement_of(c.sql)), c.tables);
    }
}

// The decorrelation stage builds these nodes; their operand, statement and conditions are all reads.
TEST(StatementTableRefs, WalksCorrelatedSubqueryNodes) {
    // Each part of the node reads a table of its own, u in the operand, v in the statement and w
    // in the conditions, so a part that the walk skips shows up as a missing name.
    parser::CorrelatedSubquery node;
    node.lhs = parser::Box<parser::Expr>(
        parser::Expr(parser::Expr::Subquery{parser::Box<parser::Statement>(statement_of("SELECT 1 FROM u"))}));
    node.stmt = parser::Box<parser::Statement>(statement_of("SELECT k FROM v"));
    node.conjuncts.push_back(
        parser::Expr(parser::Expr::Subquery{parser::Box<parser::Statement>(statement_of("SELECT 1 FROM w"))}));
    parser::Statement stmt = statement_of("SELECT a FROM t");
    auto& select = *stmt.as_if<parser::Statement::Select>();
    // The walk starts from a statement, so the node is hung into the WHERE clause of a parsed
    // SELECT; its own table t comes first in the result.
    select.where_clause =
        parser::Box<parser::Expr>(parser::Expr(parser::Expr::Correlated{parser::Box<parser::CorrelatedSubquery>(node)}));
    EXPECT_EQ(table_refs_read_set(stmt), "t,u,v,w");
}

// The walk must give up with an error at its nesting limit before it runs out of stack. With 20000
// levels on 128 KiB, a walk without the limit would be likely to crash the test process instead of
// failing.
TEST(StatementTableRefs, DeepTreeOnASmallStackFailsCleanly) {
    parser::Statement stmt = statement_of("SELECT a FROM t");
    parser::Expr deep = parser::testing::expr_of("(SELECT 1 FROM u)");
    // Deeper than the parser admits, as a tree built by a later rewrite could be.
    for (int i = 0; i < 20000; ++i) deep = parser::Expr::UnaryNot{parser::make_box<parser::Expr>(std::move(deep))};
    // The parsed SELECT has no WHERE clause, so this puts the deep tree where the walk will meet
    // it.
    stmt.as_if<parser::Statement::Select>()->where_clause = parser::make_box<parser::Expr>(std::move(deep));
    std::string message;
    // Just the walk runs on the small stack. The deep tree is built before and destroyed after, on
    // the test's normal stack, and message is declared outside so that it can be read here.
    parser::testing::run_on_stack(128 * 1024, [&] {
        message = parser::testing::sql_error([&] { table_refs_read_set(stmt); });
    });
    EXPECT_EQ(message, "statement nesting exceeds the limit of 1000 levels");
}

// An entry holds the name as written, the database and the table. The unqualified t gets the
// current database "d", but its written name stays "t".
TEST(StatementTableRefs, NamesTheDatabaseOfEachTable) {
    std::vector<TableRefEntry> refs;
    statement_table_refs(statement_of("SELECT * FROM e.t JOIN t ON 1 = 1"), "d", refs);
    const std::vector<TableRefEntry> want = {{"e.t", "e", "t"}, {"t", "d", "t"}};
    EXPECT_EQ(refs, want);
}

// Unlike statement_table_refs, this does not go into a derived table: FROM (SELECT * FROM u) AS x
// gives an empty list here, where the statement walk reports u.
TEST(CollectTableRefs, ListsFromTablesAndSkipsDerivedOnes) {
    struct FromCase {
        std::string_view sql;
        std::vector<TableRefEntry> want;
    };
    const FromCase cases[] = {
        {"SELECT * FROM t", {{"t", "d", "t"}}},
        {"SELECT * FROM e.t", {{"e.t", "e", "t"}}},
        {"SELECT * FROM a JOIN b ON 1 = 1 JOIN e.c ON 1 = 1", {{"a", "d", "a"}, {"b", "d", "b"}, {"e.c", "e", "c"}}},
        {"SELECT * FROM a JOIN (SELECT * FROM u) AS x ON 1 = 1", {{"a", "d", "a"}}},
        {"SELECT * FROM (SELECT * FROM u) AS x", {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.sql);
        const auto stmt = statement_of(c.sql);
        EXPECT_EQ(collect_table_refs(*stmt.as_if<parser::Statement::Select>()->from, "d"), c.want);
    }
}

}  // namespace
}  // namespace korvel::sql::planner
