// The fast INSERT road through `Engine::execute`: which texts it takes and which fall through to the
// parser, the literal conversions per column type, one literal storing one value on both roads, the
// privilege gate before the lookup, the column-list errors, row mode and the plan cache.

#include <string>
#include <vector>

#include "base/ascii.h"
#include "batch_text_test_util.h"
#include "engine_test_util.h"
#include "sql/execution/dml_insert/fast_insert.h"

namespace korvel::sql::execution::engine::testing {
namespace {

namespace fast = dml_insert::fast;

// Opens an engine for each test and gives it short ways to run a statement and read a table back.
// Statements run in the fixture's session unless a test passes another one.
class FastInsert : public EngineTest {
  protected:
    void SetUp() override {
        EngineTest::SetUp();
        open();
    }
    // Takes any statement that should succeed, GRANT and CREATE USER included. A failed ASSERT
    // leaves only this helper, so the test itself carries on after reporting it.
    void create(const std::string& ddl) { ASSERT_EQ(error_of(ddl), "ok") << ddl; }
    // Gives one string per row with the columns joined by a bar, such as 1|a, and NULL spelt out.
    // The lists in the tests are compared in order, so they also fix the order in which rows were
    // inserted.
    std::vector<std::string> rows(const std::string& table) {
        const QueryResult r = run("SELECT * FROM " + table);
        return execution::testing::batch_texts(std::get<QueryResult::Rows>(r.value).batches);
    }
    // The stored value of the first row's first column.
    types::ScalarValue first_value(const std::string& table) {
        const QueryResult r = run("SELECT * FROM " + table);
        const auto& batches = std::get<QueryResult::Rows>(r.value).batches;
        // A result may contain batches without rows, and reading row 0 of such a batch would be
        // out of range, so the first batch that has one is used.
        for (const types::RecordBatch& b : batches) {
            if (b.num_rows() > 0) return b.columns().at(0).scalar(0);
        }
        // An ASSERT cannot be used in a function that returns a value, so the failure is recorded
        // here and a NULL is returned to let the test go on.
        ADD_FAILURE() << "no rows in " << table;
        return types::ScalarValue::null(types::DataType::Int64);
    }
};

// The parsed road refuses a quoted number for an INT64 column ("cannot cast ..."), the fast road reads
// it: whether a text was taken shows in whether it succeeds.
TEST_F(FastInsert, TakesPlainValuesTextsAndLeavesTheRestToTheParser) {
    create("CREATE TABLE t (a INT64, b VARCHAR)");
    // Table names are told apart by case: T has two INT64 columns while t has a VARCHAR, and the
    // row sent to T must not turn up in t.
    create("CREATE TABLE T (a INT64, b INT64)");
    create("CREATE DATABASE db1");
    create("CREATE TABLE db1.t (a INT64)");
    struct Case {
        const char* sql;
        bool taken;
    };
    // The order matters, because the accepted statements leave rows that are compared at the end.
    // Refused ones contain a quoted number too, so whichever way they leave the fast road they
    // must end in an error and store nothing.
    const Case cases[] = {
        {"INSERT INTO t VALUES ('1', 'a');", false},  // a closing semicolon
        {"insert into T values('1','2')", true},
        {"INSERT INTO t VALUES ('1', 'a'), ('2', 'b'),", true},  // a comma after the last row
        {"INSERT INTO t VALUES ('1', 'a'), ('2', 'b'), ", true},
        {"INSERT\tINTO\nt\r\nVALUES\t('1',\n'a')", true},
        {"INSERT INTO t (b, a) VALUES ('x', '1')", true},
        {"INSERT INTO t (`b`, \"a\") VALUES ('x', '1')", true},
        {"INSERT INTO db1.t VALUES ('5')", true},
        {"INSERT INTO t VALUES ('1', DEFAULT)", false},
        {"INSERT INTO t VALUES ('1', now())", false},
        {" INSERT INTO t VALUES ('1', 'a')", false},  // the entry looks at the first byte only
        {"INSERT INTO \"t\" VALUES ('1', 'a')", false},
        {"INSERT INTO `t` VALUES ('1', 'a')", false},
        {"INSERT INTO [t] VALUES ('1', 'a')", false},
        {"INSERT INTO t VALUES ('1')", false},            // one value too few
        {"INSERT INTO t VALUES ('1', 'a', 'b')", false},  // one too many
        {"INSERT INTO t VALUES ('1', 'a') ('2', 'b')", false},
        {"INSERT INTO t VALUES ('1', 'a'), ,", false},
        {"INSERT INTO t VALUES", false},
        {"INSERT INTO t VALUES ('1', 'a), ('2', 'b')", false},  // unterminated quote
        {"INSERT INTO t VALUES ('1', x'00')", false},
        {"INSERT INTO t SELECT '1', 'a'", false},
        {"INSERTINTO t VALUES ('1', 'a')", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.sql);
        const std::string error = error_of(c.sql);
        if (c.taken) {
            EXPECT_EQ(error, "ok");
        } else {
            // Only the fact of an error is checked, since the refused texts fail for many
            // different reasons in the parsed road.
            EXPECT_NE(error, "ok");
        }
    }
    // Seven rows remain in t: two from each statement with a trailing comma, one from the
    // statement split by tabs and line breaks, and two from the reordered column lists, where 'x'
    // comes first in the text but lands in b.
    EXPECT_EQ(rows("t"), (std::vector<std::string>{"1|a", "2|b", "1|a", "2|b", "1|a", "1|x", "1|x"}));
    EXPECT_EQ(rows("T"), std::vector<std::string>{"1|2"});
    EXPECT_EQ(rows("db1.t"), std::vector<std::string>{"5"});
}

// Runs one literal per table through the fast road, which the missing semicolon allows, and checks
// either the exact stored value or the exact message.
TEST_F(FastInsert, ConvertsEachLiteralIntoItsColumnType) {
    struct Case {
        const char* type;
        const char* literal;
        std::optional<types::ScalarValue> stored;  // none: the statement fails with `error`
        const char* error = "";
    };
    using V = types::ScalarValue;
    // DECIMAL values are kept as integers scaled by the column's second number, and halves round
    // away from zero: 1.005 becomes 101 and -0.125 becomes -13. Going through a double would give
    // 100 for the first, as 1.005 is stored slightly below its written value. DATE counts days, so
    // 19723 and '2024-01-01' agree. A bare TIMESTAMP integer is kept as it is, but quoted digits
    // are seconds, so '1700000000' is multiplied by a million. A float too large for FLOAT64
    // becomes infinity, while an integer out of range is an error.
    const Case cases[] = {
        {"INT8", "128", std::nullopt, "value '128' overflows INT8"},
        {"INT8", "-128", V::int8(-128)},
        {"INT16", "-32769", std::nullopt, "value '-32769' overflows INT16"},
        {"INT32", "3000000000", std::nullopt, "value '3000000000' overflows INT32"},
        {"INT32", "'42'", V::int32(42)},
        {"INT32", "'abc'", std::nullopt, "invalid integer literal 'abc'"},
        {"INT32", "1.5", std::nullopt, "invalid integer literal '1.5'"},
        {"INT64", "99999999999999999999", std::nullopt, "value '99999999999999999999' overflows"},
        {"INT64", "-9223372036854775807", V::int64(-9223372036854775807)},
        {"INT64", "'+'", std::nullopt, "invalid integer literal '+'"},
        {"UINT8", "256", std::nullopt, "value '256' overflows UINT8"},
        {"UINT32", "-1", std::nullopt, "invalid integer literal '-1'"},
        {"UINT32", "+7", V::uint32(7)},
        {"UINT64", "18446744073709551615", V::uint64(18446744073709551615ull)},
        {"BOOL", "TRUE", V::boolean(true)},
        {"BOOL", "False", V::boolean(false)},
        {"BOOL", "'1'", V::boolean(true)},
        {"BOOL", "2", std::nullopt, "invalid BOOL literal '2'"},
        {"BOOL", "'yes'", std::nullopt, "invalid BOOL literal 'yes'"},
        {"FLOAT64", "1e3", V::float64(1000)},
        {"FLOAT64", "-2.5E-1", V::float64(-0.25)},
        {"FLOAT64", "1e400", V::float64(std::numeric_limits<double>::infinity())},
        {"FLOAT64", "'-inf'", V::float64(-std::numeric_limits<double>::infinity())},
        {"FLOAT64", "1e", std::nullopt, "invalid float literal"},
        {"FLOAT64", "'+-1'", std::nullopt, "invalid float literal"},
        {"FLOAT64", "''", std::nullopt, "cannot parse float from empty string"},
        {"FLOAT32", "0.1", V::float32(0.1f)},
        {"DECIMAL(10,2)", "12", V::decimal(1200)},
        {"DECIMAL(10,2)", "1.005", V::decimal(101)},
        {"DECIMAL(10,2)", "-0.125", V::decimal(-13)},
        {"DECIMAL(10,2)", "0.004", V::decimal(0)},
        {"DECIMAL(10,2)", "'.5'", V::decimal(50)},
        {"DECIMAL(10,2)", "'3.1x'", std::nullopt, "invalid DECIMAL literal '3.1x'"},
        {"DECIMAL(10,2)", "'.'", std::nullopt, "invalid DECIMAL literal '.'"},
        {"DECIMAL(18,2)", "99999999999999999.99", std::nullopt, "decimal value '99999999999999999.99' overflows"},
        {"DECIMAL(10,0)", "'.5'", std::nullopt, "invalid DECIMAL literal '.5'"},
        {"DECIMAL(10,0)", "2.5", V::decimal(3)},
        {"DATE", "19723", V::date(19723)},
        {"DATE", "'2024-01-01'", V::date(19723)},
        {"DATE", "'1969-12-31 12:00:00'", V::date(-1)},  // the day it falls on, not rounded toward 1970
        {"DATE", "'someday'", std::nullopt, "invalid integer literal 'someday'"},
        {"DATE", "4294967296", std::nullopt, "value '4294967296' overflows DATE"},
        {"TIMESTAMP", "1000", V::timestamp(1000)},
        {"TIMESTAMP", "'1700000000'", V::timestamp(1700000000000000)},
        {"TIMESTAMP", "'2024-01-01 00:00:01'", V::timestamp(1704067201000000)},
        {"TIMESTAMP", "'later'", std::nullopt, "invalid integer literal 'later'"},
        {"TIME", "5", V::time(5)},
        {"VARCHAR", "'it''s'", V::varchar("it's")},
        {"VARCHAR", "'a\\b'", V::varchar("a\\b")},
        {"VARCHAR", "1.50", V::varchar("1.5")},  // the text of the number, as the parsed road stores it
        {"VARCHAR", "007", V::varchar("7")},
        {"VARCHAR", "TRUE", V::varchar("true")},
        {"BLOB", "'ab'", std::nullopt, "fast INSERT does not support BLOB literal"},
    };
    // Numbering the tables gives each case an empty one of its own, so the checks for a first
    // value or for no rows cannot see what an earlier case stored.
    int n = 0;
    for (const Case& c : cases) {
        const std::string table = "c" + std::to_string(n++);
        const std::string sql = "INSERT INTO " + table + " VALUES (" + c.literal + ")";
        SCOPED_TRACE(std::string(c.type) + " " + sql);
        create("CREATE TABLE " + table + " (v " + c.type + ")");
        if (!c.stored) {
            EXPECT_EQ(error_of(sql), std::string("SQL error: ") + c.error);
            // An error message alone does not prove that nothing was written, so the table is read
            // back as well.
            EXPECT_TRUE(rows(table).empty());
            continue;
        }
        // ASSERT stops the test here because reading the first value makes no sense if the insert
        // failed.
        ASSERT_EQ(error_of(sql), "ok");
        EXPECT_EQ(first_value(table), *c.stored);
    }
}

// Sends the same literals down both roads. They agree on errors and on quoted timestamps; a bare
// integer in a table with a default is where the stored values part.
TEST_F(FastInsert, OneLiteralStoresOneValueWhicheverRoadItTakes) {
    create("CREATE TABLE i (a INT32)");
    // Without the semicolon the fast road answers, with it the parser does, and the overflow
    // message must be the same word for word.
    for (const char* end : {"", ";"}) {
        EXPECT_EQ(error_of(std::string("INSERT INTO i VALUES (3000000000)") + end),
                  "SQL error: value '3000000000' overflows INT32");
    }
    // The semicolon sends the second and fourth statements to the parser, DEFAULT the last one.
    create("CREATE TABLE ts (tm TIMESTAMP DEFAULT 1000, id INT64)");
    for (const char* sql : {"INSERT INTO ts VALUES ('1700000000', 1)", "INSERT INTO ts VALUES ('1700000000', 2);",
                            "INSERT INTO ts VALUES (1000, 3)", "INSERT INTO ts VALUES (1000, 4);",
                            "INSERT INTO ts (id) VALUES (5)", "INSERT INTO ts VALUES (DEFAULT, 6)"}) {
        ASSERT_EQ(error_of(sql), "ok") << sql;
    }
    // Raw integers are collected rather than formatted text, so a value that is off by a factor of
    // a million is plain to see.
    std::vector<std::int64_t> stored;
    const QueryResult all = run("SELECT * FROM ts");
    for (const types::RecordBatch& b : std::get<QueryResult::Rows>(all.value).batches) {
        for (std::size_t r = 0; r < b.num_rows(); ++r) stored.push_back(b.columns()[0].scalar(r).as_i64());
    }
    // The fast road stores a bare integer as the microseconds. A table with a default sends the parser's
    // rows through the constant evaluator, as it sent the default, and that reads a whole number of up to
    // ten digits as epoch seconds.
    EXPECT_EQ(stored, (std::vector<std::int64_t>{1700000000000000, 1700000000000000, 1000, 1000000000, 1000000000,
                                                 1000000000}));
}

// The order of the two checks decides what a user without the privilege learns: a denial that
// reads the same whether or not the table exists.
TEST_F(FastInsert, ChecksInsertBeforeLookingTheTableUp) {
    create("CREATE USER ann IDENTIFIED BY 'pw'");
    // A session of its own, passed to error_of explicitly; the fixture's session goes on issuing
    // the GRANT.
    Session ann{.user = "ann", .database = "main"};
    EXPECT_EQ(error_of(ann, "INSERT INTO nosuch VALUES (1)"),
              "SQL error: access denied for user 'ann' to Insert on Table 'main.nosuch'");
    // The grant is accepted although no such table exists, which leaves the missing table as the
    // only reason for the next insert to fail.
    create("GRANT INSERT ON main.nosuch TO ann");
    // Taken no further without the table: the parsed road answers.
    EXPECT_EQ(error_of(ann, "INSERT INTO nosuch VALUES (1)"), "SQL error: table 'main.nosuch' does not exist");
}

// Every statement here must fail as a whole, whether the fault lies in the column list, in a NULL
// or in a later row.
TEST_F(FastInsert, ColumnListsAndNullsFailTheStatement) {
    create("CREATE TABLE t (a INT64 NOT NULL, b INT64, k INT64 PRIMARY KEY)");
    // Column names ignore case, so a and A are the same column, and the message quotes the second
    // spelling. A primary key refuses NULL without NOT NULL being declared. In the last case the
    // first row is valid, so the bad value is met only after a good row has been read.
    const std::pair<const char*, const char*> cases[] = {
        {"INSERT INTO t (a, A) VALUES (1, 2)", "column 'A' specified more than once"},
        {"INSERT INTO t (a, zz) VALUES (1, 2)", "column 'zz' not found"},
        {"INSERT INTO t (a, zz) VALUES (1, 2);", "column 'zz' not found"},  // resolved before the rows
        {"INSERT INTO t VALUES (NULL, 1, 1)", "column 'a' cannot be NULL"},
        {"INSERT INTO t VALUES (1, 1, null)", "column 'k' cannot be NULL"},
        {"INSERT INTO t (b, k) VALUES (1, 1)", "column 'a' cannot be NULL"},  // left out, no default
        {"INSERT INTO t VALUES (1, 1, 1), (2, 2, 'x')", "invalid integer literal 'x'"},
    };
    for (const auto& [sql, error] : cases) {
        SCOPED_TRACE(sql);
        EXPECT_EQ(error_of(sql), std::string("SQL error: ") + error);
    }
    // Checked once after all the cases: the valid first row of the last statement must not have
    // stayed behind.
    EXPECT_TRUE(rows("t").empty());
}

// A key can clash in two places, with another row of the same statement or with a row already
// stored, and both must reject the statement.
TEST_F(FastInsert, KeysAreCheckedWithinTheBatchAndAgainstStoredRows) {
    create("CREATE TABLE k (id INT64 PRIMARY KEY, v VARCHAR)");
    ASSERT_EQ(error_of("INSERT INTO k VALUES (1, 'a')"), "ok");
    // The first statement repeats key 2 within itself; the second has a new key 3 followed by key
    // 1, which is already in the table.
    for (const char* sql : {"INSERT INTO k VALUES (2, 'b'), (2, 'c')", "INSERT INTO k VALUES (3, 'd'), (1, 'e')"}) {
        SCOPED_TRACE(sql);
        // Only the start of the message is fixed here, because further text may follow the table's
        // name.
        EXPECT_TRUE(error_of(sql).starts_with("SQL error: duplicate primary key for table 'k'")) << error_of(sql);
    }
    // Keys 2 and 3 were free, yet their rows must be missing too: a clash undoes the whole
    // statement and not just the offending row.
    EXPECT_EQ(rows("k"), std::vector<std::string>{"1|a"});
}

// A column that is left out is filled from its counter, else from its default, else with NULL.
TEST_F(FastInsert, RowModeFillsLeftOutColumnsFromCounterDefaultOrNull) {
    create("CREATE TABLE r (id INT64 AUTO_INCREMENT, v VARCHAR DEFAULT 'd', n INT32, x INT32)");
    ASSERT_EQ(error_of("INSERT INTO r (x) VALUES (7), (8)"), "ok");
    // The list names n, v, x in an order other than the table's, so values have to be placed by
    // column and not by their position in the text.
    ASSERT_EQ(error_of("INSERT INTO r (n, v, x) VALUES (1, 'w', 9)"), "ok");
    // The counter gives 1 and 2 to the rows of the first statement and goes on with 3 in the
    // second. The default d appears only where v was left out.
    EXPECT_EQ(rows("r"), (std::vector<std::string>{"1|d|NULL|7", "2|d|NULL|8", "3|w|1|9"}));
}

// The transaction's state must tell whether it holds writes, so it may change only once an insert
// has gone through.
TEST_F(FastInsert, AWriteInsideATransactionMarksItOnlyWhenItSucceeds) {
    create("CREATE TABLE t (a INT32)");
    ASSERT_EQ(error_of("BEGIN"), "ok");
    EXPECT_EQ(error_of("INSERT INTO t VALUES (3000000000)"), "SQL error: value '3000000000' overflows INT32");
    // The overflow left nothing to commit, so the transaction is still merely open and can be used
    // further.
    EXPECT_EQ(session_.txn_state, kTxnOpen);
    EXPECT_EQ(error_of("INSERT INTO t VALUES (1)"), "ok");
    // The successful insert moves the state on, and the COMMIT that follows stores this row alone.
    EXPECT_EQ(session_.txn_state, kTxnWrites);
    ASSERT_EQ(error_of("COMMIT"), "ok");
    EXPECT_EQ(rows("t"), std::vector<std::string>{"1"});
}

// The fast road bypasses the parser, so it has to honour this session flag as well; otherwise a
// write could join a transaction that may already have been committed.
TEST_F(FastInsert, ATransactionWhoseCommitOutcomeIsUnknownTakesNoFastWrite) {
    create("CREATE TABLE t (a INT32)");
    ASSERT_EQ(error_of("BEGIN"), "ok");
    // The flag is set by hand, which puts the session in this state without a COMMIT that really
    // fails.
    session_.commit_outcome_unknown = true;
    EXPECT_EQ(error_of("INSERT INTO t VALUES (1)"),
              "SQL error: transaction " + std::to_string(session_.txn_id) +
                  " ended in a COMMIT of unknown outcome; COMMIT again or ROLLBACK");
    // The refusal comes before any write is recorded, so the state does not advance to kTxnWrites.
    EXPECT_EQ(session_.txn_state, kTxnOpen);
}

// Fills the cache up to its limit of 1024 and then adds one more plan, which must be the only one
// left.
TEST_F(FastInsert, AFullPlanCacheIsEmptiedBeforeTheNextPlan) {
    create("CREATE TABLE p (a INT64)");
    // Each spacing before VALUES is a shape of its own.
    std::size_t spaces = 1;
    // The loop watches the size of the cache instead of counting its own inserts, so it ends at
    // the limit even if plans were cached beforehand. One more space per round gives a text not
    // used in this loop before.
    while (fast::plan_cache_keys().size() < 1024) {
        ASSERT_EQ(error_of("INSERT INTO p" + std::string(spaces++, ' ') + "VALUES (1)"), "ok");
    }
    const std::string next = "INSERT INTO p" + std::string(spaces, ' ') + "VALUES (1)";
    ASSERT_EQ(error_of(next), "ok");
    // Cuts the four characters of " (1)", leaving the text up to and including VALUES. The values
    // are not part of the key, so inserts that differ only in them share a plan.
    std::string key = next.substr(0, next.size() - 4);
    // Keys are held in lower case, so the expected one has to be lowered before the comparison.
    for (char& c : key) c = common::ascii_lower(c);
    // Comparing the whole list proves both halves: the old entries are gone, and the new plan was
    // added after the emptying and not lost with it.
    EXPECT_EQ(fast::plan_cache_keys(), std::vector<std::string>{key});
}

// The cached text does not say which database an unqualified table belongs to, so a plan found by
// its key must still be checked against the current one.
TEST_F(FastInsert, APlanIsRebuiltWhenTheSameTextNamesAnotherSchema) {
    create("CREATE TABLE q (a INT64, b INT64)");
    create("CREATE DATABASE db2");
    // The columns are reversed on purpose for the check: b is the second column in main.q but the
    // first in db2.q, so a plan with the wrong positions puts the value in the wrong place.
    create("CREATE TABLE db2.q (b INT64, a INT64)");
    ASSERT_EQ(error_of("INSERT INTO q (b) VALUES (1)"), "ok");
    // Switching the database changes what q refers to while the text before the values stays the
    // same.
    session_.database = "db2";
    ASSERT_EQ(error_of("INSERT INTO q (b) VALUES (2)"), "ok");
    EXPECT_EQ(rows("main.q"), std::vector<std::string>{"NULL|1"});
    // Reusing the plan for main.q would put the 2 in the second column and read NULL|2, or store
    // it in the other table.
    EXPECT_EQ(rows("db2.q"), std::vector<std::string>{"2|NULL"});
}

}  // namespace
}  // namespace korvel::sql::execution::engine::testing
