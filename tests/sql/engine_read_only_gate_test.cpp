/*
 * Runs sample statements through is_read_only_statement, then probes starts_with_keyword directly,
 * to pin that a keyword counts only when a separator follows it.
 */
#include "sql/execution/services/read_only_gate.h"

#include <gtest/gtest.h>

namespace korvel::sql::execution::engine::read_only_gate {
namespace {

TEST(ReadOnlyGate, PassesReadingKeywordsFollowedByASeparator) {
    struct Case {
        const char* sql;
        bool passes;
    };
    // The literal with \x80 is split before the 1 because a hex escape takes in each hex digit
    // after it, and \x801 does not fit a char. Leading white space is skipped but a leading
    // comment is not, so the SELECT behind one does not pass.
    const Case cases[] = {
        {"select 1", true},
        {"   SHOW TABLES", true},
        {"\xe2\x80\x83\xc2\xa0SELECT 1", true},  // Unicode white space before
        {"SELECT\xe3\x80\x80" "1", true},             // and after the keyword
        {"(SELECT 1)", true},
        {"DESC t", true},
        {"DESCRIBE TABLE t", true},
        {"KILL QUERY 5", true},
        {"select;", true},
        {"explain(", true},
        {"PAUSE\n", true},
        {"resume\t", true},
        {"USE main", true},
        {"INSERT INTO t VALUES (1)", false},
        {"SELECT", false},  // the keyword alone
        {"SELECTX 1", false},
        {"DESCRIBEX t", false},
        {"ANALYZE t", false},
        {"-- comment\nSELECT 1", false},
        {"", false},
        {"   ", false},
        {"PAUSED", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.sql);
        EXPECT_EQ(is_read_only_statement(c.sql), c.passes);
    }
    // DESC is a prefix of DESCRIBE, but the R after its four letters is no separator, so the
    // shorter keyword must not match.
    EXPECT_TRUE(starts_with_keyword("DESCRIBE x", "DESCRIBE"));
    EXPECT_FALSE(starts_with_keyword("DESCRIBE x", "DESC"));
}

}  // namespace
}  // namespace korvel::sql::execution::engine::read_only_gate
