/*
 * Feeds CREATE TABLE and CREATE INDEX text to the parser and checks the tree or the exact message
 * it produces. Most cases are rows of text and expectation: expect_shown compares a printed form
 * of the tree, expect_faults the error text. Two tests also look at single fields through
 * statement_of, for what the printed form could hide. No statement is run, so the rows settle only
 * what the grammar takes; column names that do not exist and unknown index types get through here.
 * The tests share no state and can run in any order.
 */
#include <gtest/gtest.h>

#include "parser_test_util.h"
#include "storage/catalog/schema/table_meta.h"

namespace korvel::sql::parser {
namespace {

using testing::parse_error;
using testing::show_all;
using testing::statement_of;

using testing::expect_faults;
using testing::expect_shown;
using Case = testing::ShownCase;

// Checks one statement that uses nearly every option field by field, then requires a differently
// written statement to give an equal tree. A new option belongs in both texts, so that its place
// in the order is covered too.
TEST(CreateTableParser, ReadsEveryElementAndOption) {
    const Statement s = statement_of(
        "CREATE TABLE IF NOT EXISTS db.t (id INT64 PRIMARY KEY, ts TIMESTAMP, region VARCHAR, UNIQUE KEY uk (region, "
        "ts),) PARTITION BY HASH(id) TTL (ts, 86400) HOT BY (ts) INDEX (id) CLOSE AT '23:30' DURABILITY = Relaxed "
        "COMPRESSION_LEVEL 5");
    // The reference points into s, so the statement has to stay in a named variable while its
    // fields are read.
    const auto& t = *s.as_if<Statement::CreateTable>();
    EXPECT_EQ(t.name, (ObjectName{"db", "t"}));
    EXPECT_TRUE(t.if_not_exists);
    // Stops the test on a wrong count, because the next check indexes the first column.
    ASSERT_EQ(t.columns.size(), 3u);
    EXPECT_TRUE(t.columns[0].primary_key);
    EXPECT_TRUE(t.primary_key.empty());  // the column flag and the table list are independent
    // The trailing comma after this key is accepted and adds no further element.
    EXPECT_EQ(t.unique_keys, (std::vector<UniqueKeyDef>{{"uk", {"region", "ts"}}}));
    // The option that the text leaves out must stay unset rather than become an empty list.
    EXPECT_FALSE(t.cluster_by);
    ASSERT_TRUE(t.partition_by);
    EXPECT_EQ(t.partition_by->column, "id");
    // HASH(id) names no bucket count and gets 10. The count is held twice, in the strategy and in
    // param, and the two must agree.
    EXPECT_EQ(t.partition_by->strategy, (PartitionStrategy{PartitionStrategy::Hash{10}}));
    EXPECT_EQ(t.partition_by->param, 10);
    EXPECT_EQ(t.ttl, (TtlDef{"ts", 86400}));
    // INDEX and CLOSE AT belong to the HOT BY clause, so all three values end up in one
    // definition.
    EXPECT_EQ(t.hot, (HotDef{"ts", "id", "23:30"}));
    EXPECT_EQ(t.durability, Durability::Relaxed);
    EXPECT_EQ(t.compression_level, 5);

    // Same content, other spelling: the options come in reverse order, the equals signs move, TTL
    // loses its parentheses and comma, CLOSE AT comes before INDEX, and the bucket count 10 is
    // written out. Equality with s therefore proves both the default count and that none of these
    // choices leaves a trace in the tree.
    const Statement reordered = statement_of(
        "CREATE TABLE IF NOT EXISTS db.t (id INT64 PRIMARY KEY, ts TIMESTAMP, region VARCHAR, UNIQUE KEY uk (region, "
        "ts)) COMPRESSION_LEVEL = 5 DURABILITY relaxed HOT BY (ts) CLOSE AT '23:30' INDEX (id) TTL ts 86400 "
        "PARTITION BY HASH(id, 10)");
    EXPECT_EQ(reordered, s);
}

// Keys and columns may come in any order within the parentheses. Two PRIMARY KEY clauses are
// joined, so (a) and (b) give the key (a, b) instead of a fault. A key may name a column that the
// table lacks, as b in PRIMARY KEY (a, b) beside the single column a. A unique key is named only
// after KEY or INDEX, and those two words leave no difference in the tree.
TEST(CreateTableParser, ReadsElements) {
    expect_shown({
        {"CREATE TABLE t (a INT32,)", "CreateTable(t; a INT32)"},
        {"CREATE TABLE t (a INT32, b VARCHAR(20) NOT NULL)", "CreateTable(t; a INT32, b VARCHAR(20, 0) NOT NULL)"},
        {"CREATE TABLE t (a INT32, b INT32, PRIMARY KEY (a), PRIMARY KEY (b))",
         "CreateTable(t; a INT32, b INT32; PRIMARY KEY (a, b))"},
        {"CREATE TABLE t (PRIMARY KEY (a, b), a INT32)", "CreateTable(t; a INT32; PRIMARY KEY (a, b))"},
        {"CREATE TABLE t (a INT32, UNIQUE (a, b), UNIQUE KEY (a), UNIQUE KEY uk (a), UNIQUE INDEX ui (a), unique index "
         "uj (a))",
         "CreateTable(t; a INT32; UNIQUE (a, b); UNIQUE (a); UNIQUE uk (a); UNIQUE ui (a); UNIQUE uj (a))"},
        // The contextual words stay usable as names.
        {"CREATE TABLE ttl (ttl INT64, \"index\" INT64, durability INT32) TTL ttl 60",
         "CreateTable(ttl; ttl INT64, index INT64, durability INT32; TTL ttl 60)"},
    });
}

// Ranges are not judged here: zero buckets and compression level 99 are read as written, while
// 2147483647 is the largest TTL that fits. A bare name partitions by value and keeps its case;
// Month, YEAR or a quoted "day" followed by parentheses picks a date strategy. INDEX may be
// repeated inside HOT BY and the last one wins, so (a) then (b) gives b. The closing time may be a
// bare word, and DURABILITY also takes a quoted identifier.
TEST(CreateTableParser, ReadsTableOptions) {
    expect_shown({
        {"CREATE TABLE t (a INT32) CLUSTER BY (a, b)", "CreateTable(t; a INT32; CLUSTER BY (a, b))"},
        {"CREATE TABLE t (a INT32) CLUSTER BY a, b", "CreateTable(t; a INT32; CLUSTER BY (a, b))"},
        {"CREATE TABLE t (a INT32) PARTITION BY HASH(id, 32)", "CreateTable(t; a INT32; PARTITION BY Hash(32) id param 32)"},
        {"CREATE TABLE t (a INT32) PARTITION BY MOD(id, 7)", "CreateTable(t; a INT32; PARTITION BY Mod(7) id param 7)"},
        {"CREATE TABLE t (a INT32) PARTITION BY HASH(id, 0)", "CreateTable(t; a INT32; PARTITION BY Hash(0) id param 0)"},
        {"CREATE TABLE t (a INT32) PARTITION BY region", "CreateTable(t; a INT32; PARTITION BY Value region)"},
        {"CREATE TABLE t (a INT32) PARTITION BY Region", "CreateTable(t; a INT32; PARTITION BY Value Region)"},
        {"CREATE TABLE t (a INT32) PARTITION BY Month(ts)", "CreateTable(t; a INT32; PARTITION BY Month ts)"},
        {"CREATE TABLE t (a INT32) PARTITION BY \"day\"(ts)", "CreateTable(t; a INT32; PARTITION BY Day ts)"},
        {"CREATE TABLE t (a INT32) PARTITION BY YEAR(ts)", "CreateTable(t; a INT32; PARTITION BY Year ts)"},
        {"CREATE TABLE t (a INT32) TTL ts 86400", "CreateTable(t; a INT32; TTL ts 86400)"},
        {"CREATE TABLE t (a INT32) ttl ts INTERVAL 60", "CreateTable(t; a INT32; TTL ts 60)"},
        {"CREATE TABLE t (a INT32) TTL (ts INTERVAL 2147483647)", "CreateTable(t; a INT32; TTL ts 2147483647)"},
        {"CREATE TABLE t (a INT32) HOT BY (ts)", "CreateTable(t; a INT32; HOT BY ts)"},
        {"CREATE TABLE t (a INT32) HOT BY (ts) INDEX (a) INDEX (b) CLOSE AT late",
         "CreateTable(t; a INT32; HOT BY ts INDEX b CLOSE 'late')"},
        {"CREATE TABLE t (a INT32) DURABILITY STRICT", "CreateTable(t; a INT32; DURABILITY Strict)"},
        {"CREATE TABLE t (a INT32) durability = \"Strict\"", "CreateTable(t; a INT32; DURABILITY Strict)"},
        {"CREATE TABLE t (a INT32) COMPRESSION_LEVEL 0", "CreateTable(t; a INT32; COMPRESSION_LEVEL 0)"},
        {"CREATE TABLE t (a INT32) compression_level = 99", "CreateTable(t; a INT32; COMPRESSION_LEVEL 99)"},
        // A TTL unit is not read: it is left for the next statement.
        {"CREATE TABLE t (a INT32) TTL ts 60; SELECT 1", "CreateTable(t; a INT32; TTL ts 60) | Select(1)"},
    });
}

// An option is taken once. Its second appearance is not read as an option, so the statement ends
// before it and the leftover word is reported as unexpected. This differs from PRIMARY KEY clauses
// and from INDEX within HOT BY, which may repeat. A comma does not separate options, and a unit
// after the TTL number is left over in the same way.
TEST(CreateTableParser, EndsTheStatementAtARepeatedOrForeignToken) {
    expect_faults({
        {"CREATE TABLE t (a INT32) PARTITION BY DAY(ts) PARTITION BY MONTH(ts)", "unexpected token: PARTITION"},
        {"CREATE TABLE t (a INT32) COMPRESSION_LEVEL 1 COMPRESSION_LEVEL 2", "unexpected token: COMPRESSION_LEVEL"},
        {"CREATE TABLE t (a INT32) TTL ts 60 TTL ts 70", "unexpected token: TTL"},
        {"CREATE TABLE t (a INT32) TTL ts 60, DURABILITY strict", "unexpected token: ,"},
        {"CREATE TABLE t (a INT32) TTL ts 60 DAYS", "unexpected token: DAYS"},
    });
}

// The texts are compared exactly, including how the offending token is printed. The general
// messages put quotes around the token, so the string 'x' appears as ''x'' and the end of input as
// 'EOF'; the messages of single clauses differ in this. DURABILITY lowers the word before checking
// it, so Fast is reported as 'fast'. One trailing comma is allowed after the table's elements, but
// not in a key's column list or after CLUSTER BY, and at least one element is needed.
TEST(CreateTableParser, ReportsFaults) {
    expect_faults({
        {"CREATE TABLE t ()", "expected identifier, got ')'"},
        {"CREATE TABLE t (a INT32,,)", "expected identifier, got ','"},
        {"CREATE TABLE t (a INT32, PRIMARY KEY ())", "expected identifier, got ')'"},
        {"CREATE TABLE t (a INT32, PRIMARY KEY (a,))", "expected identifier, got ')'"},
        {"CREATE TABLE t (a INT32, UNIQUE uk (a))", "expected '(', got 'uk'"},
        {"CREATE TABLE t (id INT64 PRIMARY KEY NOT NULL)", "expected ')', got 'NOT'"},
        {"CREATE TABLE t (a INT32", "expected ')', got 'EOF'"},
        {"CREATE TABLE IF EXISTS t (a INT32)", "expected 'NOT', got 'EXISTS'"},
        {"CREATE TABLE t (a INT32) CLUSTER BY a,", "expected identifier, got 'EOF'"},
        {"CREATE TABLE t (a INT32) CLUSTER a", "expected 'BY', got 'a'"},
        {"CREATE TABLE t (a INT32) PARTITION BY MOD(id)", "expected ',', got ')'"},
        {"CREATE TABLE t (a INT32) PARTITION BY day", "expected '(', got 'EOF'"},
        {"CREATE TABLE t (a INT32) PARTITION BY 'x'", "expected identifier, got ''x''"},
        {"CREATE TABLE t (a INT32) TTL ts 0", "TTL duration must be a positive number of seconds"},
        {"CREATE TABLE t (a INT32) TTL ts -5", "TTL duration must be a positive number of seconds"},
        {"CREATE TABLE t (a INT32) TTL (ts, 60", "expected ')', got 'EOF'"},
        {"CREATE TABLE t (a INT32) TTL (ts, 0", "expected ')', got 'EOF'"},  // the parenthesis is checked first
        {"CREATE TABLE t (a INT32) TTL ts 'x'", "expected integer, got ''x''"},
        {"CREATE TABLE t (a INT32) HOT BY (ts) KEEP 7 DAYS",
         "HOT KEEP N DAYS is no longer supported; use HOT BY (...) INDEX (...) [CLOSE AT 'HH:MM']"},
        {"CREATE TABLE t (a INT32) HOT KEEP 7 DAYS", "expected 'BY', got 'KEEP'"},
        {"CREATE TABLE t (a INT32) HOT BY (ts) CLOSE '23:30'", "expected AT in HOT CLOSE clause, got '23:30'"},
        {"CREATE TABLE t (a INT32) HOT BY (ts) CLOSE AT 2330", "expected close time in HOT CLOSE AT clause, got 2330"},
        {"CREATE TABLE t (a INT32) DURABILITY fast", "expected DURABILITY = STRICT or RELAXED, got 'fast'"},
        {"CREATE TABLE t (a INT32) DURABILITY = Fast", "expected DURABILITY = STRICT or RELAXED, got 'fast'"},
        {"CREATE TABLE t (a INT32) DURABILITY 'strict'", "expected identifier, got ''strict''"},
        {"CREATE TABLE t (a INT32) COMPRESSION_LEVEL x", "expected integer, got 'x'"},
        {"CREATE UNIQUE TABLE t (a INT32)", "expected INDEX after CREATE, got TABLE"},
        {"CREATE VIEW v", "expected TABLE, DATABASE, USER, ROLE, or INDEX after CREATE, got VIEW"},
        {"CREATE", "expected TABLE, DATABASE, USER, ROLE, or INDEX after CREATE, got EOF"},
    });
}

// Integers that do not fit 32 bits are refused, not narrowed: TTL ts 4294967297 would otherwise be a TTL of one
// second that purges rows, and HASH(id, 4294967306) ten buckets.
TEST(CreateTableParser, RefusesIntegersBeyondThirtyTwoBits) {
    // 2147483648 is one past the largest signed 32-bit value. Cut to 32 bits, the other rows would
    // turn into plausible settings: level 4294967299 into 3, MOD -4294967296 into 0 and
    // VARCHAR(4294967551) into VARCHAR(255). The message tells too large from too small by the
    // side on which the number leaves the range.
    expect_faults({
        {"CREATE TABLE t (a INT32) TTL ts 4294967297",
         "invalid integer '4294967297': number too large to fit in target type"},
        {"CREATE TABLE t (a INT32) TTL (ts, 2147483648)",
         "invalid integer '2147483648': number too large to fit in target type"},
        {"CREATE TABLE t (a INT32) COMPRESSION_LEVEL 4294967299",
         "invalid integer '4294967299': number too large to fit in target type"},
        {"CREATE TABLE t (a INT32) PARTITION BY HASH(id, 4294967306)",
         "invalid integer '4294967306': number too large to fit in target type"},
        {"CREATE TABLE t (a INT32) PARTITION BY MOD(id, -4294967296)",
         "invalid integer '-4294967296': number too small to fit in target type"},
        {"CREATE TABLE t (a VARCHAR(4294967551))", "invalid integer '4294967551': number too large to fit in target type"},
    });
}

// The type is stored in lower case whether it was written bare or as a quoted identifier, so
// MinMax and "Bloom" become minmax and bloom. Any word is taken as a type at this stage.
TEST(CreateIndexParser, ReadsIndexes) {
    expect_shown({
        {"CREATE INDEX i ON t (a)", "CreateIndex(i ON t (a))"},
        {"create index i on t (a)", "CreateIndex(i ON t (a))"},
        {"CREATE UNIQUE INDEX IF NOT EXISTS i ON db.t (a, b) TYPE MinMax",
         "CreateIndex(UNIQUE IF NOT EXISTS i ON db.t (a, b) TYPE minmax)"},
        {"CREATE INDEX i ON t (a) TYPE SET", "CreateIndex(i ON t (a) TYPE set)"},
        {"CREATE INDEX i ON t (a) TYPE BLOOM", "CreateIndex(i ON t (a) TYPE bloom)"},
        {"CREATE INDEX i ON t (a) type brin", "CreateIndex(i ON t (a) TYPE brin)"},  // refused when it runs
        {"CREATE INDEX i ON t (a) TYPE \"Bloom\"", "CreateIndex(i ON t (a) TYPE bloom)"},
    });
    // The same text as in the table above, read field by field, so that the flags, the column list
    // and the stored type are checked without the printer in between.
    const Statement s = statement_of("CREATE UNIQUE INDEX IF NOT EXISTS i ON db.t (a, b) TYPE MinMax");
    const auto& index = *s.as_if<Statement::CreateIndex>();
    EXPECT_TRUE(index.unique && index.if_not_exists);
    EXPECT_EQ(index.columns, (std::vector<std::string>{"a", "b"}));
    EXPECT_EQ(index.index_type, "minmax");
    // Without TYPE the field is unset, which keeps a missing type apart from any written one.
    EXPECT_FALSE(statement_of("CREATE INDEX i ON t (a)").as_if<Statement::CreateIndex>()->index_type);
    // HASH is a keyword, yet a type name here: the statement refuses it when it runs.
    EXPECT_EQ(statement_of("CREATE INDEX i ON t (a) TYPE hash").as_if<Statement::CreateIndex>()->index_type, "hash");
}

// The type must be a word, so the string 'bloom' is refused where the identifier "Bloom" is
// accepted. The index name is required: ON in its place is not taken as a name. After the column
// list only TYPE continues the statement, which makes USING a leftover token. UNIQUE commits the
// statement to INDEX, so KEY fails there although it may follow UNIQUE inside a table definition.
TEST(CreateIndexParser, ReportsFaults) {
    expect_faults({
        {"CREATE INDEX i ON t (a) TYPE 'bloom'", "expected index type name, got 'bloom'"},
        {"CREATE INDEX i ON t (a) TYPE", "expected index type name, got EOF"},
        {"CREATE INDEX i ON t (a) USING bloom", "unexpected token: USING"},
        {"CREATE INDEX ON t (a)", "expected identifier, got 'ON'"},
        {"CREATE INDEX i t (a)", "expected 'ON', got 't'"},
        {"CREATE INDEX i ON t ()", "expected identifier, got ')'"},
        {"CREATE INDEX i ON t (a,)", "expected identifier, got ')'"},
        {"CREATE INDEX IF EXISTS i ON t (a)", "expected 'NOT', got 'EXISTS'"},
        {"CREATE UNIQUE KEY k ON t (a)", "expected INDEX after CREATE, got KEY"},
        {"CREATE UNIQUE", "expected INDEX after CREATE, got EOF"},
    });
}

}  // namespace
}  // namespace korvel::sql::parser
