/*
 * Checks how SQL text is cut into tokens, which texts are refused and with what message, and how
 * single tokens display, compare and copy. Most cases sit in tables: the text goes through
 * lexer::tokenize, lex() flattens the tokens into one tagged string, and that string is compared
 * with the expected one, while sql_error() turns a thrown error into its message for the texts
 * that must fail. The parser comes in once, to show that a refused literal fails its whole
 * statement. The token tests work on hand-built tokens as well as lexed ones.
 */
#include "sql/parser/lexer.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "base/error.h"
#include "sql/parser/parser.h"
#include "sql/parser/statement.h"

namespace korvel::sql::parser {
namespace {

// Runs `f` and returns the message of the DbError it throws, after checking that the error is of
// the Sql kind. When nothing is thrown the result is a marker that equals no expected message, so
// a text accepted by mistake shows up as a failed comparison.
template <class F>
std::string sql_error(F&& f) {
    try {
        f();
    } catch (const DbError& e) {
        EXPECT_EQ(e.kind(), ErrorKind::Sql);
        return e.message();
    }
    return "<no error>";
}

// Tokens before EndOfInput, as "SELECT id:x int:-1 float:0.5 str:it's $1 -".
std::string lex(std::string_view sql) {
    const std::vector<Token> tokens = lexer::tokenize(sql);
    EXPECT_FALSE(tokens.empty());
    EXPECT_TRUE(tokens.back().is(TokenKind::EndOfInput));
    std::string out;
    // The last token, just checked to be EndOfInput, is left out, so an empty text gives an empty
    // string.
    for (std::size_t i = 0; i + 1 < tokens.size(); ++i) {
        const Token& t = tokens[i];
        EXPECT_FALSE(t.is(TokenKind::EndOfInput)) << "EndOfInput before the end";
        if (!out.empty()) out += ' ';
        // Names, numbers and strings carry a tag, which keeps a keyword apart from an identifier
        // with the same letters. Strings use text() because display() would put quotes around
        // them.
        switch (t.kind()) {
            case TokenKind::Identifier: out += "id:" + t.text(); break;
            case TokenKind::Integer: out += "int:" + t.display(); break;
            case TokenKind::Float: out += "float:" + t.display(); break;
            case TokenKind::StringLiteral: out += "str:" + t.text(); break;
            default: out += t.display();
        }
    }
    return out;
}

// A minus right before a digit belongs to the number, so `x-1` is a name followed by int:-1, with
// no operator between them. `--` opens a comment even between digits, which leaves `5--3` as
// int:5. There is no exponent form (`1e5` is 1 and the name e5), and a number needs a digit before
// its point.
TEST(Lexer, CutsTextIntoTokens) {
    struct Case {
        std::string_view sql;
        // Built-in type and function names come out as identifiers in canonical upper case
        // (`bigint` gives id:INT64), while quoted names keep their spelling (`"text"` gives
        // id:text). `/` and `%` are identifiers too, unlike `*` and `+`.
        std::string_view tokens;
    } cases[] = {
        {"", ""},
        {" \t\n\v\f\r -- only a comment", ""},
        {"/* c */", ""},
        {"Select SELECT sElEcT selected", "SELECT SELECT SELECT id:selected"},
        {"txn Transaction TRANSACTION auto_increment autoincrement", "TRANSACTION TRANSACTION TRANSACTION AUTOINCREMENT AUTOINCREMENT"},
        {"count sum avg min max", "COUNT SUM AVG MIN MAX"},
        {"ttl unique index Case", "id:ttl id:unique id:index id:Case"},
        {"text date rank \"text\" \"Date\" `rank`", "id:VARCHAR id:DATE id:RANK id:text id:Date id:rank"},
        {"tinyint smallint integer bigint boolean real double decimal64 string bytes datetime",
         "id:INT8 id:INT16 id:INT32 id:INT64 id:BOOL id:FLOAT32 id:FLOAT64 id:DECIMAL id:VARCHAR id:BLOB id:TIMESTAMP"},
        {"year month day dense_rank row_number lead lag interval vector time",
         "id:YEAR id:MONTH id:DAY id:DENSE_RANK id:ROW_NUMBER id:LEAD id:LAG id:INTERVAL id:VECTOR id:TIME"},
        {"x-1", "id:x int:-1"},
        {"x -1", "id:x int:-1"},
        {"x - 1", "id:x - int:1"},
        {"- 5", "- int:5"},
        {"-0.5", "float:-0.5"},
        {"5--3", "int:5"},
        {"5 -- comment\n+ 3", "int:5 + int:3"},
        {"10/2", "int:10 id:/ int:2"},
        {"10 % 3", "int:10 id:% int:3"},
        {"123abc select1", "int:123 id:abc id:select1"},
        {"1e5 .5 +5", "int:1 id:e5 . int:5 + int:5"},
        {"1.2.3 7.", "float:1.2 . int:3 float:7"},
        {"2.0 1.50", "float:2 float:1.5"},
        {"9223372036854775807 -9223372036854775807", "int:9223372036854775807 int:-9223372036854775807"},
        {"'it''s' '' 'a\\nb' 'é ''x'' \n'", "str:it's str: str:a\\nb str:é 'x' \n"},
        {"\"a\"\"b\" `c``d` \"x`y\" \"\" `é`", "id:a\"b id:c`d id:x`y id: id:é"},
        {"a<>b a<=b a=<b a!=b a>=b a>b", "id:a != id:b id:a <= id:b id:a = < id:b id:a != id:b id:a >= id:b id:a > id:b"},
        {"$1 $01 $1a ? $18446744073709551615", "$1 $1 $1 id:a ? $18446744073709551615"},
        {"* , ( ) ; . = +", "* , ( ) ; . = +"},
        {"a/*x*/b /**/c /* * / */d", "id:a id:b id:c id:d"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.sql);
        EXPECT_EQ(lex(c.sql), c.tokens);
        // Near the end of the text words are read byte by byte, elsewhere several bytes at a time.
        EXPECT_EQ(lex(std::string(c.sql) + std::string(24, ' ')), c.tokens);
    }
}

TEST(Lexer, RefusesMalformedText) {
    struct Case {
        std::string_view sql;
        // Compared in full. An unexpected character is named as a whole code point, and a
        // malformed byte appears as U+FFFD, which is EF BF BD in UTF-8. The index in a UTF-8 error
        // counts bytes of the unescaped content: in `'it''s \xC3'` the doubled quote counts once,
        // so four bytes and a space come before the bad byte at index 5.
        std::string_view message;
    } cases[] = {
        {"SELECT 'abc", "unterminated string literal"},
        {"SELECT '", "unterminated string literal"},
        {"SELECT 'a''", "unterminated string literal"},
        {"\"abc", "unterminated quoted identifier"},
        {"`a``", "unterminated quoted identifier"},
        {"/*/", "unterminated block comment"},
        {"SELECT 1 /* open", "unterminated block comment"},
        {"a ! b", "unexpected character '!'"},
        {"a !", "unexpected character '!'"},
        {"$", "unexpected character '$' (numbered placeholders look like $1)"},
        {"$x", "unexpected character '$' (numbered placeholders look like $1)"},
        {"$0", "placeholder index must be >= 1 ($1 is the first parameter)"},
        {"$00", "placeholder index must be >= 1 ($1 is the first parameter)"},
        {"$18446744073709551616", "invalid placeholder: number too large to fit in target type"},
        {"9223372036854775808", "invalid integer '9223372036854775808': number too large to fit in target type"},
        {"-9223372036854775808", "invalid integer '9223372036854775808': number too large to fit in target type"},
        {"SELECT é", "unexpected character 'é'"},
        {"SELECT a€", "unexpected character '€'"},
        {"x \xF0\x9F\x98\x80", "unexpected character '\xF0\x9F\x98\x80'"},
        {"x \xFF", "unexpected character '\xEF\xBF\xBD'"},
        {"x \xC3", "unexpected character '\xEF\xBF\xBD'"},
        {"a # b", "unexpected character '#'"},
        {"a & b", "unexpected character '&'"},
        // Text a literal or a quoted name brings in must be UTF-8, as stored tails and sidecars are.
        {"INSERT INTO t VALUES ('\xff')", "string literal is not valid UTF-8: invalid utf-8 sequence of 1 bytes from index 0"},
        {"SELECT 'it''s \xC3'", "string literal is not valid UTF-8: incomplete utf-8 byte sequence from index 5"},
        {"SELECT 'a\xED\xA0\x80'", "string literal is not valid UTF-8: invalid utf-8 sequence of 1 bytes from index 1"},
        {"SELECT \"\xC0\xAF\"", "quoted identifier is not valid UTF-8: invalid utf-8 sequence of 1 bytes from index 0"},
        {"SELECT `a\xF5`", "quoted identifier is not valid UTF-8: invalid utf-8 sequence of 1 bytes from index 1"},
        // A fault anywhere drops the whole text, complete statements before it included.
        {"SELECT 1; SELECT 2; SELECT @", "unexpected character '@'"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.sql);
        EXPECT_EQ(sql_error([&] { lexer::tokenize(c.sql); }), c.message);
    }
}

// The statement a client sends with raw bytes that are not UTF-8 inside a literal fails whole before it
// could reach storage; the same text with valid UTF-8 parses.
TEST(Lexer, StatementWithANonUtf8LiteralFailsToParse) {
    EXPECT_EQ(sql_error([] { parse_sql("INSERT INTO t VALUES (1, '\xff')"); }),
              "string literal is not valid UTF-8: invalid utf-8 sequence of 1 bytes from index 0");
    // C3 BF is the UTF-8 form of U+00FF, the code point whose number is the lone byte refused
    // above.
    EXPECT_EQ(parse_sql("INSERT INTO t VALUES (1, '\xC3\xBF')").size(), 1u);
}

TEST(Lexer, ReadsFloatsToTheNearestDouble) {
    // The sign is part of the number token, so front() holds the whole value of `-2.5` too.
    auto float_of = [](std::string_view sql) {
        const auto tokens = lexer::tokenize(sql);
        EXPECT_TRUE(tokens.front().is(TokenKind::Float)) << sql;
        return tokens.front().float_number();
    };
    EXPECT_EQ(float_of("0.1"), 0.1);
    EXPECT_EQ(float_of("-2.5"), -2.5);
    // The value is about 1e400, past the largest double of about 1.8e308. A float that large
    // becomes infinity, while an integer that is too large is an error; the `.0` makes this text a
    // float.
    const std::string huge = std::string(400, '9') + ".0";
    EXPECT_EQ(float_of(huge), std::numeric_limits<double>::infinity());
    EXPECT_EQ(float_of("-" + huge), -std::numeric_limits<double>::infinity());
    // The 1 stands in decimal place 401. 1e-401 is far below the smallest positive double, about
    // 4.9e-324, and rounds to zero.
    EXPECT_EQ(float_of("0." + std::string(400, '0') + "1"), 0.0);
    EXPECT_EQ(lexer::tokenize(huge).front().display(), "inf");
}

// Floats display in plain digits without an exponent: 1e21 is a 1 with 21 zeros, and 2.0 loses its
// fraction. The quote inside a string literal is not doubled on display.
TEST(Token, DisplaysItsText) {
    struct Case {
        Token token;
        std::string_view display;
    } cases[] = {
        {Token(TokenKind::Select), "SELECT"},
        {Token(TokenKind::CurrentTimestamp), "CURRENT_TIMESTAMP"},
        {Token::integer(-7), "-7"},
        {Token::float_value(2.0), "2"},
        {Token::float_value(0.1), "0.1"},
        {Token::float_value(1e21), "1000000000000000000000"},
        {Token::float_value(-1.5e-7), "-0.00000015"},
        {Token::string_literal("it's"), "'it's'"},
        {Token::identifier("Mixed Case"), "Mixed Case"},
        {Token::numbered_placeholder(3), "$3"},
        {Token(TokenKind::NotEquals), "!="},
        {Token(TokenKind::LessEquals), "<="},
        {Token(TokenKind::QuestionMark), "?"},
        {Token(TokenKind::EndOfInput), "EOF"},
    };
    for (const auto& c : cases) EXPECT_EQ(c.token.display(), c.display);
    // Every keyword displays its canonical text, and that text lexes back to the keyword.
    for (int k = 0; k < kKeywordCount; ++k) {
        // Keywords take the values from 0 to kKeywordCount - 1, so the index casts straight to a
        // kind.
        const auto kind = static_cast<TokenKind>(k);
        const auto tokens = lexer::tokenize(keyword_text(kind));
        ASSERT_EQ(tokens.size(), 2u) << keyword_text(kind);
        EXPECT_TRUE(tokens[0].is(kind)) << keyword_text(kind);
    }
    // An alias lexes to the kind of its keyword, and the spelling that was typed is not kept.
    EXPECT_EQ(lexer::tokenize("txn").front().display(), "TRANSACTION");
}

// The values are samples along the enumeration: a kind added, removed or moved ahead of one of
// them shifts it and fails here. The size bound fails once a token grows past 40 bytes.
TEST(Token, KeepsTheDeclaredOrderAndSize) {
    EXPECT_EQ(static_cast<int>(TokenKind::Select), 0);
    EXPECT_EQ(static_cast<int>(TokenKind::Union), 89);
    EXPECT_EQ(static_cast<int>(TokenKind::For), 109);
    EXPECT_EQ(static_cast<int>(TokenKind::Identifier), 113);
    EXPECT_EQ(static_cast<int>(TokenKind::MinusSign), 126);
    EXPECT_EQ(static_cast<int>(TokenKind::EndOfInput), 130);
    EXPECT_LE(sizeof(Token), 40u);
}

// Kind and payload must both agree, so integer 5 does not match float 5. Floats follow IEEE
// equality: the two zeros match, and a NaN token does not match even itself.
TEST(Token, ComparesKindAndPayload) {
    const double nan = std::numeric_limits<double>::quiet_NaN();
    EXPECT_TRUE(Token::matches(Token(TokenKind::From), Token(TokenKind::From)));
    EXPECT_FALSE(Token::matches(Token(TokenKind::From), Token(TokenKind::Into)));
    EXPECT_TRUE(Token::matches(Token::integer(5), Token::integer(5)));
    EXPECT_FALSE(Token::matches(Token::integer(5), Token::float_value(5)));
    EXPECT_TRUE(Token::matches(Token::float_value(0.0), Token::float_value(-0.0)));
    EXPECT_FALSE(Token::matches(Token::float_value(nan), Token::float_value(nan)));
    EXPECT_FALSE(Token::matches(Token::identifier("a"), Token::identifier("A")));
    EXPECT_FALSE(Token::matches(Token::identifier("a"), Token::string_literal("a")));
    EXPECT_TRUE(Token::matches(Token::numbered_placeholder(2), Token::numbered_placeholder(2)));
}

TEST(Token, CopiesAndMovesItsText) {
    const std::string long_text(100, 'x');
    Token a = Token::identifier(long_text);
    Token b = a;
    Token c = std::move(a);
    EXPECT_EQ(b.text(), long_text);
    EXPECT_EQ(c.text(), long_text);
    // From here text and number payloads replace one another: `b` goes from text to integer and
    // back to text, and `c` takes an integer by copy over its long text and then a text by move
    // over that integer.
    b = Token::integer(3);
    EXPECT_EQ(b.int_value(), 3);
    c = b;
    EXPECT_TRUE(c.is(TokenKind::Integer));
    b = Token::string_literal("s");
    c = std::move(b);
    EXPECT_EQ(c.text(), "s");
}

// TTL has no keyword kind: it lexes as an identifier, and is_keyword_ttl() compares the whole word
// without regard to case. Quoting it as a name makes no difference, but a string literal with the
// same letters is not the word.
TEST(Token, RecognisesTtlAsAWordOnly) {
    auto first = [](std::string_view sql) { return lexer::tokenize(sql).front(); };
    EXPECT_TRUE(first("ttl").is_keyword_ttl());
    EXPECT_TRUE(first("TTL").is_keyword_ttl());
    EXPECT_TRUE(first("Ttl").is_keyword_ttl());
    EXPECT_TRUE(first("\"tTl\"").is_keyword_ttl());
    EXPECT_FALSE(first("'ttl'").is_keyword_ttl());
    EXPECT_FALSE(first("ttl_days").is_keyword_ttl());
    EXPECT_FALSE(first("tt").is_keyword_ttl());
}

}  // namespace
}  // namespace korvel::sql::parser
