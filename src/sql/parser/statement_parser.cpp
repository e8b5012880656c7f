// The statement dispatch: the first token of a statement chooses its parser.

#include "base/error.h"
#include "sql/parser/grammar.h"

namespace korvel::sql::parser {

namespace {

[[noreturn]] void fail_unexpected(const Token& t) {
    throw DbError::sql("unexpected token: " + t.display());
}

Statement unbox(StatementBox b) {
    return std::move(*b);
}

}  // namespace

Statement parse_statement(Parser& p) {
    switch (p.peek().kind()) {
        // A core or a parenthesised query, each followed by its set operations.
        case TokenKind::Select:
        case TokenKind::LeftParen: return unbox(parse_query(p));
        case TokenKind::With: return unbox(parse_with(p));
        case TokenKind::Use: {
            p.skip();
            return Statement::UseDatabase{p.expect_identifier()};
        }
        case TokenKind::Pause: p.skip(); return Statement::PauseFlush{};
        case TokenKind::Resume: p.skip(); return Statement::ResumeFlush{};
        default: fail_unexpected(p.peek());
    }
}

}  // namespace korvel::sql::parser
