// The statement dispatch: the first token of a statement chooses its parser.

#include "sql/parser/grammar.h"

namespace korvel::sql::parser {

namespace {

// Takes the box by value and moves the statement out of it, so the box itself ends with this call.
// It adapts parse_query and parse_with, which hand back a box, to the plain Statement returned
// here.
Statement unbox(StatementBox b) {
    return std::move(*b);
}

}  // namespace

// Peeks without consuming, so each statement parser called below starts with the cursor still on
// the token that selected it.
Statement parse_statement(Parser& p) {
    switch (p.peek().kind()) {
        // A core or a parenthesised query, each followed by its set operations.
        case TokenKind::Select: return parse_select_statement(p);
        case TokenKind::LeftParen: return unbox(parse_query(p));
        case TokenKind::With: return unbox(parse_with(p));
        // INSERT and REPLACE share one parser. Since it is entered on the keyword, the flag says
        // which was seen: true for REPLACE.
        case TokenKind::Insert: return parse_insert(p, false);
        case TokenKind::Replace: return parse_insert(p, true);
        case TokenKind::Update: return parse_update(p);
        case TokenKind::Delete: return parse_delete(p);
        case TokenKind::Create: return parse_create(p);
        case TokenKind::Drop: return parse_drop(p);
        case TokenKind::Alter: return parse_alter(p);
        case TokenKind::Truncate: return parse_truncate(p);
        case TokenKind::Grant: return parse_grant(p);
        case TokenKind::Revoke: return parse_revoke(p);
        case TokenKind::Show: return parse_show(p);
        case TokenKind::Describe: return parse_describe(p);
        case TokenKind::Explain: return parse_explain(p);
        case TokenKind::Analyze: return parse_analyze(p);
        case TokenKind::Begin: return parse_begin(p);
        case TokenKind::Commit: return parse_commit(p);
        case TokenKind::Rollback: return parse_rollback(p);
        case TokenKind::Flush: return parse_flush(p);
        case TokenKind::Kill: return parse_kill(p);
        case TokenKind::Optimize: return parse_optimize(p);
        case TokenKind::Rebuild: return parse_rebuild(p);
        case TokenKind::Reset: return parse_reset(p);
        case TokenKind::Use: {
            // No helper handles USE, so its keyword has to be skipped here before the database
            // name can be read.
            p.skip();
            return Statement::UseDatabase{p.expect_identifier()};
        }
        // Only the one keyword is consumed for PAUSE and RESUME; whatever follows stays for the
        // caller.
        case TokenKind::Pause: p.skip(); return Statement::PauseFlush{};
        case TokenKind::Resume: p.skip(); return Statement::ResumeFlush{};
        default: p.fail_at_current("unexpected token: ");
    }
}

}  // namespace korvel::sql::parser
