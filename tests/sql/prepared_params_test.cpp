// Parameter markers of a prepared statement: where they are counted and bound. A position the count sees
// but the bind skips would leave a marker for the planner to trip on; one the bind sees but the count
// skips would let a client send too few values unnoticed.

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "base/error.h"
#include "parser_test_util.h"
#include "sql/planner/params.h"
#include "sql/parser/expr.h"
#include "sql/parser/parser.h"
#include "sql/parser/statement.h"
#include "types/scalar_value.h"

namespace korvel::sql::planner {
namespace {

using parser::Expr;
using parser::Statement;
using parser::testing::show;
using parser::testing::sql_error;
using parser::testing::statement_of;
using types::ScalarValue;

// The values 1, 2, ..., n as INT64, the type the parser gives a small integer literal.
std::vector<ScalarValue> values_one_to(std::uint64_t n) {
    std::vector<ScalarValue> out;
    // The value at index i is i + 1, so a bound statement shows which marker each number came
    // from. With n = 0 the list is empty.
    for (std::uint64_t i = 1; i <= n; ++i) out.push_back(ScalarValue::int64(static_cast<std::int64_t>(i)));
    return out;
}

// Each case is counted, bound in place and compared with the statement parsed from the expected
// text. Distinct values expose a wrong order as well as a missed position: swapping the two
// markers of the first case would give a = 2 AND b = 1.
TEST(PreparedParams, EveryWalkedPositionIsCountedAndBound) {
    struct Case {
        const char* sql;
        std::uint64_t count;
        const char* bound;  // the text with marker n written as the value n + 1
    };
    // Question marks are numbered from 0 in the order they stand in the text, across subqueries
    // and set operands, so VALUES (?, ?), (?, ?) binds to (1, 2), (3, 4). The form $n names its
    // value itself: $2 takes the second value wherever it stands. The count is of occurrences, so
    // $1 written twice counts 2, and the second of the two values passed goes unused.
    const Case cases[] = {
        {"SELECT * FROM t WHERE a = ? AND b = ?", 2, "SELECT * FROM t WHERE a = 1 AND b = 2"},
        {"INSERT INTO t VALUES (?, ?), (?, ?)", 4, "INSERT INTO t VALUES (1, 2), (3, 4)"},
        {"REPLACE INTO t (a, b) VALUES (?, ? + 1)", 2, "REPLACE INTO t (a, b) VALUES (1, 2 + 1)"},
        {"SELECT a + ?, ? AS k FROM t WHERE a > ? GROUP BY a, ? HAVING count(*) > ?", 5,
         "SELECT a + 1, 2 AS k FROM t WHERE a > 3 GROUP BY a, 4 HAVING count(*) > 5"},
        {"SELECT a FROM t ORDER BY a + ? LIMIT ? OFFSET ?", 3,
         "SELECT a FROM t ORDER BY a + 1 LIMIT 2 OFFSET 3"},
        // A marker used twice is two occurrences, bound from one value.
        {"SELECT * FROM t WHERE a = $1 OR b = $1", 2, "SELECT * FROM t WHERE a = 1 OR b = 1"},
        {"SELECT * FROM t WHERE a = $2 OR b = $1", 2, "SELECT * FROM t WHERE a = 2 OR b = 1"},
        // FROM: a derived table, an ON condition, a joined derived table.
        {"SELECT * FROM (SELECT a FROM t WHERE a > ?) d", 1, "SELECT * FROM (SELECT a FROM t WHERE a > 1) d"},
        {"SELECT * FROM t JOIN u ON t.a = u.a AND u.b = ?", 1,
         "SELECT * FROM t JOIN u ON t.a = u.a AND u.b = 1"},
        {"SELECT * FROM (SELECT ? AS a) l JOIN u ON l.a = ? LEFT JOIN (SELECT ? AS b) r ON r.b = ?", 4,
         "SELECT * FROM (SELECT 1 AS a) l JOIN u ON l.a = 2 LEFT JOIN (SELECT 3 AS b) r ON r.b = 4"},
        // Expression children.
        {"SELECT a FROM t WHERE a IN (?, ?) AND b NOT IN (?)", 3,
         "SELECT a FROM t WHERE a IN (1, 2) AND b NOT IN (3)"},
        {"SELECT CASE ? WHEN ? THEN ? ELSE ? END FROM t", 4, "SELECT CASE 1 WHEN 2 THEN 3 ELSE 4 END FROM t"},
        {"SELECT CASE WHEN a > ? THEN ? END FROM t", 2, "SELECT CASE WHEN a > 1 THEN 2 END FROM t"},
        {"SELECT a FROM t WHERE a BETWEEN ? AND ? AND b LIKE ? AND NOT (c = ?)", 4,
         "SELECT a FROM t WHERE a BETWEEN 1 AND 2 AND b LIKE 3 AND NOT (c = 4)"},
        {"SELECT a FROM t WHERE ? IS NULL OR ? IS NOT NULL", 2,
         "SELECT a FROM t WHERE 1 IS NULL OR 2 IS NOT NULL"},
        {"SELECT -(a + ?), coalesce(a, ?) FROM t", 2, "SELECT -(a + 1), coalesce(a, 2) FROM t"},
        {"SELECT sum(a + ?) OVER (PARTITION BY b + ? ORDER BY c + ?) FROM t", 3,
         "SELECT sum(a + 1) OVER (PARTITION BY b + 2 ORDER BY c + 3) FROM t"},
        {"SELECT lag(a + ?, 1, ?) OVER (ORDER BY c) FROM t", 2,
         "SELECT lag(a + 1, 1, 2) OVER (ORDER BY c) FROM t"},
        // Subqueries: scalar, EXISTS, IN.
        {"SELECT (SELECT max(b) FROM u WHERE b < ?) FROM t", 1,
         "SELECT (SELECT max(b) FROM u WHERE b < 1) FROM t"},
        {"SELECT a FROM t WHERE NOT EXISTS (SELECT 1 FROM u WHERE u.b = ?)", 1,
         "SELECT a FROM t WHERE NOT EXISTS (SELECT 1 FROM u WHERE u.b = 1)"},
        {"SELECT a FROM t WHERE a IN (SELECT b FROM u WHERE c = ?) AND d = ?", 2,
         "SELECT a FROM t WHERE a IN (SELECT b FROM u WHERE c = 1) AND d = 2"},
        // Set operations: both operands, then ORDER BY, LIMIT and OFFSET.
        {"SELECT a FROM t WHERE a = ? UNION ALL SELECT b FROM u WHERE b = ? ORDER BY a LIMIT ? OFFSET ?", 4,
         "SELECT a FROM t WHERE a = 1 UNION ALL SELECT b FROM u WHERE b = 2 ORDER BY a LIMIT 3 OFFSET 4"},
        {"SELECT a FROM t EXCEPT SELECT b FROM (SELECT ? AS b) d", 1,
         "SELECT a FROM t EXCEPT SELECT b FROM (SELECT 1 AS b) d"},
        // DML and EXPLAIN.
        {"UPDATE t SET a = ?, b = b + ? WHERE c = ?", 3, "UPDATE t SET a = 1, b = b + 2 WHERE c = 3"},
        {"DELETE FROM t WHERE a = ? OR b IN (SELECT c FROM u WHERE d = ?)", 2,
         "DELETE FROM t WHERE a = 1 OR b IN (SELECT c FROM u WHERE d = 2)"},
        {"EXPLAIN SELECT * FROM t WHERE a = ?", 1, "EXPLAIN SELECT * FROM t WHERE a = 1"},
        {"INSERT INTO t (a, b) SELECT c, ? FROM u WHERE d = ?", 2,
         "INSERT INTO t (a, b) SELECT c, 1 FROM u WHERE d = 2"},
        {"REPLACE INTO t SELECT ? UNION SELECT ?", 2, "REPLACE INTO t SELECT 1 UNION SELECT 2"},
        // Nothing to bind.
        {"SELECT a FROM t WHERE a IN (1, 2) ORDER BY a LIMIT 3", 0,
         "SELECT a FROM t WHERE a IN (1, 2) ORDER BY a LIMIT 3"},
        {"CREATE TABLE t (a INT64)", 0, "CREATE TABLE t (a INT64)"},
        {"SHOW TABLES", 0, "SHOW TABLES"},
        {"BEGIN", 0, "BEGIN"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.sql);
        // Parsed anew for each case, because binding rewrites the statement.
        Statement s = statement_of(c.sql);
        EXPECT_EQ(count_placeholders(s), c.count);
        EXPECT_EQ(contains_placeholder(s), c.count > 0);

        // A failed assertion here leaves the whole test, not just this case, since the comparisons
        // below mean nothing on a statement whose bind broke off.
        ASSERT_NO_THROW(bind_statement_params(s, values_one_to(c.count)));
        // Comparing the rendered text first gives a readable difference; the tree comparison after
        // it also covers what the rendering might not show.
        EXPECT_EQ(show(s), show(statement_of(c.bound)));
        EXPECT_EQ(s, statement_of(c.bound));
        // Binding must replace markers, not merely fill them in, so both queries have to come back
        // empty afterwards.
        EXPECT_FALSE(contains_placeholder(s));
        EXPECT_EQ(count_placeholders(s), 0u);
    }
}

// The bound value becomes an ordinary literal node, so the result equals the statement parsed from
// the same text with 5 and 'x' written out.
TEST(PreparedParams, BindsAnyValueTypeAsALiteralCopy) {
    Statement s = statement_of("SELECT * FROM t WHERE a = ? AND b = ?");
    const std::vector<ScalarValue> values = {ScalarValue::int64(5), ScalarValue::varchar("x")};
    bind_statement_params(s, values);
    EXPECT_EQ(s, statement_of("SELECT * FROM t WHERE a = 5 AND b = 'x'"));

    // A value no SQL literal spells, such as a NULL of a chosen type, goes in as it is.
    Statement n = statement_of("SELECT ? FROM t");
    bind_statement_params(n, std::vector<ScalarValue>{ScalarValue::null(types::DataType::Date)});
    // With no text to parse for an expected statement, the literal is dug out of the first select
    // item and its value compared directly. The pointers are asserted before use, as a cast to the
    // wrong node kind gives null.
    const auto* item =
        std::get_if<parser::SelectItem::ExprItem>(&n.as_if<Statement::Select>()->select_list[0].node);
    ASSERT_NE(item, nullptr);
    const auto* literal = item->expr.as_if<Expr::Literal>();
    ASSERT_NE(literal, nullptr);
    EXPECT_EQ(literal->value, ScalarValue::null(types::DataType::Date));
}

// Fewer values than a marker's index needs is an error of the bind itself. The expected messages
// count from 0, while $n counts from 1.
TEST(PreparedParams, AMarkerWithoutAValueFailsTheBind) {
    struct Case {
        const char* sql;
        std::uint64_t values;
        const char* error;
    };
    // $3 needs index 2, so two values are not enough even though the statement holds a single
    // marker. In the first case marker 0 finds its value and marker 1 is the one reported.
    const Case cases[] = {
        {"SELECT * FROM t WHERE a = ? AND b = ?", 1,
         "parameter index 1 out of bounds (only 1 parameters provided)"},
        {"SELECT ? FROM t", 0, "parameter index 0 out of bounds (only 0 parameters provided)"},
        {"SELECT * FROM t WHERE a = $3", 2, "parameter index 2 out of bounds (only 2 parameters provided)"},
        {"DELETE FROM t WHERE a IN (SELECT b FROM u WHERE c = ?)", 0,
         "parameter index 0 out of bounds (only 0 parameters provided)"},
        // Values beyond the markers are ignored.
        {"SELECT ? FROM t", 3, "<no error>"},
        {"SELECT 1", 2, "<no error>"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.sql);
        Statement s = statement_of(c.sql);
        // The expected text here has no "SQL error: " prefix; the block after the loop checks the
        // full display form.
        EXPECT_EQ(sql_error([&] { bind_statement_params(s, values_one_to(c.values)); }), c.error);
    }

    Statement s = statement_of("SELECT ?");
    try {
        bind_statement_params(s, {});
        // Reached only when the bind does not throw; without it a missing error would pass
        // unnoticed, as the catch block would never run.
        ADD_FAILURE() << "no error";
    } catch (const DbError& e) {
        EXPECT_EQ(e.display(), "SQL error: parameter index 0 out of bounds (only 0 parameters provided)");
    }
}

// The parts of a statement can be counted and bound on their own. Marker 0 sits in the derived
// table, marker 1 in the ON condition and marker 2 in the WHERE clause.
TEST(PreparedParams, TheFromClauseAndExpressionWalksStandAlone) {
    Statement s = statement_of("SELECT * FROM t JOIN (SELECT ? AS b) d ON t.a = d.b + ? WHERE t.c = ?");
    auto& select = *s.as_if<Statement::Select>();
    ASSERT_TRUE(select.from);
    parser::FromClause& from = *select.from;
    auto& join = std::get<parser::JoinExpr>(from.node);
    // The FROM clause covers the derived table and the ON condition, hence 2; the WHERE marker
    // lies outside it. Below, the plain table t on the left gives 0 and the derived table on the
    // right 1.
    EXPECT_EQ(count_placeholders(from), 2u);
    EXPECT_TRUE(contains_placeholder(from));
    EXPECT_EQ(count_placeholders(join.left), 0u);
    EXPECT_FALSE(contains_placeholder(join.left));
    EXPECT_EQ(count_placeholders(join.joins[0].right), 1u);
    EXPECT_EQ(count_placeholders(*select.where_clause), 1u);
    EXPECT_TRUE(contains_placeholder(*select.where_clause));

    // Each part gets the full list, because a marker keeps its number within the whole statement:
    // the lone WHERE marker reads index 2 and becomes 3.
    const std::vector<ScalarValue> values = values_one_to(3);
    bind_table_ref_params(join.joins[0].right, values);
    EXPECT_EQ(count_placeholders(from), 1u);
    // The derived table is walked a second time here. Its marker is already a literal and stays as
    // it is, so only the ON marker is left to take the value 2.
    bind_table_ref_params(from, values);
    EXPECT_FALSE(contains_placeholder(from));
    bind_expr_params(*select.where_clause, values);
    EXPECT_EQ(s, statement_of("SELECT * FROM t JOIN (SELECT 1 AS b) d ON t.a = d.b + 2 WHERE t.c = 3"));

    // Here the marker is the root of the expression, with no parent node to hold the replacement,
    // so the bind has to overwrite the expression it was handed.
    Expr marker = Expr::Placeholder{0};
    EXPECT_EQ(count_placeholders(marker), 1u);
    bind_expr_params(marker, values);
    EXPECT_EQ(marker, Expr(Expr::Literal{ScalarValue::int64(1)}));
}

// Builds by hand a node that carries markers in its left operand, its statement and its conjuncts,
// then joins it by AND to one marker outside. Only the outer one may be counted or bound.
TEST(PreparedParams, APlannedCorrelatedSubqueryIsNotLookedInto) {
    parser::CorrelatedSubquery planned;
    planned.lhs = parser::make_box<Expr>(Expr::Placeholder{0});
    planned.stmt = parser::make_box<Statement>(statement_of("SELECT b FROM u WHERE b = ?"));
    planned.conjuncts.emplace_back(Expr::Placeholder{0});
    // The node is built from a copy, so planned keeps its markers and can serve again for the
    // expected tree below.
    Expr e = parser::make_binary(Expr::Correlated{parser::make_box<parser::CorrelatedSubquery>(planned)},
                                 parser::BinaryOperator::And, Expr::Placeholder{1});
    EXPECT_EQ(count_placeholders(e), 1u);
    EXPECT_TRUE(contains_placeholder(e));
    // Both values are supplied, so a walk that did enter the subquery would turn its markers into
    // 1 and break the comparison instead of failing for lack of a value.
    bind_expr_params(e, values_one_to(2));
    EXPECT_EQ(e, parser::make_binary(Expr::Correlated{parser::make_box<parser::CorrelatedSubquery>(planned)},
                                     parser::BinaryOperator::And, Expr::Literal{ScalarValue::int64(2)}));
}

// A tree deeper than any text can give, as a rewrite might build: the walks end in the nesting error
// instead of overrunning a request thread's stack.
TEST(PreparedParams, ADeepTreeFailsCleanlyOnARequestStack) {
    parser::testing::run_on_stack(parser::testing::kRequestStack, [] {
        Expr deep = Expr::Placeholder{0};
        // Wrapping in a loop keeps the building itself off the stack. The marker lies at the very
        // bottom, so a search that stops at the first marker still has to go down all 200000
        // levels. On a stack of 1 MiB that leaves about 5 bytes a level, far less than a call
        // needs. The tree is also released on this stack when the lambda ends.
        for (int i = 0; i < 200000; ++i) deep = Expr::UnaryNot{parser::make_box<Expr>(std::move(deep))};
        EXPECT_EQ(sql_error([&] { count_placeholders(deep); }), parser::testing::kNesting);
        EXPECT_EQ(sql_error([&] { contains_placeholder(deep); }), parser::testing::kNesting);
        EXPECT_EQ(sql_error([&] { bind_expr_params(deep, values_one_to(1)); }), parser::testing::kNesting);
    });
}

}  // namespace
}  // namespace korvel::sql::planner
