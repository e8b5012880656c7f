// ALTER TABLE and ALTER USER, the DROP forms and TRUNCATE.

#include "base/error.h"
#include "sql/parser/grammar.h"

namespace korvel::sql::parser {

namespace {

using Op = AlterTableOperation;

// IF EXISTS, when IF is current.
bool parse_if_exists(Parser& p) {
    // Without IF nothing is consumed and the answer is false. Once IF is read, EXISTS must follow.
    if (!p.accept(TokenKind::If)) return false;
    p.expect(TokenKind::Exists);
    return true;
}

// After DROP.
Op parse_drop_operation(Parser& p) {
    if (p.accept(TokenKind::Partition)) return {Op::DropPartition{p.expect_identifier()}};
    if (p.accept(TokenKind::Column)) return {Op::DropColumn{p.expect_identifier()}};
    // KEY is a token kind and INDEX a plain word, hence the two tests; DROP KEY k and DROP INDEX k
    // give the same operation.
    if (p.at(TokenKind::Key) || p.at_word("INDEX")) {
        p.skip();
        return {Op::DropIndex{p.expect_identifier()}};
    }
    if (p.peek().is_keyword_ttl()) {
        p.skip();
        return {Op::DropTtl{}};
    }
    p.expect(TokenKind::Column);  // fails: COLUMN is required
    return {Op::DropColumn{p.expect_identifier()}};
}

// After SET.
Op parse_set_operation(Parser& p) {
    // HOT and TTL are only looked at, not skipped, because the clause parsers start at that word.
    // COMPRESSION_LEVEL has no such parser, so it is skipped and read here.
    if (p.at(TokenKind::Hot)) return {Op::SetHot{parse_hot_clause(p)}};
    if (p.peek().is_keyword_ttl()) return {Op::SetTtl{parse_ttl_clause(p)}};
    if (p.at_word("COMPRESSION_LEVEL")) {
        p.skip();
        // The equals sign is optional: COMPRESSION_LEVEL = 5 and COMPRESSION_LEVEL 5 read alike.
        // DEFAULT is stored as nullopt, which keeps it apart from any number.
        p.accept(TokenKind::Equals);
        if (p.accept(TokenKind::Default)) return {Op::SetCompressionLevel{std::nullopt}};
        return {Op::SetCompressionLevel{p.expect_integer()}};
    }
    throw DbError::sql("expected HOT, TTL or COMPRESSION_LEVEL after SET in ALTER TABLE");
}

// After ADD.
Op parse_add_operation(Parser& p) {
    // UNIQUE stays current, as parse_unique_key_def begins with it.
    if (p.at_word("UNIQUE")) return {Op::AddUniqueKey{parse_unique_key_def(p)}};
    // Caught before the COLUMN check below, whose general error would not tell the user how
    // partitions come about.
    if (p.at(TokenKind::Partition)) {
        throw DbError::sql(
            "ADD PARTITION is not supported: partitions are created implicitly by PARTITION BY when rows are "
            "written; use DROP PARTITION or TRUNCATE PARTITION to remove one");
    }
    p.expect(TokenKind::Column);
    return {Op::AddColumn{parse_column_def(p)}};
}

// After RENAME.
Op parse_rename_operation(Parser& p) {
    // TO directly after RENAME renames the table; renaming a column needs COLUMN, the old name, TO
    // and the new name.
    if (p.accept(TokenKind::To)) return {Op::RenameTable{p.expect_identifier()}};
    if (!p.accept(TokenKind::Column)) throw DbError::sql("expected COLUMN or TO after RENAME");
    Op::RenameColumn r;
    r.old_name = p.expect_identifier();
    p.expect(TokenKind::To);
    r.new_name = p.expect_identifier();
    return {std::move(r)};
}

// One operation when the current token starts one.
std::optional<Op> parse_table_operation(Parser& p) {
    // nullopt means that the current token starts no operation, and nothing has been consumed
    // then. Once the leading word is taken, a mistake throws instead, so the caller's loop never
    // resumes in the middle of an operation.
    switch (p.peek().kind()) {
        case TokenKind::Drop: p.skip(); return parse_drop_operation(p);
        case TokenKind::Set: p.skip(); return parse_set_operation(p);
        case TokenKind::Truncate:
            p.skip();
            if (!p.accept(TokenKind::Partition)) throw DbError::sql("expected PARTITION after TRUNCATE in ALTER TABLE");
            return Op{Op::TruncatePartition{p.expect_identifier()}};
        case TokenKind::Add: p.skip(); return parse_add_operation(p);
        case TokenKind::Rename: p.skip(); return parse_rename_operation(p);
        case TokenKind::Modify:
            p.skip();
            p.expect(TokenKind::Column);
            // MODIFY takes a full column definition through the same parser as ADD COLUMN.
            return Op{Op::ModifyColumn{parse_column_def(p)}};
        default: return std::nullopt;
    }
}

// Called with TABLE still current, which the first skip passes over.
Statement parse_alter_table(Parser& p) {
    p.skip();
    Statement::AlterTable alter;
    alter.name = p.parse_object_name();
    // Operations are separated by commas; a trailing comma is accepted, and two operations without one
    // end the statement after the first.
    while (std::optional<Op> op = parse_table_operation(p)) {
        alter.operations.push_back(std::move(*op));
        if (!p.accept(TokenKind::Comma)) break;
    }
    return alter;
}

std::string parse_password(Parser& p) {
    // take_text is also used on identifiers elsewhere, so the kind is checked here to insist on a
    // quoted password.
    if (!p.at(TokenKind::StringLiteral)) p.fail_at_current("expected password string, got ");
    return p.take_text();
}

Statement parse_alter_user(Parser& p) {
    // The secret section opens before the user name and closes after the last option, so a new
    // option that carries a password must be parsed inside the loop.
    p.begin_secret();
    p.skip();
    Statement::AlterUser alter;
    alter.name = p.expect_identifier();
    // Options follow one another without commas, in any order, and are stored as written.
    // IDENTIFIED BY 'x' and PASSWORD = 'x' give the same operation. The first token that starts no
    // option ends the loop.
    for (;;) {
        if (p.accept(TokenKind::Identified)) {
            p.expect(TokenKind::By);
            alter.operations.push_back({AlterUserOperation::SetPassword{parse_password(p)}});
        } else if (p.accept(TokenKind::Password)) {
            p.expect(TokenKind::Equals);
            alter.operations.push_back({AlterUserOperation::SetPassword{parse_password(p)}});
        } else if (p.accept(TokenKind::Lock)) {
            alter.operations.push_back({AlterUserOperation::Lock{}});
        } else if (p.accept(TokenKind::Unlock)) {
            alter.operations.push_back({AlterUserOperation::Unlock{}});
        } else {
            break;
        }
    }
    p.end_secret();
    return alter;
}

}  // namespace

Statement parse_alter(Parser& p) {
    p.expect(TokenKind::Alter);
    if (p.at(TokenKind::Table)) return parse_alter_table(p);
    if (p.at(TokenKind::User)) return parse_alter_user(p);
    // Has to throw, since no statement is returned after it.
    p.fail_at_current("expected TABLE or USER after ALTER, got ");
}

Statement parse_drop(Parser& p) {
    p.expect(TokenKind::Drop);
    // Saved before the keyword is skipped: the three kinds that share a branch are told apart only
    // after the name has been read.
    const TokenKind k = p.peek().kind();
    switch (k) {
        case TokenKind::Table: {
            p.skip();
            // Read into a local first because IF EXISTS precedes the name in the text, while the
            // statement takes the name first.
            const bool if_exists = parse_if_exists(p);
            return Statement::DropTable{p.parse_object_name(), if_exists};
        }
        case TokenKind::Database:
        case TokenKind::User:
        case TokenKind::Role: {
            p.skip();
            const bool if_exists = parse_if_exists(p);
            std::string name = p.expect_identifier();
            if (k == TokenKind::Database) return Statement::DropDatabase{std::move(name), if_exists};
            if (k == TokenKind::User) return Statement::DropUser{std::move(name), if_exists};
            return Statement::DropRole{std::move(name), if_exists};
        }
        default: break;
    }
    // INDEX is a plain word without a case in the switch, so it is tested after it.
    if (!p.at_word("INDEX")) p.fail_at_current("expected TABLE, DATABASE, USER, ROLE, INDEX after DROP, got ");
    p.skip();
    Statement::DropIndex drop;
    drop.if_exists = parse_if_exists(p);
    drop.name = p.expect_identifier();
    // An index is dropped from a named table, so ON and the table are required: DROP INDEX i ON t.
    p.expect(TokenKind::On);
    drop.table = p.parse_object_name();
    return drop;
}

Statement parse_truncate(Parser& p) {
    p.expect(TokenKind::Truncate);
    // TABLE is optional: TRUNCATE t and TRUNCATE TABLE t give the same statement.
    p.accept(TokenKind::Table);
    return Statement::Truncate{p.parse_object_name()};
}

}  // namespace korvel::sql::parser
