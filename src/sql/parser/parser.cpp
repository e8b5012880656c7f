#include "sql/parser/parser.h"

#include <limits>

#include "base/error.h"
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

}  // namespace

void fail_nesting() {
    throw DbError::sql("statement nesting exceeds the limit of 1000 levels");
}

Parser::Parser(std::vector<Token> tokens) : tokens_(std::move(tokens)) {}

const Token& Parser::end_of_input() {
    static const Token eof(TokenKind::EndOfInput);
    return eof;
}

Token Parser::advance() {
    Token t = peek();
    ++pos_;
    return t;
}

Token Parser::take() {
    if (pos_ >= tokens_.size()) {
        ++pos_;
        return end_of_input();
    }
    return std::move(tokens_[pos_++]);
}

Token Parser::expect(const Token& t) {
    if (!Token::matches(peek(), t)) {
        throw DbError::sql("expected " + quoted_display(t) + ", got " + quoted_display(peek()));
    }
    return take();
}

void Parser::expect(TokenKind k) {
    if (!at(k)) throw DbError::sql("expected " + quoted_display(Token(k)) + ", got " + quoted_display(peek()));
    ++pos_;
}

std::string Parser::expect_identifier() {
    if (!at(TokenKind::Identifier)) throw DbError::sql("expected identifier, got " + quoted_display(peek()));
    return tokens_[pos_++].take_text();
}

std::int32_t Parser::expect_integer() {
    if (!at(TokenKind::Integer)) throw DbError::sql("expected integer, got " + quoted_display(peek()));
    const std::int64_t v = peek().int_value();
    // Narrowing would turn 4294967297 into 1: refuse what does not fit, in the lexer's wording.
    if (v > std::numeric_limits<std::int32_t>::max()) {
        throw DbError::sql("invalid integer " + quoted_display(peek()) + ": number too large to fit in target type");
    }
    if (v < std::numeric_limits<std::int32_t>::min()) {
        throw DbError::sql("invalid integer " + quoted_display(peek()) + ": number too small to fit in target type");
    }
    ++pos_;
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

std::vector<Statement> parse_sql(std::string_view sql) {
    Parser p(lexer::tokenize(sql));
    std::vector<Statement> out;
    out.reserve(sql.size() / 1024 + 1);
    while (!p.at(TokenKind::EndOfInput)) {
        out.push_back(parse_statement(p));
        while (p.accept(TokenKind::Semicolon)) {
        }
    }
    return out;
}

}  // namespace korvel::sql::parser
