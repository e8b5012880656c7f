/*
 * Feeds ALTER, DROP and TRUNCATE texts to the SQL parser and compares the outcome with an exact
 * text. Accepted input goes through expect_shown, which pairs each SQL text with the display form
 * of its statement. Refused input goes through expect_faults, which pairs it with the whole error
 * message, so rewording a message in the parser breaks these tables. Where the display form hides
 * or flattens a value, statement_of supplies the parsed Statement for a structural comparison.
 */
#include <gtest/gtest.h>

#include "parser_test_util.h"

namespace korvel::sql::parser {
namespace {

using testing::parse_error;
using testing::show_all;
using testing::statement_of;

using testing::expect_faults;
using testing::expect_shown;
using Case = testing::ShownCase;

// Operations keep source order and repeats: setting COMPRESSION_LEVEL twice yields two entries.
// The list may end in a comma or be empty altogether. Several spellings meet in one form: KEY and
// INDEX after DROP, a level with or without "=", and a TTL given bare or as a parenthesised
// INTERVAL.
TEST(AlterTableParser, ReadsOperationsInOrder) {
    expect_shown({
        {"ALTER TABLE t ADD COLUMN c INT32, DROP COLUMN d, RENAME COLUMN a TO b",
         "AlterTable(t; AddColumn c INT32, DropColumn d, RenameColumn a TO b)"},
        {"ALTER TABLE t ADD COLUMN c INT32, DROP COLUMN d, RENAME COLUMN a TO b,",
         "AlterTable(t; AddColumn c INT32, DropColumn d, RenameColumn a TO b)"},
        {"ALTER TABLE db.t", "AlterTable(db.t)"},
        {"ALTER TABLE t DROP INDEX i, DROP KEY j, drop index k", "AlterTable(t; DropIndex i, DropIndex j, DropIndex k)"},
        {"ALTER TABLE t DROP TTL, SET TTL ts 3600, SET TTL (ts INTERVAL 60)",
         "AlterTable(t; DropTtl, SetTTL ts 3600, SetTTL ts 60)"},
        {"ALTER TABLE t SET COMPRESSION_LEVEL = DEFAULT", "AlterTable(t; SetCompressionLevel DEFAULT)"},
        {"ALTER TABLE t SET COMPRESSION_LEVEL 9, SET compression_level = 9",
         "AlterTable(t; SetCompressionLevel 9, SetCompressionLevel 9)"},
        {"ALTER TABLE t SET HOT BY (ts) INDEX (id) CLOSE AT '22:00'",
         "AlterTable(t; SetHOT BY ts INDEX id CLOSE '22:00')"},
        {"ALTER TABLE t DROP PARTITION \"7\", TRUNCATE PARTITION p2024",
         "AlterTable(t; DropPartition 7, TruncatePartition p2024)"},
        {"ALTER TABLE t ADD UNIQUE KEY uk (a, b), ADD UNIQUE (c)", "AlterTable(t; AddUNIQUE uk (a, b), AddUNIQUE (c))"},
        {"ALTER TABLE t MODIFY COLUMN c INT64 NOT NULL DEFAULT 0",
         "AlterTable(t; ModifyColumn c INT64 NOT NULL DEFAULT Literal(Int64(Some(0))))"},
        {"ALTER TABLE t RENAME TO u", "AlterTable(t; RenameTable u)"},
    });
    // The shown word DEFAULT could stand for a level of its own; comparing the operation itself
    // proves that it is stored as an empty optional.
    const Statement s = statement_of("ALTER TABLE t SET COMPRESSION_LEVEL = DEFAULT");
    const auto& op = s.as_if<Statement::AlterTable>()->operations.at(0);
    EXPECT_EQ(op, (AlterTableOperation{AlterTableOperation::SetCompressionLevel{std::nullopt}}));
}

// A missing comma is no fault in itself. The operation list simply ends there, and the leftover
// tokens are read as the start of another statement.
TEST(AlterTableParser, EndsTheStatementWhereAnOperationLacksItsComma) {
    // In the first text the second DROP is therefore a top-level DROP, which explains why its
    // message lists TABLE, DATABASE and so on although COLUMN is valid inside ALTER TABLE. RENAME
    // TO takes a single identifier, so the dot of "db2.u" is left over.
    expect_faults({
        {"ALTER TABLE t ADD COLUMN c INT32 DROP COLUMN d",
         "expected TABLE, DATABASE, USER, ROLE, INDEX after DROP, got COLUMN"},
        {"ALTER TABLE t RENAME TO db2.u", "unexpected token: ."},
        {"ALTER TABLE t DROP TTL SET TTL ts 5", "unexpected token: SET"},
    });
    // The rest happens to be a statement of its own.
    EXPECT_EQ(show_all("ALTER TABLE t DROP COLUMN c TRUNCATE u"), "AlterTable(t; DropColumn c) | Truncate(u)");
}

// The word COLUMN is mandatory after ADD, DROP and MODIFY, and a partition name must be an
// identifier, so a bare 7 fails where the quoted "7" is accepted.
TEST(AlterTableParser, ReportsFaults) {
    // The large numbers are picked to expose silent narrowing to 32 bits: 4294967297 is 2^32 + 1
    // and would wrap to a valid TTL of 1, and 4294967299 would wrap to level 3. Both have to be
    // refused by range instead.
    expect_faults({
        {"ALTER TABLE t SET DURABILITY RELAXED", "expected HOT, TTL or COMPRESSION_LEVEL after SET in ALTER TABLE"},
        {"ALTER TABLE t MODIFY c INT64", "expected 'COLUMN', got 'c'"},
        {"ALTER TABLE t ADD c INT32", "expected 'COLUMN', got 'c'"},
        {"ALTER TABLE t DROP c", "expected 'COLUMN', got 'c'"},
        {"ALTER TABLE t ADD PARTITION p",
         "ADD PARTITION is not supported: partitions are created implicitly by PARTITION BY when rows are written; "
         "use DROP PARTITION or TRUNCATE PARTITION to remove one"},
        {"ALTER TABLE t TRUNCATE p", "expected PARTITION after TRUNCATE in ALTER TABLE"},
        {"ALTER TABLE t DROP PARTITION 7", "expected identifier, got '7'"},
        {"ALTER TABLE t RENAME x", "expected COLUMN or TO after RENAME"},
        {"ALTER TABLE t RENAME COLUMN a b", "expected 'TO', got 'b'"},
        {"ALTER TABLE t SET TTL ts 0", "TTL duration must be a positive number of seconds"},
        {"ALTER TABLE t SET TTL ts 4294967297", "invalid integer '4294967297': number too large to fit in target type"},
        {"ALTER TABLE t SET COMPRESSION_LEVEL = 'x'", "expected integer, got ''x''"},
        {"ALTER TABLE t SET COMPRESSION_LEVEL 4294967299",
         "invalid integer '4294967299': number too large to fit in target type"},
        {"ALTER TABLE t SET HOT (ts)", "expected 'BY', got '('"},
        {"ALTER TABLE t ADD COLUMN c DECIMAL(10, 19)", "decimal scale 19 exceeds supported maximum 18"},
        {"ALTER ROLE r", "expected TABLE or USER after ALTER, got ROLE"},
        {"ALTER t", "expected TABLE or USER after ALTER, got t"},
    });
}

// Unlike ALTER TABLE, the operations of ALTER USER follow each other with no comma, and a comma
// ends the statement with a fault. An empty operation list is accepted here too.
TEST(AlterUserParser, ReadsOperationsWithoutSeparators) {
    expect_shown({
        {"ALTER USER u IDENTIFIED BY 'pw' LOCK",
         "AlterUser { name: \"u\", operations: [SetPassword { password: \"***\" }, Lock] }"},
        {"ALTER USER u UNLOCK", "AlterUser { name: \"u\", operations: [Unlock] }"},
        {"ALTER USER u", "AlterUser { name: \"u\", operations: [] }"},
        {"ALTER USER u PASSWORD = 'pw'", "AlterUser { name: \"u\", operations: [SetPassword { password: \"***\" }] }"},
    });
    // The display form masks the password, so only a structural comparison can show what was read:
    // the doubled quote in 'new''pw' becomes one, giving new'pw.
    const Statement s = statement_of("ALTER USER u PASSWORD = 'new''pw'");
    EXPECT_EQ(s, (Statement{Statement::AlterUser{"u", {{AlterUserOperation::SetPassword{"new'pw"}}}}}));
    // Error messages mask the offending token as well, whether it is the bare word secret or a
    // string placed where BY belongs, so a mistyped statement does not echo a password.
    expect_faults({
        {"ALTER USER u IDENTIFIED BY secret", "expected password string, got '***'"},
        {"ALTER USER u IDENTIFIED 'pw'", "expected 'BY', got '***'"},
        {"ALTER USER u LOCK, UNLOCK", "unexpected token: ,"},
    });
}

// DROP takes one object, so a comma after the name is left over and refused. Tables may be
// qualified by a database, also after ON, while a database name is a single identifier.
TEST(DropParser, ReadsOneObject) {
    expect_shown({
        {"DROP TABLE IF EXISTS db.t", "DropTable(IF EXISTS db.t)"},
        {"DROP TABLE t", "DropTable(t)"},
        {"DROP DATABASE IF EXISTS sales", "DropDatabase(IF EXISTS sales)"},
        {"DROP USER bob", "DropUser(bob)"},
        {"DROP ROLE IF EXISTS analyst", "DropRole(IF EXISTS analyst)"},
        {"DROP INDEX IF EXISTS i ON db.t", "DropIndex(IF EXISTS i ON db.t)"},
        {"drop index i on t", "DropIndex(i ON t)"},
        {"TRUNCATE t", "Truncate(t)"},
        {"TRUNCATE TABLE db.t", "Truncate(db.t)"},
    });
    // The optional word TABLE leaves no trace in the parsed statement.
    EXPECT_EQ(statement_of("TRUNCATE t"), statement_of("TRUNCATE TABLE t"));
    // Once IF follows DROP TABLE, EXISTS is required; IF is not tried as a table name. TRUNCATE
    // has no IF EXISTS form, so there IF fails as an identifier.
    expect_faults({
        {"DROP TABLE IF t", "expected 'EXISTS', got 't'"},
        {"DROP TABLE a, b", "unexpected token: ,"},
        {"DROP INDEX i", "expected 'ON', got 'EOF'"},
        {"DROP VIEW v", "expected TABLE, DATABASE, USER, ROLE, INDEX after DROP, got VIEW"},
        {"DROP DATABASE db.x", "unexpected token: ."},
        {"TRUNCATE TABLE IF EXISTS t", "expected identifier, got 'IF'"},
    });
}

}  // namespace
}  // namespace korvel::sql::parser
