// INSERT and REPLACE with VALUES rows or a query, UPDATE and DELETE.

#include "base/error.h"
#include "sql/parser/grammar.h"

namespace korvel::sql::parser {

namespace {

// An identifier right after the table is its alias; AS requires one.
std::optional<std::string> parse_dml_alias(Parser& p) {
    if (p.at(TokenKind::Identifier)) return p.take_text();
    if (p.accept(TokenKind::As)) return p.expect_identifier();
    return std::nullopt;
}

// "(" [expr {"," expr}] ")" appended to `rows`. A row is built in place with room for as many values as
// the row before it; one of another length is trimmed to its size, so large VALUES lists hold no slack.
[[gnu::noinline]] void parse_row(Parser& p, std::vector<std::vector<Expr>>& rows) {
    p.expect(TokenKind::LeftParen);
    const std::size_t expected = rows.empty() ? 0 : rows.back().size();
    std::vector<Expr>& row = rows.emplace_back();
    row.reserve(expected);
    if (!p.at(TokenKind::RightParen)) {
        do {
            expr::parse_expr_into(p, row);
        } while (p.accept(TokenKind::Comma));
    }
    p.expect(TokenKind::RightParen);
    if (row.capacity() != row.size()) row.shrink_to_fit();
}

template <class Record>
Record parse_values(Parser& p, ObjectName table, std::vector<std::string> columns) {
    p.expect(TokenKind::Values);
    Record r{std::move(table), std::move(columns), {}};
    do {
        parse_row(p, r.values);
    } while (p.accept(TokenKind::Comma));
    // The list keeps its growth slack: trimming it would hold both copies at once and raise the peak.
    return r;
}

}  // namespace

Statement parse_insert(Parser& p, bool replace) {
    if (replace) {
        p.expect(TokenKind::Replace);
        p.accept(TokenKind::Into);
    } else {
        p.expect(TokenKind::Insert);
        p.expect(TokenKind::Into);
    }
    ObjectName table = p.parse_object_name();
    std::vector<std::string> columns;
    if (p.accept(TokenKind::LeftParen)) {
        do {
            columns.push_back(p.expect_identifier());
        } while (p.accept(TokenKind::Comma));
        p.expect(TokenKind::RightParen);
    }
    // Only SELECT opens a query here: a parenthesised one would read as a column list.
    if (p.at(TokenKind::Select)) {
        StatementBox query = parse_select_core(p);
        query = parse_set_operations(p, std::move(query));
        if (replace) return Statement::ReplaceSelect{std::move(table), std::move(columns), std::move(query)};
        return Statement::InsertSelect{std::move(table), std::move(columns), std::move(query)};
    }
    if (replace) return parse_values<Statement::Replace>(p, std::move(table), std::move(columns));
    return parse_values<Statement::Insert>(p, std::move(table), std::move(columns));
}

Statement parse_update(Parser& p) {
    p.expect(TokenKind::Update);
    Statement::Update u;
    u.table = p.parse_object_name();
    u.alias = parse_dml_alias(p);
    p.expect(TokenKind::Set);
    do {
        // A qualifier (t.price, db.t.price) is dropped: the last name is the column.
        std::string column = p.expect_identifier();
        while (p.accept(TokenKind::Period)) column = p.expect_identifier();
        p.expect(TokenKind::Equals);
        u.assignments.push_back(Assignment{std::move(column), expr::parse_expr(p)});
    } while (p.accept(TokenKind::Comma));
    if (p.accept(TokenKind::Where)) u.where_clause = expr::parse_expr_boxed(p);
    return u;
}

Statement parse_delete(Parser& p) {
    p.expect(TokenKind::Delete);
    p.expect(TokenKind::From);
    Statement::Delete d;
    d.table = p.parse_object_name();
    d.alias = parse_dml_alias(p);
    if (p.accept(TokenKind::Where)) d.where_clause = expr::parse_expr_boxed(p);
    return d;
}

}  // namespace korvel::sql::parser
