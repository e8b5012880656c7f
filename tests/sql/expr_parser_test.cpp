/*
 * Parses short SQL texts and compares the printed tree, the token left over or the error message
 * with a literal. Where the leftover matters, a local helper runs tokenizer and parser by hand,
 * because parse_expr returns at the first token it cannot use and leaves it under the cursor. A
 * text that breaks off inside a construct raises an error instead, and its whole wording is
 * compared. The last test turns from grammar to the tree itself and checks that a copy shares no
 * nodes with its source.
 */
#include <gtest/gtest.h>

#include "parser_test_util.h"
#include "sql/parser/lexer.h"

namespace korvel::sql::parser {
namespace {

using testing::expect_expr_trees;
using testing::expr_of;
using testing::show;
using testing::sql_error;

// The expression parsed from `sql` and the token the cursor stopped on.
std::pair<std::string, std::string> expr_and_rest(std::string_view sql) {
    Parser p(lexer::tokenize(sql));
    Expr e = expr::parse_expr(p);
    // The cursor is read after the parse, so it shows the first token the expression did not take.
    // Nothing here demands the end of the text.
    return {show(e), p.peek().display()};
}

TEST(ExprParser, AppliesPrecedenceAndAssociativity) {
    // Grouping to the left matters for the result: 1 - 2 - 3 is -4 as printed here, but would be 2
    // grouped to the right. NOT takes one whole comparison as its operand, even on the right of a
    // multiplication, and the first AND after BETWEEN belongs to its bounds. A minus written
    // against the digits is part of the literal, while one followed by a space becomes a Neg node.
    expect_expr_trees({
        {"a OR b OR c", "Or(Or(a, b), c)"},
        {"1 - 2 - 3", "Sub(Sub(1, 2), 3)"},
        {"8 / 4 / 2", "Div(Div(8, 4), 2)"},
        {"10 % 3", "Mod(10, 3)"},
        {"a OR b AND c", "Or(a, And(b, c))"},
        {"a AND b OR c", "Or(And(a, b), c)"},
        {"a + b * c", "Add(a, Mul(b, c))"},
        {"a * b + c", "Add(Mul(a, b), c)"},
        {"a + b = c * d", "Eq(Add(a, b), Mul(c, d))"},
        {"NOT a = 1 AND b", "And(Not(Eq(a, 1)), b)"},
        {"NOT a IS NULL", "Not(IsNull(a))"},
        {"a * NOT b = c", "Mul(a, Not(Eq(b, c)))"},
        {"NOT a = 1 = 2", "Eq(Not(Eq(a, 1)), 2)"},
        {"NOT NOT a", "Not(Not(a))"},
        {"a BETWEEN 1 AND 2 AND b = 3", "And(Between(a, 1, 2), Eq(b, 3))"},
        {"-a * b", "Mul(Neg(a), b)"},
        {"-a IS NULL", "IsNull(Neg(a))"},
        {"- 5", "Neg(5)"},
        {"- -1", "Neg(-1)"},
        {"- (- 1)", "Neg(Neg(1))"},
        {"- 2147483648", "Neg(2147483648)"},
        {"-2147483648", "-2147483648"},
        {"a != b AND a <> b", "And(Neq(a, b), Neq(a, b))"},
        {"a < b OR a > b OR a <= b OR a >= b", "Or(Or(Or(Lt(a, b), Gt(a, b)), Lte(a, b)), Gte(a, b))"},
        {"a / b % c * d", "Mul(Mod(Div(a, b), c), d)"},
    });
}

TEST(ExprParser, ReadsPredicateSuffixes) {
    // The bounds of BETWEEN and the pattern of LIKE take arithmetic, so y + 'a' is one pattern. A
    // subquery in IN is stored as the only entry of the value list, and extra parentheses around
    // it leave no trace in the tree.
    expect_expr_trees({
        {"x IS NULL", "IsNull(x)"},
        {"x is not null", "IsNotNull(x)"},
        {"x NOT IN (1, 2)", "NotIn(x, [1, 2])"},
        {"x IN ('a', 1 + 1, NULL, f(2, 3 - 1))", "In(x, ['a', Add(1, 1), NULL, f(2, Sub(3, 1))])"},
        {"x in ()", "In(x, [])"},
        {"x IN (SELECT a FROM t)", "In(x, [Subquery(Select(a; FROM t))])"},
        {"x IN ((SELECT a FROM t))", "In(x, [Subquery(Select(a; FROM t))])"},
        {"x NOT LIKE 'a%'", "NotLike(x, 'a%')"},
        {"x like y + 'a'", "Like(x, Add(y, 'a'))"},
        {"x NOT BETWEEN a + 1 AND b", "NotBetween(x, Add(a, 1), b)"},
        {"x = y + 1", "Eq(x, Add(y, 1))"},
    });
}

TEST(ExprParser, StopsWhereTheGrammarEnds) {
    // Each case gives the tree read so far and the token that ended it. Comparisons and IS tests
    // do not chain, so a second one is left over. In 5-3 the lexer has already joined the minus to
    // the 3, which leaves two literals with no operator between them. After a minus, CASE is read
    // as a plain name, so WHEN is the leftover.
    struct Stop {
        std::string_view sql;
        std::string_view tree;
        std::string_view rest;
    } cases[] = {
        {"5-3", "5", "-3"},
        {"x-1", "x", "-1"},
        {"a = b = c", "Eq(a, b)", "="},
        {"a IS NULL IS NULL", "IsNull(a)", "IS"},
        {"a = b IS NULL", "Eq(a, b)", "IS"},
        {"a IS NULL + 1", "IsNull(a)", "+"},
        {"a = 1 NOT IN (2)", "Eq(a, 1)", "NOT"},
        {"-CASE WHEN a THEN 1 END", "Neg(CASE)", "WHEN"},
        {"a.b.c.d", "[a.b].c", "."},
        {"f(x) y", "f(x)", "y"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.sql);
        const auto [tree, rest] = expr_and_rest(c.sql);
        EXPECT_EQ(tree, c.tree);
        EXPECT_EQ(rest, c.rest);
    }
}

TEST(ExprParser, ReadsPrimaries) {
    // Built-in function names print in upper case however they were typed, while a quoted name
    // keeps its spelling. DEFAULT becomes a call without arguments, so it needs no node kind of
    // its own. EXISTS asks only for parentheses at this stage: EXISTS (1) parses.
    expect_expr_trees({
        {"NULL", "NULL"},
        {"42", "42"},
        {"1.5", "f1.5"},
        {"'it''s'", "'it's'"},
        {"true", "true"},
        {"FALSE", "false"},
        {"True", "true"},
        {"\"true\"", "true"},
        {"DEFAULT", "__KORVEL_DEFAULT__()"},
        {"COUNT(*)", "COUNT(*)"},
        {"count(*)", "COUNT(*)"},
        {"COUNT(DISTINCT a)", "COUNT(DISTINCT a)"},
        {"COUNT()", "COUNT()"},
        {"sum(x) + Max(y)", "Add(SUM(x), MAX(y))"},
        {"f(*, x)", "f(*, x)"},
        {"year(d)", "YEAR(d)"},
        {"\"MyFunc\"(1)", "MyFunc(1)"},
        {"cast", "cast"},
        {"a.b", "[a].b"},
        {"a.b.c", "[a.b].c"},
        {"\"T\".\"Col\"", "[T].Col"},
        {"(1)", "1"},
        {"((a))", "a"},
        {"(SELECT 1)", "Subquery(Select(1))"},
        {"((SELECT 1))", "Subquery(Select(1))"},
        {"(SELECT 1) + 1", "Add(Subquery(Select(1)), 1)"},
        {"(SELECT 1 UNION SELECT 2)", "Subquery(Union(Select(1), Select(2)))"},
        {"EXISTS (SELECT 1)", "Exists(Subquery(Select(1)))"},
        {"EXISTS (1)", "Exists(1)"},
        {"NOT EXISTS (SELECT a FROM t WHERE b)", "Not(Exists(Subquery(Select(a; FROM t; WHERE b))))"},
    });
}

TEST(ExprParser, NumbersPlaceholdersAcrossTheText) {
    // A written $n counts from one, a printed slot from zero, so $3 is ?2. The question mark after
    // it continues with ?3 and does not go back to the unused ?1.
    EXPECT_EQ(show(expr_of("? + $3 + ?")), "Add(Add(?0, ?2), ?3)");
    EXPECT_EQ(show(expr_of("$2 = ?")), "Eq(?1, ?2)");
    EXPECT_EQ(show(expr_of("? = ?")), "Eq(?0, ?1)");
    // One counter for all statements of a text.
    const auto stmts = parse_sql("SELECT ?; SELECT ?, $1");
    EXPECT_EQ(show(stmts[0]), "Select(?0)");
    // The question mark continues from the first statement and takes ?1, while $1 names slot ?0
    // again.
    EXPECT_EQ(show(stmts[1]), "Select(?1, ?0)");
}

TEST(ExprParser, ReadsCase) {
    // WHEN clauses may be missing altogether, as in case a end. Where a value is due, end is read
    // as a column name, so THEN end END closes only at the second one.
    expect_expr_trees({
        {"CASE WHEN a THEN 1 ELSE 2 END", "Case(WHEN a THEN 1; ELSE 2)"},
        {"CASE a WHEN 1 THEN 2 END", "Case(a; WHEN 1 THEN 2)"},
        {"case a end", "Case(a)"},
        {"CASE WHEN a THEN end END", "Case(WHEN a THEN end)"},
        {"CASE WHEN a > 1 THEN 'x' WHEN a < 0 THEN 'y' END", "Case(WHEN Gt(a, 1) THEN 'x'; WHEN Lt(a, 0) THEN 'y')"},
    });
}

TEST(ExprParser, ReadsCast) {
    // The target type is carried as a typed NULL argument, followed by the scale. The precision 10
    // and the length 20 do not show in the tree, and a type without a scale gives 0.
    expect_expr_trees({
        {"CAST(x AS DECIMAL(10, 2))", "cast(x, NULL DECIMAL, 2)"},
        {"CAST(x AS varchar(20))", "cast(x, NULL VARCHAR, 0)"},
        {"CAST(x AS int)", "cast(x, NULL INT32, 0)"},
        {"CAST(x AS DECIMAL(10, -2))", "cast(x, NULL DECIMAL, -2)"},
        {"CAST(x AS \"BOOL\")", "cast(x, NULL BOOL, 0)"},
        {"cast(a + 1 AS TIMESTAMP)", "cast(Add(a, 1), NULL TIMESTAMP, 0)"},
    });
}

TEST(ExprParser, RefusesMalformedExpressions) {
    // The message names the token at which parsing stopped, so a case also pins how far the parser
    // got: x BETWEEN 1 OR 2 fails at OR, where the AND of the bounds is due. Spacing counts here
    // too: a type parameter of -2 is accepted, but - 2 is refused at the minus.
    struct Fault {
        std::string_view sql;
        std::string_view message;
    } cases[] = {
        {"x IN (1, 2,)", "unexpected token in expression: )"},
        {"f(1,)", "unexpected token in expression: )"},
        {"a +", "unexpected token in expression: EOF"},
        {"(a + )", "unexpected token in expression: )"},
        {"- - 1", "unexpected token in expression: -"},
        {"- NOT a", "unexpected token in expression: NOT"},
        {"CURRENT_TIMESTAMP", "unexpected token in expression: CURRENT_TIMESTAMP"},
        {"LEFT(a)", "unexpected token in expression: LEFT"},
        {"x IS NOT 5", "expected 'NULL', got '5'"},
        {"x IS 5", "expected 'NULL', got '5'"},
        {"x NOT = 1", "expected BETWEEN, IN, or LIKE after NOT, got ="},
        {"x BETWEEN 1 OR 2", "expected 'AND', got 'OR'"},
        {"x IN 1", "expected '(', got '1'"},
        {"x IN (1 2)", "expected ')', got '2'"},
        {"x IN (SELECT 1", "expected ')', got 'EOF'"},
        {"count", "expected '(', got 'EOF'"},
        {"COUNT(a", "expected ')', got 'EOF'"},
        {"EXISTS SELECT", "expected '(', got 'SELECT'"},
        {"(1, 2)", "expected ')', got ','"},
        {"t.*", "expected identifier, got '*'"},
        {"a.", "expected identifier, got 'EOF'"},
        {"CASE WHEN a 1 END", "expected 'THEN' in CASE, got 1"},
        {"CASE WHEN a THEN 1", "expected 'END' in CASE, got EOF"},
        {"CASE a WHEN 1 THEN 'x' ELSE 'y' 'z'", "expected 'END' in CASE, got 'z'"},
        {"CAST(x INT)", "expected AS in CAST, got INT32"},
        {"CAST(x AS 5)", "expected identifier, got '5'"},
        {"CAST(x AS INT(5))", "type parameters are only allowed for VARCHAR or DECIMAL in CAST, got INT32(5)"},
        {"CAST(x AS INT(5, 2))", "type parameters are only allowed for VARCHAR or DECIMAL in CAST, got INT32(5)"},
        {"CAST(x AS DECIMAL(10, - 2))", "expected integer in CAST type parameters, got -"},
        {"CAST(x AS DECIMAL('a'))", "expected integer in CAST type parameters, got 'a'"},
        {"CAST(x AS \"int\")", "unknown data type: 'int'"},
        {"CAST(x AS CHAR)", "unknown data type: 'CHAR'"},
        {"CAST(x AS INT", "expected ')', got 'EOF'"},
        {"CAST(x AS VARCHAR(5)", "expected ')', got 'EOF'"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.sql);
        EXPECT_EQ(sql_error([&] {
                      // The text is tokenized inside the callable, so an error from the lexer
                      // would reach sql_error as well as one from the parser.
                      Parser p(lexer::tokenize(c.sql));
                      expr::parse_expr(p);
                  }),
                  c.message);
    }
}

TEST(ExprTree, CopiesDeeplyAndCompares) {
    // Nests a list, a subquery and a window call inside one CASE, so that a copy has to follow
    // several kinds of child.
    Expr a = expr_of("CASE WHEN x IN (1, (SELECT y FROM t)) THEN f(z) OVER (PARTITION BY q) END");
    Expr b = a;
    EXPECT_EQ(a, b);
    EXPECT_EQ(show(a), show(b));
    // The copy owns its own children.
    auto& when = a.as_if<Expr::Case>()->when_clauses[0].first;
    // Changes a value three levels down in a only. Were the IN list shared, b would change with it
    // and the two would still compare equal. The cast result is used without a null check, so the
    // first WHEN has to be an IN.
    when.as_if<Expr::In>()->values[0] = expr_of("2");
    EXPECT_NE(a, b);
    EXPECT_EQ(show(b), "Case(WHEN In(x, [1, Subquery(Select(y; FROM t))]) THEN Window(Aggregate f(z); PARTITION q))");
    Expr c = std::move(b);
    // Assigns to b after its content was moved away, so a moved-from expression must still accept
    // a new value.
    b = c;
    EXPECT_EQ(b, c);
}

}  // namespace
}  // namespace korvel::sql::parser
