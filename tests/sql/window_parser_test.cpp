/*
 * Parses single expressions with an OVER clause and compares either the printed tree or the error
 * message. The first table shows what the parser fills in or drops when a window is well formed,
 * the second where it stops and with which words when it is not. Both check parsing alone, and no
 * window is ever evaluated.
 */
#include <gtest/gtest.h>

#include "parser_test_util.h"
#include "sql/parser/lexer.h"

namespace korvel::sql::parser {
namespace {

using testing::expr_of;
using testing::show;
using testing::sql_error;

TEST(WindowParser, ReadsSpecificationsAndFunctions) {
    // LAG and LEAD without an offset get 1, so LAG(v) prints as Lag(v, 1); an argument after the
    // third is dropped, as are the arguments of rank. A frame with a single bound ends at the
    // current row. The parser does not compare the two bounds, so 5 FOLLOWING to 2 PRECEDING is
    // read as written. A function it does not know as a window function becomes an aggregate.
    struct Case {
        std::string_view sql;
        std::string_view tree;
    } cases[] = {
        {"ROW_NUMBER() OVER ()", "Window(RowNumber)"},
        {"rank(x) OVER (ORDER BY y)", "Window(Rank; ORDER y)"},
        {"DENSE_RANK() OVER (PARTITION BY a, b ORDER BY c DESC, d ASC)",
         "Window(DenseRank; PARTITION a, b; ORDER c DESC, d)"},
        {"LAG(v) OVER (ORDER BY t)", "Window(Lag(v, 1); ORDER t)"},
        {"LAG(v, 0) OVER (ORDER BY t)", "Window(Lag(v, 0); ORDER t)"},
        {"LAG(v, 2, 0) OVER (ORDER BY t)", "Window(Lag(v, 2, 0); ORDER t)"},
        {"lead(v, 3, 'x', 99) OVER ()", "Window(Lead(v, 3, 'x'))"},
        {"\"lag\"(v) OVER ()", "Window(Lag(v, 1))"},
        {"SUM(x) OVER (PARTITION BY a)", "Window(Aggregate SUM(x); PARTITION a)"},
        {"my_agg(DISTINCT x) OVER ()", "Window(Aggregate my_agg(DISTINCT x))"},
        {"rank(DISTINCT x) OVER ()", "Window(Rank)"},
        {"COUNT(*) OVER (ROWS 3 PRECEDING)", "Window(Aggregate COUNT(*); Rows Preceding 3 .. CurrentRow)"},
        {"f() OVER (RANGE BETWEEN UNBOUNDED PRECEDING AND CURRENT ROW)",
         "Window(Aggregate f(); Range UnboundedPreceding .. CurrentRow)"},
        {"f() OVER (ROWS BETWEEN 1 PRECEDING AND 1 FOLLOWING)", "Window(Aggregate f(); Rows Preceding 1 .. Following 1)"},
        {"f() OVER (ROWS CURRENT ROWS)", "Window(Aggregate f(); Rows CurrentRow .. CurrentRow)"},
        {"f() over (rows between current row and unbounded following)",
         "Window(Aggregate f(); Rows CurrentRow .. UnboundedFollowing)"},
        {"f() OVER (ROWS BETWEEN 5 FOLLOWING AND 2 PRECEDING)", "Window(Aggregate f(); Rows Following 5 .. Preceding 2)"},
        {"f() OVER (ROWS UNBOUNDED \"following\")", "Window(Aggregate f(); Rows UnboundedFollowing .. CurrentRow)"},
        {"f() OVER (ORDER BY a) + 1", "Add(Window(Aggregate f(); ORDER a), 1)"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.sql);
        EXPECT_EQ(show(expr_of(c.sql)), c.tree);
    }
}

TEST(WindowParser, RefusesMalformedWindows) {
    // A minus sign directly before the digits belongs to the number, so LAG(v, -1) is an integer
    // that is refused as negative. With a space, as in - 1, it is an expression and fails as no
    // integer literal. Frame offsets have their own message, which repeats the number.
    struct Case {
        std::string_view sql;
        std::string_view message;
    } cases[] = {
        {"f() OVER w", "expected '(', got 'w'"},
        {"f() OVER (ORDER BY a PARTITION BY b)", "expected ')', got 'PARTITION'"},
        {"f() OVER (PARTITION a)", "expected 'BY', got 'a'"},
        {"f() OVER (ORDER a)", "expected 'BY', got 'a'"},
        {"f() OVER (ROWS PRECEDING)", "unexpected frame bound: PRECEDING"},
        {"f() OVER (ROWS \"preceding\")", "unexpected frame bound: preceding"},
        {"f() OVER (ROWS UNBOUNDED)", "expected PRECEDING or FOLLOWING after UNBOUNDED"},
        {"f() OVER (ROWS 5)", "expected PRECEDING or FOLLOWING after integer"},
        {"f() OVER (ROWS CURRENT)", "expected 'ROW', got ')'"},
        {"f() OVER (ROWS BETWEEN 1 PRECEDING 1 FOLLOWING)", "expected 'AND', got '1'"},
        {"f() OVER (ROWS 1 PRECEDING", "expected ')', got 'EOF'"},
        {"f() OVER (ROWS -1 PRECEDING)", "window frame offset must not be negative: -1"},
        {"f() OVER (ROWS BETWEEN 1 PRECEDING AND -3 FOLLOWING)", "window frame offset must not be negative: -3"},
        {"lead() OVER ()", "LEAD requires a value argument"},
        {"LAG() OVER ()", "LAG requires a value argument"},
        {"LAG(v, NULL) OVER ()", "LAG offset must be an integer literal"},
        {"LAG(v, - 1) OVER ()", "LAG offset must be an integer literal"},
        {"LEAD(v, 1.0) OVER ()", "LEAD offset must be an integer literal"},
        {"LEAD(v, x) OVER ()", "LEAD offset must be an integer literal"},
        {"LAG(v, -1) OVER ()", "LAG offset must not be negative"},
        {"LEAD(v, -5) OVER ()", "LEAD offset must not be negative"},
        // The window clause is read before the arguments are tested.
        {"LAG() OVER (ROWS 5)", "expected PRECEDING or FOLLOWING after integer"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.sql);
        // Tokenizing happens inside the lambda too, so an error from the lexer would be compared
        // like one from the parser. The parsed expression is dropped, since only the message
        // matters.
        EXPECT_EQ(sql_error([&] {
                      Parser p(lexer::tokenize(c.sql));
                      expr::parse_expr(p);
                  }),
                  c.message);
    }
}

}  // namespace
}  // namespace korvel::sql::parser
