// GRANT and REVOKE: privilege lists and the objects they apply to.

#include "base/error.h"
#include "sql/parser/grammar.h"
#include "storage/catalog/auth/auth_store.h"

namespace korvel::sql::parser {

namespace {

// One privilege, consumed.
PermissionType parse_privilege(Parser& p) {
    // This reference points into the cursor, and skip() overwrites what it refers to, so the token
    // is judged in full before the cursor moves.
    const Token& t = p.peek();
    PermissionType type;
    switch (t.kind()) {
        case TokenKind::Select: type = PermissionType::Select; break;
        case TokenKind::Insert: type = PermissionType::Insert; break;
        case TokenKind::Update: type = PermissionType::Update; break;
        case TokenKind::Delete: type = PermissionType::Delete; break;
        case TokenKind::Create: type = PermissionType::Create; break;
        case TokenKind::Drop: type = PermissionType::Drop; break;
        case TokenKind::Alter: type = PermissionType::Alter; break;
        case TokenKind::Truncate: type = PermissionType::Truncate; break;
        case TokenKind::Subscribe: type = PermissionType::Subscribe; break;
        default:
            if (t.is_word("REPLICATION")) {
                type = PermissionType::Replication;
            } else if (t.is_word("ALL") || t.is_word("ALL_PRIVILEGES")) {
                type = PermissionType::All;
            } else {
                // This call does not return, so type is set on every path that reaches skip(), and
                // the message still finds the rejected token current.
                p.fail_at_current("expected privilege name, got ");
            }
    }
    p.skip();
    return type;
}

// privileges [ON object] TO|FROM name, after GRANT or REVOKE.
template <class Record>
Record parse_grant_body(Parser& p, TokenKind direction, std::string Record::*grantee) {
    Record r;
    r.privileges = parse_privileges(p);
    // Without ON, r.on keeps its default value.
    if (p.accept(TokenKind::On)) r.on = parse_grant_object(p);
    p.expect(direction);
    r.*grantee = p.expect_identifier();
    return r;
}

}  // namespace

// GRANT SELECT, INSERT ON shop.orders TO bob yields the privileges Select and Insert, the object
// Table "shop.orders" and "bob" in the to field.
Statement parse_grant(Parser& p) {
    p.expect(TokenKind::Grant);
    return parse_grant_body<Statement::Grant>(p, TokenKind::To, &Statement::Grant::to);
}

Statement parse_revoke(Parser& p) {
    p.expect(TokenKind::Revoke);
    return parse_grant_body<Statement::Revoke>(p, TokenKind::From, &Statement::Revoke::from);
}

// ALL, with or without PRIVILEGES, ends the list at once: in GRANT ALL, SELECT the comma stays
// unread and parse_grant_body fails on it. Otherwise at least one name is required, a trailing
// comma is an error, and a repeated name is kept twice.
std::vector<PermissionType> parse_privileges(Parser& p) {
    if (p.accept(TokenKind::All)) {
        p.accept(TokenKind::Privileges);
        return {PermissionType::All};
    }
    std::vector<PermissionType> out;
    do {
        out.push_back(parse_privilege(p));
    } while (p.accept(TokenKind::Comma));
    return out;
}

GrantObject parse_grant_object(Parser& p) {
    switch (p.peek().kind()) {
        // After the keyword the name is taken as written: TABLE all_tables means a table of that
        // name, not the special word below.
        case TokenKind::Table: p.skip(); return {GrantObject::Table{parse_grant_object_name(p)}};
        case TokenKind::Database: p.skip(); return {GrantObject::Database{p.expect_identifier()}};
        case TokenKind::Identifier: {
            // The name is read whole before the comparison, so a qualified all_tables.x stays an
            // ordinary table.
            std::string name = parse_grant_object_name(p);
            if (ascii_iequals(name, "ALL_DATABASES")) return {GrantObject::AllDatabases{}};
            if (ascii_iequals(name, "ALL_TABLES") || ascii_iequals(name, "ALL")) return {GrantObject::AllTables{}};
            return {GrantObject::Table{std::move(name)}};
        }
        case TokenKind::Asterisk:
            p.skip();
            // Both * and *.* mean all tables; a period followed by anything else is refused.
            if (p.accept(TokenKind::Period) && !p.accept(TokenKind::Asterisk)) {
                throw DbError::sql("expected '*' after '*.'");
            }
            return {GrantObject::AllTables{}};
        default: p.fail_at_current("expected TABLE, DATABASE, or identifier after ON, got ");
    }
}

// At most one qualifier is read: a.b.c returns "a.b" and leaves ".c" to the caller. For db.* the
// star stays part of the returned text.
std::string parse_grant_object_name(Parser& p) {
    std::string name = p.expect_identifier();
    if (!p.accept(TokenKind::Period)) return name;
    if (p.accept(TokenKind::Asterisk)) return name + ".*";
    name += '.';
    name += p.expect_identifier();
    return name;
}

}  // namespace korvel::sql::parser
