#include "common/password_mask.h"

#include <string>

#include <gtest/gtest.h>

namespace korvel::common {
namespace {

TEST(PasswordMask, HidesPasswordsOfUserStatementsOnly) {
    struct Case {
        const char* sql;
        const char* want;
    };
    const Case cases[] = {
        {"CREATE USER bob IDENTIFIED BY 'secret'", "CREATE USER bob IDENTIFIED BY '***'"},
        {"create user bob identified by 'secret';", "create user bob identified by '***';"},
        {"ALTER USER bob PASSWORD = 'pw' LOCK", "ALTER USER bob PASSWORD = '***' LOCK"},
        {"ALTER USER bob PASSWORD='pw'", "ALTER USER bob PASSWORD='***'"},
        {"ALTER USER bob IDENTIFIED BY 'a''b' UNLOCK", "ALTER USER bob IDENTIFIED BY '***' UNLOCK"},
        {"  /* new */ CREATE\n\tUSER \"a;b\" IDENTIFIED BY 'p' -- done",
         "  /* new */ CREATE\n\tUSER \"a;b\" IDENTIFIED BY '***' -- done"},
        {"CREATE /* x */ USER u IDENTIFIED BY 'p'", "CREATE /* x */ USER u IDENTIFIED BY '***'"},
        // Passwords that do not parse still reach the log: a bare word, a number, a quoted name.
        {"CREATE USER u IDENTIFIED BY hunter2", "CREATE USER u IDENTIFIED BY '***'"},
        {"CREATE USER u IDENTIFIED BY -123", "CREATE USER u IDENTIFIED BY '***'"},
        {"ALTER USER u PASSWORD = \"pw\"", "ALTER USER u PASSWORD = '***'"},
        // A literal left open hides everything after its quote.
        {"CREATE USER u IDENTIFIED BY 'abc; SELECT 1", "CREATE USER u IDENTIFIED BY '***'"},
        // A password that runs on past its literal hides everything after its keyword.
        {"CREATE USER u IDENTIFIED BY 'abc\\'-021", "CREATE USER u IDENTIFIED BY '***'"},
        {"CREATE USER u IDENTIFIED BY 'abc\\';-021'; SELECT 1", "CREATE USER u IDENTIFIED BY '***'"},
        {"ALTER USER u PASSWORD = 'a\\' b' LOCK", "ALTER USER u PASSWORD = '***'"},
        {"CREATE USER u IDENTIFIED BY 'abc' def", "CREATE USER u IDENTIFIED BY '***'"},
        {"ALTER USER u IDENTIFIED BY 'a' /* c */ PASSWORD = 'b' LOCK; SELECT 2",
         "ALTER USER u IDENTIFIED BY '***' /* c */ PASSWORD = '***' LOCK; SELECT 2"},
        // Every statement of a text is looked at, and only the user statements are changed.
        {"SELECT 1; CREATE USER u IDENTIFIED BY 'p'; SELECT 'p'", "SELECT 1; CREATE USER u IDENTIFIED BY '***'; SELECT 'p'"},
        {"SELECT 'user', 'x' FROM users", "SELECT 'user', 'x' FROM users"},
        {"INSERT INTO users VALUES ('CREATE USER', 'pw')", "INSERT INTO users VALUES ('CREATE USER', 'pw')"},
        {"CREATE TABLE user (a VARCHAR DEFAULT 'x')", "CREATE TABLE user (a VARCHAR DEFAULT 'x')"},
        {"DROP USER bob", "DROP USER bob"},
        {"SELECT ';' ; ALTER USER x LOCK", "SELECT ';' ; ALTER USER x LOCK"},
        {"", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.sql);
        EXPECT_EQ(mask_password_literals(c.sql), c.want);
    }
}

}  // namespace
}  // namespace korvel::common
