#include "sql/parser/parser.h"

#include <algorithm>
#include <cstring>
#include <limits>

#include "base/error.h"
#include "common/password_mask.h"
#include "sql/parser/grammar.h"
#include "sql/parser/lexer.h"
#include "sql/parser/statement.h"

namespace korvel::sql::parser {

namespace {

// Copies the expansion of common table expressions may make for one text.
constexpr std::uint64_t kMaxCteCopiedNodes = 1'000'000;

std::string quoted_display(const Token& t) {
    std::string out = "'";
    t.append_display(out);
    out.push_back('\'');
    return out;
}

// The statements a text ends with a semicolon, and one more: semicolons in literals, quoted names and
// comments, and runs of them, end none. A text of statements written without semicolons has more.
std::size_t statement_bound(std::string_view sql) {
    std::size_t ends = 0;
    bool open = false;  // something since the last end
    for (std::size_t i = 0; i < sql.size(); ++i) {
        const char c = sql[i];
        if (c == ';') {
            if (open) ++ends;
            open = false;
        } else if (c == '\'' || c == '"' || c == '`') {
            // A doubled quote closes and reopens: the same scan covers it.
            const std::size_t close = sql.find(c, i + 1);
            if (close == std::string_view::npos) break;
            i = close;
            open = true;
        } else if (c == '-' && i + 1 < sql.size() && sql[i + 1] == '-') {
            const std::size_t nl = sql.find('\n', i);
            if (nl == std::string_view::npos) break;
            i = nl;
        } else if (c == '/' && i + 1 < sql.size() && sql[i + 1] == '*') {
            const std::size_t close = sql.find("*/", i + 2);
            if (close == std::string_view::npos) break;
            i = close + 1;
        } else if (c != ' ' && c != '\t' && c != '\n' && c != '\r' && c != '\v' && c != '\f') {
            open = true;
        }
    }
    return ends + 1;
}

}  // namespace

namespace {

// A password written without quotes is a word or a number: in a statement that carries one, no such token
// is echoed either.
bool maskable(const Token& t) {
    return t.is(TokenKind::StringLiteral) || t.is(TokenKind::Identifier) || t.is(TokenKind::Integer) ||
           t.is(TokenKind::Float);
}

}  // namespace

std::string Parser::shown(const Token& t) const {
    if (maskable(t) && mask_until_ != kMaskNone && pos_ <= mask_until_) {
        return std::string(common::kPasswordMask);
    }
    return t.display();
}

std::string Parser::quoted(const Token& t) const {
    if (maskable(t) && mask_until_ != kMaskNone && pos_ <= mask_until_) {
        return std::string(common::kPasswordMask);
    }
    return quoted_display(t);
}

void Parser::fail_at_current(std::string_view prefix) const {
    throw DbError::sql(std::string(prefix) + shown(peek()));
}

void fail_nesting() {
    throw DbError::sql("statement nesting exceeds the limit of 1000 levels");
}

void fail_too_many_tables() {
    throw DbError::sql("too many joined tables: statement nesting exceeds the limit of 1000 levels");
}

Parser::Parser(std::string_view sql) : lexer_(sql) {
    fill(cur_);
}

Parser::Parser(std::vector<Token> tokens) : lexer_({}), from_list_(true), tokens_(std::move(tokens)) {
    fill(cur_);
}

void Parser::fill(Token& t) const {
    if (!from_list_) {
        try {
            lexer_.next(t);
        } catch (const DbError&) {
            lexer_failed_ = true;
            throw;
        }
    } else if (list_pos_ < tokens_.size()) {
        t = std::move(tokens_[list_pos_++]);
    } else {
        t.set_kind(TokenKind::EndOfInput);
    }
}

void Parser::check_rest_of_text() {
    if (!from_list_ && !lexer_failed_) lexer_.check_rest();
}

const Token& Parser::end_of_input() {
    static const Token eof(TokenKind::EndOfInput);
    return eof;
}

Token Parser::advance() {
    Token t = peek();
    skip();
    return t;
}

Token Parser::take() {
    Token t = std::move(cur_);
    skip();
    return t;
}

Token Parser::expect(const Token& t) {
    if (!Token::matches(peek(), t)) {
        throw DbError::sql("expected " + quoted(t) + ", got " + quoted(peek()));
    }
    return take();
}

void Parser::expect(TokenKind k) {
    if (!at(k)) throw DbError::sql("expected " + quoted_display(Token(k)) + ", got " + quoted(peek()));
    skip();
}

std::string Parser::expect_identifier() {
    if (!at(TokenKind::Identifier)) throw DbError::sql("expected identifier, got " + quoted(peek()));
    return take_text();
}

std::int32_t Parser::expect_integer() {
    if (!at(TokenKind::Integer)) throw DbError::sql("expected integer, got " + quoted(peek()));
    const std::int64_t v = peek().int_value();
    // Narrowing would turn 4294967297 into 1: refuse what does not fit, in the lexer's wording.
    if (v > std::numeric_limits<std::int32_t>::max()) {
        throw DbError::sql("invalid integer " + quoted_display(peek()) + ": number too large to fit in target type");
    }
    if (v < std::numeric_limits<std::int32_t>::min()) {
        throw DbError::sql("invalid integer " + quoted_display(peek()) + ": number too small to fit in target type");
    }
    skip();
    return static_cast<std::int32_t>(v);
}

ObjectName Parser::parse_object_name() {
    ObjectName name;
    name.name = expect_identifier();
    if (accept(TokenKind::Period)) {
        name.database = std::move(name.name);
        name.name = expect_identifier();
    }
    return name;
}

void Parser::charge_cte_copy(std::uint64_t nodes) {
    if (nodes > kMaxCteCopiedNodes - cte_copied_nodes_) {
        throw DbError::sql("common table expression expansion exceeds the limit of 1000000 nodes");
    }
    cte_copied_nodes_ += nodes;
}

namespace {
thread_local std::uint64_t t_parses = 0;
}  // namespace

std::uint64_t parses_on_this_thread() { return t_parses; }

std::vector<Statement> parse_sql(std::string_view sql) {
    ++t_parses;
    Parser p(sql);
    std::vector<Statement> out;
    // Statements are large and costly to move as the list grows, and doubling the list would hold it
    // one and a half times at the end: room for one per semicolon up front (those in strings and
    // comments only make the guess high), within twice the text's size in bytes, since a text that fails
    // early needs none of it. Should that fill, the statements so far have parsed and the list grows
    // once to as many as the text ends with semicolons; no statement a semicolon ends is shorter than
    // six bytes ("BEGIN;"), which caps what a text of empty-looking statements may claim.
    std::size_t semicolons = 0;
    // An empty text may have no buffer at all, which memchr may not be given.
    for (const char *q = sql.data(), *end = q + sql.size(); q != end; ++q) {
        q = static_cast<const char*>(std::memchr(q, ';', static_cast<std::size_t>(end - q)));
        if (!q) break;
        ++semicolons;
    }
    out.reserve(std::min(semicolons + 1, 2 * sql.size() / sizeof(Statement) + 1));
    std::size_t bound = 0;  // counted once the list is full
    try {
        while (!p.at(TokenKind::EndOfInput)) {
            if (out.size() == out.capacity()) {
                if (bound == 0) bound = std::min(statement_bound(sql), sql.size() / 6 + 1);
                if (out.size() < bound) out.reserve(bound);
            }
            out.push_back(parse_statement(p));
            while (p.accept(TokenKind::Semicolon)) {
            }
        }
    } catch (const DbError&) {
        // A lexical fault anywhere in the text is the answer, as if the whole text were cut first.
        p.check_rest_of_text();
        throw;
    }
    return out;
}

}  // namespace korvel::sql::parser
