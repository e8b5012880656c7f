/*
 * Tests how errors turn into text and which of them a client may retry. Errors are built through
 * the named constructors, and then their display, debug and client texts are compared, mostly as
 * whole strings, so that a changed prefix or escape fails here. The last test covers the internal
 * fault, which has to travel past handlers for DbError.
 */
#include "base/error.h"

#include <cerrno>

#include <gtest/gtest.h>

namespace korvel::common {
namespace {

TEST(DbError, EachKindDisplaysWithItsPrefix) {
    struct Case {
        DbError error;
        const char* display;
        const char* debug;
    };
    // The empty message in the last row still gets the full prefix, including the blank after the
    // colon.
    const Case cases[] = {
        {DbError::protocol("x"), "protocol error: x", "Protocol(\"x\")"},
        {DbError::auth("x"), "auth error: x", "Auth(\"x\")"},
        {DbError::config("x"), "config error: x", "Config(\"x\")"},
        {DbError::storage("x"), "storage error: x", "Storage(\"x\")"},
        {DbError::sql("query exceeded the statement timeout"), "SQL error: query exceeded the statement timeout",
         "Sql(\"query exceeded the statement timeout\")"},
        {DbError::internal("x"), "internal error: x", "Internal(\"x\")"},
        {DbError::network("x"), "network error: x", "Network(\"x\")"},
        {DbError::resource_busy(""), "resource busy: ", "ResourceBusy(\"\")"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.display);
        EXPECT_EQ(c.error.display(), c.display);
        // what() is compared by content as a C string; EXPECT_EQ on two char pointers would
        // compare addresses.
        EXPECT_STREQ(c.error.what(), c.display);
        EXPECT_EQ(c.error.debug(), c.debug);
    }
}

TEST(DbError, QuotesAndLineBreaksAreVerbatimInDisplayAndEscapedInDebug) {
    DbError e = DbError::sql("say \"hi\"\nthere");
    EXPECT_EQ(e.display(), "SQL error: say \"hi\"\nthere");
    // The debug text holds a backslash and an n where the message has a real line break, so the
    // literal here is escaped twice.
    EXPECT_EQ(e.debug(), "Sql(\"say \\\"hi\\\"\\nthere\")");
}

TEST(DbError, IoKeepsTheSystemError) {
    DbError e = DbError::io_errno(ENOENT);
    EXPECT_EQ(e.kind(), ErrorKind::Io);
    EXPECT_EQ(e.os_code(), ENOENT);
    // The wording and the number 2 are the system's own for ENOENT, so both expectations depend on
    // the platform, here Linux.
    EXPECT_EQ(e.display(), "I/O error: No such file or directory");
    EXPECT_EQ(e.debug(), "Io(Os { code: 2, text: \"No such file or directory\" })");
}

TEST(DbError, BusyErrorsAreRetryableUnlessABudgetIsExhausted) {
    struct Case {
        const char* message;
        bool retryable;
    };
    // The word "budget" alone does not decide: the mutation budget row stays retryable, while a
    // memory budget, a transaction budget and "exceeded the budget" are not.
    const Case cases[] = {
        {"table 'a.b' is pinned by an open transaction; retry after it commits or rolls back", true},
        {"DML statement staging exceeded the mutation budget (5 > 4 bytes); narrow the statement", true},
        {"scan exceeded the query memory budget (1 bytes, local limit 2 bytes)", false},
        {"over the transaction budget", false},
        {"work exceeded the budget", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.message);
        DbError e = DbError::resource_busy(c.message);
        EXPECT_EQ(e.is_retryable(), c.retryable);
        if (c.retryable) {
            // rfind with position 0 can match only at the start, so this is a prefix test; the
            // advice that follows the message is compared in full further down.
            EXPECT_EQ(e.client_text().rfind(std::string("[RETRYABLE] resource busy: ") + c.message, 0), 0u);
        } else {
            EXPECT_EQ(e.client_text(), e.display());
        }
    }
    // The marker belongs to busy errors; an SQL error reaches the client as its plain display
    // text.
    EXPECT_EQ(DbError::sql("pinned").client_text(), "SQL error: pinned");
    // The whole text, byte for byte: 22 blanks before "built-in" and before the U+2014 dash.
    const std::string blanks(22, ' ');
    EXPECT_EQ(DbError::resource_busy("slots full").client_text(),
              "[RETRYABLE] resource busy: slots full (transient server-side contention; the" + blanks +
                  "built-in client auto-retries this only for read-only statements" + blanks +
                  "\xE2\x80\x94 SELECT/SHOW/EXPLAIN; writes must be retried by the application)");
    // The budget test is case-sensitive: a capitalised "Memory Budget" is still retryable.
    EXPECT_TRUE(DbError::resource_busy("over the Memory Budget").is_retryable());
}

// A limit the statement meets on every try keeps its kind and text but is never offered for a retry.
TEST(DbError, LastingLimitsAreNotRetryable) {
    // The kind is the same as for resource_busy and the message has none of the budget phrases
    // used above, so neither of them can explain the refusal to retry.
    const DbError e = DbError::resource_limit("query result exceeded memory limit of 64 MB; add filters or LIMIT");
    EXPECT_EQ(e.kind(), ErrorKind::ResourceBusy);
    EXPECT_FALSE(e.is_retryable());
    EXPECT_EQ(e.client_text(), "resource busy: query result exceeded memory limit of 64 MB; add filters or LIMIT");
    // A copy has to carry the retry decision along, or an error passed on by value would become
    // retryable.
    const DbError copy = e;
    EXPECT_FALSE(copy.is_retryable());
    EXPECT_TRUE(DbError::resource_busy("all request slots are taken").is_retryable());
}

TEST(InternalFault, IsNotCaughtAsDbError) {
    bool caught_as_fault = false;
    try {
        // The inner handler would win if InternalFault derived from DbError. The flag checked at
        // the end also catches the case where nothing is thrown.
        try {
            unreachable("flattened above");
        } catch (const DbError&) {
            FAIL() << "an internal fault must not be caught as a DbError";
        }
    } catch (const InternalFault& f) {
        caught_as_fault = true;
        EXPECT_EQ(f.message(), "internal error: entered unreachable code: flattened above");
    }
    EXPECT_TRUE(caught_as_fault);
}

}  // namespace
}  // namespace korvel::common
