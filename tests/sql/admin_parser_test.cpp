/*
 * Pins the text forms of the administrative SQL statements to what the parser makes of them.
 * Tables pair an SQL string with either a printed rendering of the parsed statements or the exact
 * error message, and loops feed them to show_all or parse_error. Since whole strings are compared,
 * rewording a message or changing a rendering breaks these tests even when the grammar stays the
 * same. The last test leaves the tables and parses on a stack of limited size, to check that deep
 * nesting ends in an error and not in a stack overflow.
 */
#include <string>

#include <gtest/gtest.h>

#include "parser_test_util.h"

namespace korvel::sql::parser {
namespace {

using testing::parse_error;
using testing::kNesting;
using testing::run_on_stack;
using testing::show_all;

using Case = testing::ShownCase;

// Ends in "got " on purpose: the first table of ReportsFaults holds only the offending token,
// which is appended here. "SHOW" alone gives "... after SHOW, got EOF", and a string token keeps
// its quotes, as in "got 'x'".
constexpr std::string_view kShowMessage =
    "expected TABLES, DATABASES, COLUMNS, INDEXES, CREATE, USER, ROLE, GRANTS, PARTITIONS, STATS, ENGINES, "
    "PROCESSLIST, after SHOW, got ";

// Keywords match in any letter case, and a quoted "on" still serves as ON in REBUILD UNIQUE INDEX.
// Different spellings may share one rendering: FULL before or after PROCESSLIST gives
// ShowProcesslist(FULL). Optional parts that are absent print as empty parentheses.
TEST(AdminParser, ReadsEveryForm) {
    const Case cases[] = {
        {"SHOW TABLES", "ShowTables()"},
        {"SHOW TABLES FROM db1", "ShowTables(db1)"},
        {"SHOW TABLES in db1", "ShowTables(db1)"},
        {"SHOW DATABASES", "ShowDatabases"},
        {"SHOW COLUMNS FROM db.t", "ShowColumns(db.t)"},
        {"DESCRIBE TABLE t", "ShowColumns(t)"},
        {"SHOW index from t", "ShowIndexes(t)"},
        {"SHOW INDEXES FROM t", "ShowIndexes(t)"},
        {"SHOW UNIQUE INDEX STATUS FROM t", "ShowUniqueIndexStatus(t)"},
        {"show unique indexes status from db.t", "ShowUniqueIndexStatus(db.t)"},
        {"SHOW CREATE TABLE db.t", "ShowCreateTable(db.t)"},
        {"SHOW USER", "ShowUsers"},
        {"SHOW ROLE", "ShowRoles"},
        {"SHOW GRANTS", "ShowGrants()"},
        {"SHOW GRANTS FOR alice", "ShowGrants(alice)"},
        {"SHOW PARTITIONS", "ShowPartitions()"},
        {"SHOW PARTITIONS FROM db.t", "ShowPartitions(db.t)"},
        {"SHOW STATS", "ShowStats"},
        {"SHOW PERFORMANCE BASELINES", "ShowPerformanceBaselines"},
        {"SHOW ENGINES", "ShowEngines"},
        {"SHOW PROCESSLIST", "ShowProcesslist()"},
        {"SHOW FULL PROCESSLIST", "ShowProcesslist(FULL)"},
        {"SHOW PROCESSLIST FULL", "ShowProcesslist(FULL)"},
        {"EXPLAIN SELECT 1", "Explain(Select(1))"},
        {"EXPLAIN ANALYZE SELECT 1", "Explain(ANALYZE Select(1))"},
        {"EXPLAIN DELETE FROM t", "Explain(Delete(t))"},
        {"EXPLAIN EXPLAIN SHOW STATS", "Explain(Explain(ShowStats))"},
        {"BEGIN", "Begin"},
        {"BEGIN TRANSACTION", "Begin"},
        {"BEGIN TXN", "Begin"},
        {"COMMIT txn", "Commit"},
        {"ROLLBACK TRANSACTION", "Rollback"},
        {"FLUSH", "FlushTable()"},
        {"FLUSH TABLE", "FlushTable()"},
        {"FLUSH TABLE db1.t", "FlushTable(db1.t)"},
        {"OPTIMIZE TABLE t", "OptimizeTable(t)"},
        {"OPTIMIZE TABLE t ON PARTITION '2024-01'", "OptimizeTable(t ON PARTITION 2024-01)"},
        {"OPTIMIZE TABLE t ON PARTITION p1", "OptimizeTable(t ON PARTITION p1)"},
        {"ANALYZE TABLE db.t", "AnalyzeTable(db.t)"},
        {"REBUILD UNIQUE INDEX ON t", "RebuildUniqueIndex(ON t)"},
        {"REBUILD UNIQUE INDEXES uk_email ON db1.t", "RebuildUniqueIndex(uk_email ON db1.t)"},
        {"REBUILD UNIQUE INDEX uk \"on\" t", "RebuildUniqueIndex(uk ON t)"},
        {"RESET PERFORMANCE BASELINES", "ResetPerformanceBaselines"},
        {"reset performance baselines", "ResetPerformanceBaselines"},
        {"KILL QUERY 42", "KillQuery(42)"},
        {"KILL query 0", "KillQuery(0)"},
        {"KILL QUERY 9223372036854775807", "KillQuery(9223372036854775807)"},  // the whole token, not 32 bits
        {"PAUSE", "PauseFlush"},
        {"RESUME", "ResumeFlush"},
        // A statement ends where its parser stops.
        {"PAUSE FLUSH", "PauseFlush | FlushTable()"},
        {"FLUSH TABLE PAUSE", "FlushTable() | PauseFlush"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.sql);
        // Statements are joined with " | ", so "PAUSE FLUSH" must yield two statements although no
        // semicolon stands between them.
        EXPECT_EQ(show_all(c.sql), c.shown);
    }
}

TEST(AdminParser, ReportsFaults) {
    // These words match nothing that may follow SHOW, so they share one long message and differ in
    // the last token alone.
    const Case cases[] = {
        {"SHOW users", "users"},
        {"SHOW", "EOF"},
        {"SHOW FOO", "FOO"},
        {"SHOW 'x'", "'x'"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.sql);
        EXPECT_EQ(parse_error(c.sql), std::string(kShowMessage) + std::string(c.shown));
    }
    // Here the whole message is spelled out, because it depends on how far the parser got. STATS
    // after SHOW PERFORMANCE fails as a non-identifier, while "baseline" passes as an identifier
    // and fails the later comparison with BASELINES.
    const Case faults[] = {
        {"SHOW TABLES FROM db1.x", "unexpected token: ."},
        {"SHOW COLUMNS IN t", "expected 'FROM', got 'IN'"},
        {"SHOW UNIQUE KEYS", "expected INDEX after SHOW UNIQUE, got KEYS"},
        {"SHOW UNIQUE INDEX FROM t", "expected STATUS after SHOW UNIQUE INDEX, got FROM"},
        {"SHOW PERFORMANCE STATS", "expected identifier, got 'STATS'"},
        {"SHOW PERFORMANCE baseline", "expected BASELINES after SHOW PERFORMANCE, got baseline"},
        {"SHOW FULL TABLES", "expected 'PROCESSLIST', got 'TABLES'"},
        {"SHOW GRANTS FOR 'alice'", "expected identifier, got ''alice''"},
        {"SHOW CREATE t", "expected 'TABLE', got 't'"},
        {"DESCRIBE t", "expected 'TABLE', got 't'"},
        {"FLUSH t", "unexpected token: t"},
        {"OPTIMIZE TABLE t ON PARTITION 7", "expected identifier or string, got '7'"},
        {"OPTIMIZE TABLE t ON PARTITION", "expected identifier or string, got 'EOF'"},
        {"OPTIMIZE TABLE t ON p", "expected 'PARTITION', got 'p'"},
        {"OPTIMIZE t", "expected 'TABLE', got 't'"},
        {"ANALYZE t", "expected 'TABLE', got 't'"},
        {"REBUILD INDEX ON t", "expected UNIQUE after REBUILD, got INDEX"},
        {"REBUILD UNIQUE KEY uk ON t", "expected INDEX after REBUILD UNIQUE, got KEY"},
        {"REBUILD UNIQUE INDEX uk t", "expected ON after REBUILD UNIQUE INDEX, got t"},
        {"REBUILD UNIQUE INDEX", "expected ON after REBUILD UNIQUE INDEX, got EOF"},
        {"KILL 42", "expected QUERY after KILL, got 42"},
        {"KILL QUERY -1", "expected query id after KILL QUERY, got -1"},
        {"KILL QUERY '7'", "expected query id after KILL QUERY, got '7'"},
        {"KILL QUERY", "expected query id after KILL QUERY, got EOF"},
        {"RESET STATS", "expected identifier, got 'STATS'"},
        {"RESET performances BASELINES", "expected PERFORMANCE after RESET, got performances"},
        {"RESET PERFORMANCE baseline", "expected BASELINES after RESET PERFORMANCE, got baseline"},
        {"EXPLAIN", "unexpected token: EOF"},
        {"EXPLAIN ANALYZE", "unexpected token: EOF"},
        {"BEGIN WORK", "unexpected token: WORK"},
    };
    for (const auto& c : faults) {
        SCOPED_TRACE(c.sql);
        EXPECT_EQ(parse_error(c.sql), c.shown);
    }
}

// Each EXPLAIN is a nesting level: a long run of them stops with the nesting error on a request thread's
// stack, and the longest accepted one is released without recursion.
TEST(AdminParser, NestedExplainsCountTowardsTheNestingLimit) {
    // Puts n EXPLAIN prefixes before one inner statement, so n is the number of levels they add.
    const auto explains = [](std::size_t n, std::string_view inner) {
        std::string s;
        for (std::size_t i = 0; i < n; ++i) s += "EXPLAIN ";
        return s + std::string(inner);
    };
    run_on_stack(testing::kRequestStack, [&] {
        // A parser that recursed without counting would exhaust the stack at this depth before it
        // could report anything.
        EXPECT_EQ(parse_error(explains(100000, "SELECT 1")), kNesting);
        // One level past the limit: 1001 is refused where 1000 is accepted below.
        EXPECT_EQ(parse_error(explains(1001, "SELECT 1")), kNesting);
    });
    constexpr std::size_t kAccepted = testing::kInstrumented ? 300 : 1000;  // instrumented frames are larger
    // The parsed result is a temporary inside the lambda, so it is also destroyed on the small
    // stack. Releasing it level by level through recursion would overflow here even if parsing had
    // succeeded.
    run_on_stack(testing::kRequestStack, [&] { EXPECT_EQ(parse_sql(explains(kAccepted, "SELECT 1")).size(), 1u); });
    // The levels of the statement inside count as well.
    const std::string parens = std::string(600, '(') + "1" + std::string(600, ')');
    // Neither part passes 1000 levels by itself. Only 600 EXPLAINs and 600 parentheses counted
    // together, 1200, reach the limit, so a counter restarted for the inner statement would miss
    // this.
    run_on_stack(testing::kRequestStack, [&] { EXPECT_EQ(parse_error(explains(600, "SELECT " + parens)), kNesting); });
    // The string has 1201 characters with the digit at index 600. Taking 601 from index 300 leaves
    // 300 opening parentheses, the digit and 300 closing ones, still balanced. With 300 EXPLAINs
    // that makes 600 levels, which must pass.
    run_on_stack(testing::kRequestStack, [&] { EXPECT_EQ(parse_sql(explains(300, "SELECT " + parens.substr(300, 601))).size(), 1u); });
}

}  // namespace
}  // namespace korvel::sql::parser
