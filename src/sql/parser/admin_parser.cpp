// Introspection (SHOW, DESCRIBE, EXPLAIN), transaction control and maintenance statements.

#include "base/error.h"
#include "sql/parser/grammar.h"

namespace korvel::sql::parser {

namespace {

// INDEX is matched by its text, not by a token kind, and both spellings are accepted wherever this
// is used.
bool at_index_word(const Parser& p) {
    return p.at_word("INDEX") || p.at_word("INDEXES");
}

// FROM is required here; statements where it is optional test for it themselves and do not call
// this.
ObjectName parse_from_table(Parser& p) {
    p.expect(TokenKind::From);
    return p.parse_object_name();
}

// SHOW UNIQUE INDEX[ES] STATUS FROM table, after UNIQUE.
Statement parse_show_unique(Parser& p) {
    // The word is tested before it is skipped, so the error names the token that did not fit.
    if (!at_index_word(p)) p.fail_at_current("expected INDEX after SHOW UNIQUE, got ");
    p.skip();
    if (!p.at_word("STATUS")) p.fail_at_current("expected STATUS after SHOW UNIQUE INDEX, got ");
    p.skip();
    return Statement::ShowUniqueIndexStatus{parse_from_table(p)};
}

// An identifier that must read `upper_word`; the message names the identifier's text.
void expect_word(Parser& p, std::string_view upper_word, std::string_view message_prefix) {
    // The word is consumed before it is compared, so the message is built from its text and not
    // from the current token, which is already the next one.
    const std::string word = p.expect_identifier();
    if (!ascii_iequals(word, upper_word)) throw DbError::sql(std::string(message_prefix) + message_excerpt(word));
}

// Takes over from parse_show with SHOW already consumed, for the words that have no case in its
// switch.
Statement parse_show_word(Parser& p) {
    if (at_index_word(p)) {
        p.skip();
        return Statement::ShowIndexes{parse_from_table(p)};
    }
    if (p.at_word("UNIQUE")) {
        p.skip();
        return parse_show_unique(p);
    }
    if (p.at_word("PERFORMANCE")) {
        p.skip();
        expect_word(p, "BASELINES", "expected BASELINES after SHOW PERFORMANCE, got ");
        return Statement::ShowPerformanceBaselines{};
    }
    // This call must throw: nothing follows it, and the function has no statement to return.
    p.fail_at_current(
        "expected TABLES, DATABASES, COLUMNS, INDEXES, CREATE, USER, ROLE, GRANTS, PARTITIONS, STATS, ENGINES, "
        "PROCESSLIST, after SHOW, got ");
}

// The keyword, then an optional TRANSACTION (or TXN).
void parse_transaction_keyword(Parser& p, TokenKind keyword) {
    p.expect(keyword);
    // The result is ignored on purpose: BEGIN and BEGIN TRANSACTION give the same statement, and
    // so do the two forms of COMMIT and ROLLBACK.
    p.accept(TokenKind::Transaction);
}

}  // namespace

Statement parse_show(Parser& p) {
    p.expect(TokenKind::Show);
    switch (p.peek().kind()) {
        case TokenKind::Tables: {
            p.skip();
            Statement::ShowTables s;
            // FROM and IN mean the same here. Without either, the database is left as the
            // statement was constructed.
            if (p.at(TokenKind::From) || p.at_word("IN")) {
                p.skip();
                s.database = p.expect_identifier();
            }
            return s;
        }
        case TokenKind::Databases: p.skip(); return Statement::ShowDatabases{};
        case TokenKind::User: p.skip(); return Statement::ShowUsers{};
        case TokenKind::Role: p.skip(); return Statement::ShowRoles{};
        case TokenKind::Stats: p.skip(); return Statement::ShowStats{};
        case TokenKind::Engines: p.skip(); return Statement::ShowEngines{};
        case TokenKind::Columns: p.skip(); return Statement::ShowColumns{parse_from_table(p)};
        case TokenKind::Create:
            p.skip();
            p.expect(TokenKind::Table);
            return Statement::ShowCreateTable{p.parse_object_name()};
        case TokenKind::Grants: {
            p.skip();
            Statement::ShowGrants s;
            // The user is filled in only after FOR; a plain SHOW GRANTS leaves it unset.
            if (p.accept(TokenKind::For)) s.user = p.expect_identifier();
            return s;
        }
        case TokenKind::Partitions: {
            p.skip();
            Statement::ShowPartitions s;
            if (p.accept(TokenKind::From)) s.table = p.parse_object_name();
            return s;
        }
        // FULL may follow PROCESSLIST or stand before it; the next case handles the latter, and
        // both give the same statement with the flag true.
        case TokenKind::Processlist: p.skip(); return Statement::ShowProcesslist{p.accept(TokenKind::Full)};
        case TokenKind::Full:
            p.skip();
            p.expect(TokenKind::Processlist);
            return Statement::ShowProcesslist{true};
        // Words matched by text, such as INDEX and UNIQUE, are left to parse_show_word, which also
        // reports an unknown word.
        default: return parse_show_word(p);
    }
}

// Gives the same statement as SHOW COLUMNS FROM for that table. The word TABLE is required.
Statement parse_describe(Parser& p) {
    p.expect(TokenKind::Describe);
    p.expect(TokenKind::Table);
    return Statement::ShowColumns{p.parse_object_name()};
}

Statement parse_explain(Parser& p) {
    p.expect(TokenKind::Explain);
    // Each EXPLAIN is a level of the tree, so that a long run of them stops at the nesting limit.
    NestingGuard level(p);
    Statement::Explain e;
    // Taken before the inner statement is parsed, because ANALYZE also opens a statement of its
    // own, ANALYZE TABLE.
    e.analyze = p.accept(TokenKind::Analyze);
    // Parsed straight into its heap cell: a run of EXPLAINs keeps small frames.
    e.stmt = Box<Statement>(std::unique_ptr<Statement>(new Statement(parse_statement(p))));
    return e;
}

Statement parse_begin(Parser& p) {
    parse_transaction_keyword(p, TokenKind::Begin);
    return Statement::Begin{};
}

Statement parse_commit(Parser& p) {
    parse_transaction_keyword(p, TokenKind::Commit);
    return Statement::Commit{};
}

Statement parse_rollback(Parser& p) {
    parse_transaction_keyword(p, TokenKind::Rollback);
    return Statement::Rollback{};
}

Statement parse_flush(Parser& p) {
    p.expect(TokenKind::Flush);
    Statement::FlushTable f;
    // The name is optional, and a missing one is no error: FLUSH and FLUSH TABLE both leave the
    // table unset. A name is read only after the word TABLE.
    if (p.accept(TokenKind::Table) && p.at(TokenKind::Identifier)) f.table = p.parse_object_name();
    return f;
}

Statement parse_optimize(Parser& p) {
    p.expect(TokenKind::Optimize);
    p.expect(TokenKind::Table);
    Statement::OptimizeTable o;
    o.table = p.parse_object_name();
    // Without ON the partition stays unset. Once ON is read, PARTITION and a name must follow.
    if (p.accept(TokenKind::On)) {
        p.expect(TokenKind::Partition);
        if (!p.at(TokenKind::Identifier) && !p.at(TokenKind::StringLiteral)) {
            throw DbError::sql("expected identifier or string, got " + p.quoted(p.peek()));
        }
        // Serves both forms, a bare name and a quoted string; the check above lets no other token
        // get this far.
        o.partition = p.take_text();
    }
    return o;
}

Statement parse_analyze(Parser& p) {
    p.expect(TokenKind::Analyze);
    p.expect(TokenKind::Table);
    return Statement::AnalyzeTable{p.parse_object_name()};
}

Statement parse_rebuild(Parser& p) {
    p.expect(TokenKind::Rebuild);
    if (!p.at_word("UNIQUE")) p.fail_at_current("expected UNIQUE after REBUILD, got ");
    p.skip();
    if (!at_index_word(p)) p.fail_at_current("expected INDEX after REBUILD UNIQUE, got ");
    p.skip();
    Statement::RebuildUniqueIndex r;
    // The index name is optional. ON may also arrive as an identifier, so it is excluded here;
    // otherwise REBUILD UNIQUE INDEX ON t would take ON for the index name.
    if (p.at(TokenKind::Identifier) && !p.at_word("ON")) r.index_name = p.take_text();
    // ON is accepted as a keyword token or as a plain word, matching the exclusion above.
    if (!p.at(TokenKind::On) && !p.at_word("ON")) p.fail_at_current("expected ON after REBUILD UNIQUE INDEX, got ");
    p.skip();
    r.table = p.parse_object_name();
    return r;
}

// Both words are read as identifiers and compared without regard to case, each with its own
// message.
Statement parse_reset(Parser& p) {
    p.expect(TokenKind::Reset);
    expect_word(p, "PERFORMANCE", "expected PERFORMANCE after RESET, got ");
    expect_word(p, "BASELINES", "expected BASELINES after RESET PERFORMANCE, got ");
    return Statement::ResetPerformanceBaselines{};
}

Statement parse_kill(Parser& p) {
    p.expect(TokenKind::Kill);
    if (!p.at_word("QUERY")) p.fail_at_current("expected QUERY after KILL, got ");
    p.skip();
    // The whole 64-bit token: query ids are not squeezed through the 32-bit integer reader.
    if (!p.at(TokenKind::Integer) || p.peek().int_value() < 0) {
        p.fail_at_current("expected query id after KILL QUERY, got ");
    }
    // Negative values were refused above, so the cast to unsigned keeps the number as written.
    const auto id = static_cast<std::uint64_t>(p.peek().int_value());
    p.skip();
    return Statement::KillQuery{id};
}

}  // namespace korvel::sql::parser
