/*
 * Parses statements about databases, users, roles and grants and compares the resulting tree or
 * error message with fixed text. Most tests walk a table of cases, sending the SQL through
 * show_all when it should parse and through parse_error when it should not. Passwords are masked
 * in whatever is printed but kept as written in the parsed statement, so the later tests look at
 * the fields as well as at the printed forms.
 */
#include <sstream>

#include <gtest/gtest.h>

#include "parser_test_util.h"
#include "storage/catalog/auth/auth_store.h"

namespace korvel::sql::parser {
namespace {

using testing::parse_error;
using testing::show_all;
using testing::statement_of;

using Case = testing::ShownCase;

TEST(DatabaseUserRoleParser, ReadsCreateForms) {
    const Case cases[] = {
        {"CREATE DATABASE sales", "CreateDatabase(sales)"},
        {"CREATE DATABASE IF NOT EXISTS sales", "CreateDatabase(IF NOT EXISTS sales)"},
        {"CREATE ROLE analyst", "CreateRole(analyst)"},
        {"CREATE USER u IDENTIFIED BY 'pw'", "CreateUser { name: \"u\", password: \"***\" }"},
    };
    for (const auto& c : cases) {
        // All cases share one assertion, so the trace tells which SQL failed.
        SCOPED_TRACE(c.sql);
        EXPECT_EQ(show_all(c.sql), c.shown);
    }
    // The shown form masks the password, so the value is read from the field here. A doubled quote
    // inside the literal stands for one quote, which makes 'it''s' the text it's.
    const Statement with_words = statement_of("CREATE USER u IDENTIFIED BY 'it''s'");
    // IDENTIFIED BY may be left out, and both spellings must give equal statements.
    EXPECT_EQ(with_words, statement_of("CREATE USER u 'it''s'"));
    EXPECT_EQ(with_words.as_if<Statement::CreateUser>()->password, "it's");
    EXPECT_EQ(with_words.as_if<Statement::CreateUser>()->name, "u");
}

TEST(GrantParser, ReadsPrivilegesAndObjects) {
    // A plain name after ON is taken as a table, so `ON db` gives Table db unless DATABASE
    // precedes it. The names all_databases and all_tables, in mixed case too, and a quoted "all"
    // stand for everything instead. A repeated privilege is kept twice, and without ON the grant
    // has no object.
    const Case cases[] = {
        {"GRANT SELECT, INSERT ON TABLE db.t TO alice", "Grant([Select, Insert] ON Table db.t TO alice)"},
        {"GRANT ALL ON *.* TO bob", "Grant([All] ON AllTables TO bob)"},
        {"GRANT ALL PRIVILEGES ON * TO bob", "Grant([All] ON AllTables TO bob)"},
        {"GRANT ALL PRIVILEGES ON DATABASE db TO bob", "Grant([All] ON Database db TO bob)"},
        {"GRANT SELECT ON db.* TO r", "Grant([Select] ON Table db.* TO r)"},
        {"GRANT SELECT ON db TO r", "Grant([Select] ON Table db TO r)"},
        {"GRANT SELECT ON TABLE db.* TO r", "Grant([Select] ON Table db.* TO r)"},
        {"GRANT SELECT ON all_databases TO r", "Grant([Select] ON AllDatabases TO r)"},
        {"GRANT SELECT ON All_Tables TO r", "Grant([Select] ON AllTables TO r)"},
        {"GRANT SELECT ON \"all\" TO r", "Grant([Select] ON AllTables TO r)"},
        {"GRANT SELECT, SELECT ON db TO r", "Grant([Select, Select] ON Table db TO r)"},
        {"GRANT REPLICATION TO repl", "Grant([Replication] TO repl)"},
        {"GRANT replication ON *.* TO repl", "Grant([Replication] ON AllTables TO repl)"},
        {"GRANT UPDATE, DELETE, CREATE, DROP, ALTER, TRUNCATE, SUBSCRIBE, \"all_privileges\" ON t TO u",
         "Grant([Update, Delete, Create, Drop, Alter, Truncate, Subscribe, All] ON Table t TO u)"},
        {"REVOKE INSERT ON db.t FROM alice", "Revoke([Insert] ON Table db.t FROM alice)"},
        {"REVOKE ALL FROM alice", "Revoke([All] FROM alice)"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.sql);
        EXPECT_EQ(show_all(c.sql), c.shown);
    }
}

TEST(GrantParser, ReportsFaults) {
    // ALL has to stand alone: after SELECT it is no privilege name, and after ALL a comma is not
    // accepted. Unquoted ALL is refused as an object although the quoted form is read. DATABASE
    // takes a single name, so db.x stops at the dot.
    const Case cases[] = {
        {"GRANT SELECT, ALL ON *.* TO u", "expected privilege name, got ALL"},
        {"GRANT USAGE ON *.* TO u", "expected privilege name, got USAGE"},
        {"GRANT analyst TO bob", "expected privilege name, got analyst"},
        {"GRANT ALL, SELECT ON t TO u", "expected 'TO', got ','"},
        {"GRANT SELECT ON *.t TO u", "expected '*' after '*.'"},
        {"GRANT SELECT ON 'x' TO u", "expected TABLE, DATABASE, or identifier after ON, got 'x'"},
        {"GRANT SELECT ON ALL TO u", "expected TABLE, DATABASE, or identifier after ON, got ALL"},
        {"GRANT SELECT ON t u", "expected 'TO', got 'u'"},
        {"GRANT SELECT ON db. TO u", "expected identifier, got 'TO'"},
        {"GRANT SELECT ON DATABASE db.x TO u", "expected 'TO', got '.'"},
        {"REVOKE SELECT ON t TO u", "expected 'FROM', got 'TO'"},
        {"CREATE USER u", "expected credential string, got EOF"},
        {"CREATE USER u PASSWORD = 'pw'", "expected credential string, got PASSWORD"},
        {"CREATE USER IF NOT EXISTS u 'pw'", "expected identifier, got 'IF'"},
        {"CREATE DATABASE db.x", "unexpected token: ."},
        {"CREATE ROLE 'r'", "expected identifier, got ''r''"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.sql);
        EXPECT_EQ(parse_error(c.sql), c.shown);
    }
}

// A failed user statement may be logged: its string literals, and the one right after it, show as '***'.
TEST(UserStatementSecrets, MessagesHideTheLiterals) {
    // In each case the secret is the very token the parser stops at, which the message would
    // normally quote. A missing '=' or BY, a forgotten user name or a second literal all lead
    // there, also behind EXPLAIN.
    const Case cases[] = {
        {"ALTER USER u PASSWORD 'hunter2'", "expected '=', got '***'"},
        {"CREATE USER u IDENTIFIED 'hunter2'", "expected 'BY', got '***'"},
        {"CREATE USER 'hunter2'", "expected identifier, got '***'"},
        {"ALTER USER 'hunter2'", "expected identifier, got '***'"},
        {"CREATE USER u 'pw' 'hunter2'", "unexpected token: '***'"},
        {"ALTER USER u IDENTIFIED BY 'pw' 'hunter2'", "unexpected token: '***'"},
        {"EXPLAIN ALTER USER u PASSWORD 'hunter2'", "expected '=', got '***'"},
        // A password left unquoted is a word or a number, hidden the same way.
        {"CREATE USER u IDENTIFIED BY hunter2", "expected credential string, got '***'"},
        {"CREATE USER u hunter2", "expected credential string, got '***'"},
        {"ALTER USER u PASSWORD = hunter2", "expected password string, got '***'"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.sql);
        const std::string message = parse_error(c.sql);
        EXPECT_EQ(message, c.shown);
        // Looks for the secret itself, independent of the wording expected above.
        EXPECT_EQ(message.find("hunter2"), std::string::npos);
    }
    // Other statements, and literals further on, keep their text.
    EXPECT_EQ(parse_error("CREATE USER u 'pw'; 'x'"), "unexpected token: 'x'");
    // No semicolon parts the two statements here. SELECT takes 'a', the parser stops at 'b', and
    // that literal is too far from the password to be masked.
    EXPECT_EQ(parse_error("CREATE USER u 'pw' SELECT 'a' 'b'"), "unexpected token: 'b'");
    EXPECT_EQ(parse_error("CREATE ROLE r 'x'"), "unexpected token: 'x'");
}

TEST(UserStatementSecrets, DebugFormsHideThePassword) {
    const Statement create = statement_of("CREATE USER \"bob\" 'hunter2'");
    EXPECT_EQ(create.as_if<Statement::CreateUser>()->password, "hunter2");
    EXPECT_EQ(create.as_if<Statement::CreateUser>()->debug(), "CreateUser { name: \"bob\", password: \"***\" }");

    // Operations may repeat and keep their written order, so the four entries are password, lock,
    // password, unlock, and index 2 is the second password.
    const Statement alter = statement_of("ALTER USER bob IDENTIFIED BY 'hunter2' LOCK PASSWORD = 'hunter3' UNLOCK");
    const auto& a = *alter.as_if<Statement::AlterUser>();
    ASSERT_EQ(a.operations.size(), 4u);
    EXPECT_EQ(std::get<AlterUserOperation::SetPassword>(a.operations[2].kind).password, "hunter3");
    EXPECT_EQ(a.debug(),
              "AlterUser { name: \"bob\", operations: [SetPassword { password: \"***\" }, Lock, SetPassword { "
              "password: \"***\" }, Unlock] }");
    // GoogleTest calls PrintTo to show a value in a failed assertion, so a failing test must not
    // print the password either. Searching for "hunter" covers both hunter2 and hunter3.
    std::ostringstream printed;
    PrintTo(alter, &printed);
    EXPECT_EQ(printed.str().find("hunter"), std::string::npos);
}

}  // namespace
}  // namespace korvel::sql::parser
