/*
 * Feeds INSERT, REPLACE, UPDATE and DELETE texts to the parser and compares the result with an
 * expected string. Accepted statements are compared in the printed form of their syntax tree,
 * refused ones by the exact error message, so a change to either the printer or a message shows up
 * here. The tables need no engine or catalog, as table and column names are not looked up. One
 * accepted INSERT is also inspected as a tree, for details that the printed form cannot show.
 */
#include <gtest/gtest.h>

#include "parser_test_util.h"

namespace korvel::sql::parser {
namespace {

using testing::parse_error;
using testing::show_all;
using testing::statement_of;

using Case = testing::ShownCase;

TEST(InsertParser, ReadsValuesAndQueries) {
    // The parser does not compare row lengths: (1), (2, 3) and an empty row beside a full one are
    // accepted. "-1" is read as a negative literal, but "- 1" as Neg applied to 1. ORDER BY and
    // LIMIT after a UNION belong to the union, not to its second SELECT.
    const Case cases[] = {
        {"INSERT INTO t VALUES (1, 'a'), (2, 'b')", "Insert(t VALUES (1, 'a'), (2, 'b'))"},
        {"INSERT INTO t (a, b) VALUES (1, DEFAULT), ()", "Insert(t (a, b) VALUES (1, __KORVEL_DEFAULT__()), ())"},
        {"INSERT INTO t VALUES ()", "Insert(t VALUES ())"},
        {"INSERT INTO t VALUES (1), (2, 3)", "Insert(t VALUES (1), (2, 3))"},
        {"INSERT INTO t VALUES (-1, - 1, NULL, 1.5, a + 1, ?)",
         "Insert(t VALUES (-1, Neg(1), NULL, f1.5, Add(a, 1), ?0))"},
        // A literal is the whole value only when "," or ")" follows it.
        {"INSERT INTO t VALUES (1 + 2, 'a' LIKE 'b', NULL IS NULL, 2.5 * 2, 7)",
         "Insert(t VALUES (Add(1, 2), Like('a', 'b'), IsNull(NULL), Mul(f2.5, 2), 7))"},
        {"REPLACE t VALUES (1)", "Replace(t VALUES (1))"},
        {"REPLACE INTO t VALUES (1)", "Replace(t VALUES (1))"},
        {"INSERT INTO db1.t SELECT a FROM u UNION SELECT a FROM v ORDER BY a LIMIT 3",
         "InsertSelect(db1.t Union(Select(a; FROM u), Select(a; FROM v); ORDER a; LIMIT 3))"},
        {"INSERT INTO t (a) SELECT 1", "InsertSelect(t (a) Select(1))"},
        {"REPLACE INTO t SELECT * FROM u", "ReplaceSelect(t Select(*; FROM u))"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.sql);
        EXPECT_EQ(show_all(c.sql), c.shown);
    }
    // The marker is exactly the argument-less function insert execution looks for.
    const Statement s = statement_of("INSERT INTO t (a, b) VALUES (1, DEFAULT), ()");
    const auto& rows = s.as_if<Statement::Insert>()->values;
    ASSERT_EQ(rows.size(), 2u);
    EXPECT_EQ(rows[0][1], (Expr{Expr::Function{"__KORVEL_DEFAULT__", {}, false}}));
    EXPECT_TRUE(rows[1].empty());
    // Capacity equal to the size means that a statement with many rows holds no unused expression
    // slots.
    EXPECT_EQ(rows[0].capacity(), 2u);  // no slack per row
}

TEST(InsertParser, ReportsFaults) {
    // INTO may be left out after REPLACE but not after INSERT. A parenthesis after the table name
    // opens a column list, so a query in parentheses fails at SELECT as a missing identifier.
    const Case cases[] = {
        {"INSERT t VALUES (1)", "expected 'INTO', got 't'"},
        {"INSERT INTO t (SELECT a FROM u)", "expected identifier, got 'SELECT'"},
        {"INSERT INTO t WITH x AS (SELECT 1) SELECT * FROM x", "expected 'VALUES', got 'WITH'"},
        {"INSERT INTO t (a.b) VALUES (1)", "expected ')', got '.'"},
        {"INSERT INTO t VALUES (1,)", "unexpected token in expression: )"},
        {"INSERT INTO t VALUES (1) (2)", "expected 'SELECT', got '2'"},  // the row list ended
        {"INSERT INTO t VALUES", "expected '(', got 'EOF'"},
        {"INSERT INTO t VALUES (1), ", "expected '(', got 'EOF'"},
        {"INSERT INTO t VALUES (1", "expected ')', got 'EOF'"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.sql);
        EXPECT_EQ(parse_error(c.sql), c.shown);
    }
}

TEST(UpdateDeleteParser, ReadsStatements) {
    // A SET target loses its qualifier, so t.b and db.t.price become b and price, while a column
    // in WHERE keeps it, as in [x].a. The alias may follow with or without AS.
    const Case cases[] = {
        {"UPDATE t AS x SET a = 1, t.b = b + 1 WHERE id = 7", "Update(t AS x; SET a = 1, b = Add(b, 1); WHERE Eq(id, 7))"},
        {"UPDATE t x SET a = 1", "Update(t AS x; SET a = 1)"},
        {"UPDATE db.t SET db.t.price = price * 2", "Update(db.t; SET price = Mul(price, 2))"},
        {"DELETE FROM t", "Delete(t)"},
        {"DELETE FROM db.t AS x WHERE x.a IS NULL", "Delete(db.t AS x; WHERE IsNull([x].a))"},
        {"DELETE FROM t u WHERE a = 1", "Delete(t AS u; WHERE Eq(a, 1))"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.sql);
        EXPECT_EQ(show_all(c.sql), c.shown);
    }
    // LIMIT and RETURNING are reported as leftover tokens, since the statement is already complete
    // before them. After AS a name is required, so SET is refused there; without AS, ORDER is not
    // taken for an alias and SET is expected instead.
    const Case faults[] = {
        {"DELETE FROM t WHERE a = 1 LIMIT 5", "unexpected token: LIMIT"},
        {"DELETE t", "expected 'FROM', got 't'"},
        {"UPDATE t ORDER BY a", "expected 'SET', got 'ORDER'"},
        {"UPDATE t AS SET a = 1", "expected identifier, got 'SET'"},
        {"UPDATE t SET a 1", "expected '=', got '1'"},
        {"UPDATE t SET a = 1, WHERE a = 2", "expected identifier, got 'WHERE'"},
        {"UPDATE t SET t. = 1", "expected identifier, got '='"},
        {"UPDATE t SET a = 1 RETURNING a", "unexpected token: RETURNING"},
    };
    for (const auto& c : faults) {
        SCOPED_TRACE(c.sql);
        EXPECT_EQ(parse_error(c.sql), c.shown);
    }
}

}  // namespace
}  // namespace korvel::sql::parser
