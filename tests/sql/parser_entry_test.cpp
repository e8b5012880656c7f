/*
 * Pins down how parse_sql cuts a text into statements, picks the statement kind from the opening
 * token and words its errors, and how the Parser cursor moves, looks ahead and refuses input.
 * Several tests walk a table of cases and trace the current one, so a failure names its input.
 * Error cases go through sql_error or parse_error, which turn a thrown error into its message; the
 * expected texts are exact, so a change of wording breaks them. The cursor tests mostly start from
 * a ready token list, and one compares that list with a parser reading the text directly.
 */
#include <gtest/gtest.h>

#include "parser_test_util.h"
#include "planner_test_util.h"
#include "sql/parser/lexer.h"

namespace korvel::sql::parser {
namespace {

using testing::parse_error;
using testing::sql_error;

// Tokenizes the whole text before the Parser exists, unlike Parser(sql), which cuts tokens while
// it reads.
Parser cursor(std::string_view sql) {
    return Parser(lexer::tokenize(sql));
}

// A semicolon after a statement is optional and may be repeated: SELECT 1;;; counts as one
// statement and SELECT 1 SELECT 2 as two. Blanks and comments alone give an empty list, not an
// error. A leading semicolon is a fault, though, as ReportsTheFirstFault checks.
TEST(ParseSql, SplitsTheTextIntoStatements) {
    struct Case {
        std::string_view sql;
        std::size_t statements;
    } cases[] = {
        {"", 0},
        {std::string_view(), 0},  // no buffer at all, as an empty payload gives
        {"   \n\t", 0},
        {"-- c", 0},
        {"/* a */ -- b", 0},
        {"SELECT 1", 1},
        {"SELECT 1;", 1},
        {"SELECT 1;;;", 1},
        {"SELECT 1 SELECT 2", 2},
        {"SELECT 1; SELECT 2;", 2},
        {"PAUSE RESUME PAUSE", 3},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.sql);
        EXPECT_EQ(parse_sql(c.sql).size(), c.statements);
    }
}

// The index numbers are written out, so inserting or reordering statement kinds means updating
// them here. A parenthesised SELECT followed by UNION counts as a union (22), while a WITH in
// front still yields a plain select (21).
TEST(ParseSql, DispatchesOnTheFirstToken) {
    EXPECT_EQ(parse_sql("SELECT 1")[0].kind_index(), 21u);
    EXPECT_EQ(parse_sql("(SELECT 1) UNION SELECT 2")[0].kind_index(), 22u);
    EXPECT_EQ(parse_sql("WITH a AS (SELECT 1) SELECT * FROM a")[0].kind_index(), 21u);

    const auto use = parse_sql("USE sales");
    // ASSERT ends the test on a wrong kind, before the next line dereferences the pointer from
    // as_if.
    ASSERT_TRUE(use[0].is<Statement::UseDatabase>());
    EXPECT_EQ(use[0].as_if<Statement::UseDatabase>()->name, "sales");
    // Quotes turn a reserved word into a usable name; the bare form, USE table, is refused in the
    // next test.
    EXPECT_EQ(parse_sql("USE \"table\"")[0].as_if<Statement::UseDatabase>()->name, "table");
    EXPECT_EQ(parse_sql("USE x")[0].kind_index(), 38u);
    EXPECT_EQ(parse_sql("PAUSE")[0].kind_index(), 46u);
    EXPECT_EQ(parse_sql("RESUME")[0].kind_index(), 47u);
}

// In SELECT 1 SELECT the second SELECT opens a statement of its own and then runs out of input,
// hence EOF in the message. The star in a select list takes no alias, so the AS after it is left
// over and gets reported.
TEST(ParseSql, ReportsTheFirstFault) {
    struct Case {
        std::string_view sql;
        std::string_view message;
    } cases[] = {
        {";SELECT 1", "unexpected token: ;"},
        {"USE table", "expected identifier, got 'TABLE'"},
        {"USE SELECT", "expected identifier, got 'SELECT'"},
        {"USE", "expected identifier, got 'EOF'"},
        {"USE sales.x", "unexpected token: ."},
        {"DESC t", "unexpected token: DESC"},
        {"SET a = 1", "unexpected token: SET"},
        {"LOCK", "unexpected token: LOCK"},
        {"'x'", "unexpected token: 'x'"},
        {"foo", "unexpected token: foo"},
        {"42", "unexpected token: 42"},
        {"SELECT 1 SELECT", "unexpected token in expression: EOF"},
        {"SELECT 1; SELECT 'open", "unterminated string literal"},
        // A lexical fault later in the text outranks a parse fault before it.
        {"USE table; SELECT 'open", "unterminated string literal"},
        {"SELECT FROM ! x", "unexpected character '!'"},
        {"SELECT * AS x FROM t", "unexpected token: AS"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.sql);
        // If a text is accepted after all, parse_error returns "<no error>", so the mismatch is
        // readable.
        EXPECT_EQ(parse_error(c.sql), c.message);
    }
}

// A message quotes at most 64 bytes of a literal or a name, then "...": a megabyte literal makes a short
// message, and a cut never splits a UTF-8 character.
TEST(ParseSql, MessagesQuoteAtMostSixtyFourBytesOfAText) {
    // 1 << 20 is 1,048,576 bytes, far beyond the limit; head and name_head hold the 64 bytes a
    // message may keep.
    const std::string mib(std::size_t{1} << 20, '7');
    const std::string head(64, '7');
    const std::string name(std::size_t{1} << 20, 'x');
    const std::string name_head(64, 'x');
    // 63 ASCII bytes, then two-byte characters: the 64-byte cut would fall inside the first of them.
    const std::string accented = std::string(63, 'a') + "\xC3\xA9\xC3\xA9";
    struct Case {
        // Used as the trace label in place of the SQL, which can be a megabyte long.
        std::string_view what;
        // Filled while the table is being built, so the parse or plan has already run when the
        // loop sets its trace.
        std::string error;
        std::string expected;
    };
    // The type name is expected in capitals because the message shows it upper-cased. A text of
    // exactly 64 bytes gets no dots. For the accented text the first two-byte character would end
    // at byte 65, so the cut falls back to 63.
    const Case cases[] = {
        {"an integer literal", parse_error("SELECT " + mib),
         "invalid integer '" + head + "...': number too large to fit in target type"},
        {"a string literal", parse_error("SELECT 1 FROM '" + name + "'"),
         "expected identifier, got ''" + name_head + "...''"},
        {"an identifier", parse_error("SELECT 1 FROM t ORDER " + name), "expected 'BY', got '" + name_head + "...'"},
        {"a quoted word", parse_error("CREATE TABLE t (a INT) DURABILITY = \"" + name + "\""),
         "expected DURABILITY = STRICT or RELAXED, got '" + name_head + "...'"},
        {"a type name", parse_error("CREATE TABLE t (a " + name + ")"),
         "unknown data type: '" + std::string(64, 'X') + "...'"},
        {"exactly 64 bytes", parse_error("SELECT 1 FROM '" + name_head + "'"),
         "expected identifier, got ''" + name_head + "''"},
        {"a character at the cut", parse_error("SELECT 1 FROM '" + accented + "'"),
         "expected identifier, got ''" + std::string(63, 'a') + "...''"},
        {"a function name in planning", planner::testing::plan_error("SELECT " + name + "(1)"),
         "unknown function '" + name_head + "...'"},
        {"a column name in planning", planner::testing::plan_error("SELECT \"" + name + "\" FROM t"),
         "column '" + name_head + "...' not found"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(c.error, c.expected);
    }
}

// At the end, advance keeps returning EndOfInput and peek_next does too, so a caller may look
// ahead without checking how many tokens remain.
TEST(Cursor, ReadsPastTheEndAsEndOfInput) {
    Parser p = cursor("a");
    EXPECT_TRUE(p.peek_next().is(TokenKind::EndOfInput));
    EXPECT_EQ(p.advance().text(), "a");
    EXPECT_TRUE(p.advance().is(TokenKind::EndOfInput));
    EXPECT_TRUE(p.advance().is(TokenKind::EndOfInput));
    EXPECT_TRUE(p.peek().is(TokenKind::EndOfInput));
    EXPECT_TRUE(p.peek_next().is(TokenKind::EndOfInput));
}

// The cursor over the text cuts tokens as it goes; look-ahead and moving must agree with the ready list.
TEST(Cursor, ReadsTheTextAsTheTokenList) {
    // Mixes a doubled quote, a quoted name, two-character operators, a negative number, a comment
    // closed by a newline and both placeholder forms.
    const std::string_view sql = "SELECT a, 'it''s', \"q\" FROM db.t WHERE x >= -12 AND y <> 1.5 -- c\n$2 ?";
    const std::vector<Token> want = lexer::tokenize(sql);
    Parser p(sql);
    for (std::size_t i = 0; i < want.size(); ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(p.peek(), want[i]);
        // The last token has no successor in the list to compare with.
        if (i + 1 < want.size()) {
            EXPECT_EQ(p.peek_next(), want[i + 1]);
        }
        // Alternates take and advance, so both are checked to return the current token and move by
        // one.
        EXPECT_EQ(i % 2 ? p.take() : p.advance(), want[i]);
    }
    EXPECT_TRUE(p.peek().is(TokenKind::EndOfInput));

    // Look-ahead reaches one token and no further: at a, peek_next sees b without touching the
    // open string. Once a is taken, the next token is the open string, and the lexical error is
    // thrown then.
    Parser bad("a b 'open");
    EXPECT_EQ(bad.peek_next().text(), "b");
    EXPECT_EQ(bad.take_text(), "a");
    EXPECT_EQ(sql_error([&] { bad.peek_next(); }), "unterminated string literal");
}

// A failed expect leaves the cursor where it was: x is still there to be read after two refusals.
TEST(Cursor, ExpectsTokensIdentifiersAndIntegers) {
    Parser p = cursor("x");
    EXPECT_EQ(sql_error([&] { p.expect(TokenKind::From); }), "expected 'FROM', got 'x'");
    // Both tokens are identifiers, so the text is compared as well as the kind.
    EXPECT_EQ(sql_error([&] { p.expect(Token::identifier("y")); }), "expected 'y', got 'x'");
    EXPECT_EQ(p.expect(Token::identifier("x")).text(), "x");
    EXPECT_EQ(sql_error([&] { p.expect_identifier(); }), "expected identifier, got 'EOF'");

    Parser s = cursor("'it''s' SELECT");
    // The doubled quotes are the message's own pair around the literal's pair; the escaped quote
    // inside is shown single.
    EXPECT_EQ(sql_error([&] { s.expect_identifier(); }), "expected identifier, got ''it's''");
    EXPECT_EQ(sql_error([&] { s.expect_integer(); }), "expected integer, got ''it's''");
    s.skip();
    EXPECT_EQ(sql_error([&] { s.expect_identifier(); }), "expected identifier, got 'SELECT'");
}

// 4294967297 is 2^32 + 1 and 4294967306 is 2^32 + 10; cut to 32 bits they would pass as 1 and 10,
// so the range must be checked before narrowing.
TEST(Cursor, ReadsIntegersOnlyWithinThirtyTwoBits) {
    struct Case {
        std::string_view sql;
        std::int64_t value;
        // Empty means the read must succeed with value; otherwise value is not looked at.
        std::string_view message;
    } cases[] = {
        {"0", 0, ""},
        {"2147483647", 2147483647, ""},
        {"-2147483648", -2147483648LL, ""},
        {"4294967297", 0, "invalid integer '4294967297': number too large to fit in target type"},
        {"4294967306", 0, "invalid integer '4294967306': number too large to fit in target type"},
        {"2147483648", 0, "invalid integer '2147483648': number too large to fit in target type"},
        {"-2147483649", 0, "invalid integer '-2147483649': number too small to fit in target type"},
        {"1.5", 0, "expected integer, got '1.5'"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.sql);
        Parser p = cursor(c.sql);
        if (c.message.empty()) {
            EXPECT_EQ(p.expect_integer(), c.value);
            EXPECT_TRUE(p.at(TokenKind::EndOfInput));
        } else {
            EXPECT_EQ(sql_error([&] { p.expect_integer(); }), c.message);
            EXPECT_FALSE(p.at(TokenKind::EndOfInput));  // a failed read does not move
        }
    }
}

// A name has at most two parts. In a.b.c the first two are taken and the cursor stays on the
// second period, leaving the caller to accept or refuse the rest.
TEST(Cursor, ReadsQualifiedNames) {
    Parser a = cursor("db.t");
    EXPECT_EQ(a.parse_object_name(), (ObjectName{"db", "t"}));
    Parser b = cursor("t");
    EXPECT_EQ(b.parse_object_name(), (ObjectName{std::nullopt, "t"}));
    Parser c = cursor("a.b.c");
    EXPECT_EQ(c.parse_object_name(), (ObjectName{"a", "b"}));
    EXPECT_TRUE(c.at(TokenKind::Period));
    Parser d = cursor("db.");
    EXPECT_EQ(sql_error([&] { d.parse_object_name(); }), "expected identifier, got 'EOF'");
    Parser e = cursor("db.select");
    EXPECT_EQ(sql_error([&] { e.parse_object_name(); }), "expected identifier, got 'SELECT'");
}

}  // namespace
}  // namespace korvel::sql::parser
