// What INSERT and UPDATE store for a value of another type than its column's, through SQL: an integer the
// constant evaluator puts into a TIMESTAMP is an epoch number, and a value the column cannot hold (text
// that names no date, a type without a conversion) is refused with the cast error on every writing road
// instead of becoming NULL or reaching the column as an internal fault.

#include <string>
#include <vector>

#include "query_road_test_util.h"
#include "sql/execution/prepared/prepared_statement.h"

namespace korvel::sql::execution::engine::testing {
namespace {

using types::ScalarValue;
using Texts = std::vector<std::string>;

class StoredValues : public EngineTest {
  protected:
    void SetUp() override {
        EngineTest::SetUp();
        open();
        // `h` takes the literal road when every column is given; `g` always the general one (a default).
        ASSERT_EQ(error_of("CREATE TABLE h (id INT64, ts TIMESTAMP, d DATE, n INT32, b BOOL, t TIME)"), "ok");
        ASSERT_EQ(error_of("CREATE TABLE g (id INT64, ts TIMESTAMP, d DATE, n INT32 DEFAULT 0, b BOOL, t TIME)"),
                  "ok");
        ASSERT_EQ(error_of("INSERT INTO h VALUES (1, 0, 0, 0, true, 0)"), "ok");
    }
    Texts column(const std::string& sql) {
        const QueryResult r = run(sql);
        Texts out;
        for (const types::RecordBatch& b : std::get<QueryResult::Rows>(r.value).batches) {
            for (std::size_t i = 0; i < b.num_rows(); ++i) out.push_back(b.columns()[0].scalar(i).to_text().value_or("NULL"));
        }
        return out;
    }
};

TEST_F(StoredValues, AnIntegerTheConstantEvaluatorPutsIntoATimestampCountsSeconds) {
    ASSERT_EQ(error_of("INSERT INTO h VALUES (2, 1700000000 + 0, 0, 0, true, 0)"), "ok");
    ASSERT_EQ(error_of("INSERT INTO h VALUES (3, 1700000000000 + 0, 0, 0, true, 0)"), "ok");
    ASSERT_EQ(error_of("UPDATE h SET ts = 1700000000 WHERE id = 1"), "ok");
    EXPECT_EQ(column("SELECT ts FROM h ORDER BY id"),
              (Texts{"1700000000000000", "1700000000000000", "1700000000000000"}));
    // The literal road stores a bare integer as it is.
    ASSERT_EQ(error_of("INSERT INTO h VALUES (4, 1700000000, 0, 0, true, 0)"), "ok");
    EXPECT_EQ(column("SELECT ts FROM h WHERE id = 4"), Texts{"1700000000"});
    // A WHERE constant still meets the stored number, and DELETE finds what SELECT finds.
    EXPECT_EQ(column("SELECT id FROM h WHERE ts = 1700000000"), Texts{"4"});
    EXPECT_EQ(run("DELETE FROM h WHERE ts = 1700000000").affected_count(), 1u);
}

TEST_F(StoredValues, AValueTheColumnCannotHoldIsRefusedOnEveryRoad) {
    struct Case {
        const char* sql;
        const char* error;
    };
    const Case cases[] = {
        // Text that names no date or instant, on the parsed INSERT's literal road (an expression keeps the
        // statement off the fast text road, which has its own message), its general road and in SET.
        {"INSERT INTO h VALUES (9 + 0, 0, 'nope', 0, true, 0)",
         "SQL error: cannot cast VarChar(Some(\"nope\")) to DATE"},
        {"INSERT INTO h VALUES (9 + 0, 'nope', 0, 0, true, 0)",
         "SQL error: cannot cast VarChar(Some(\"nope\")) to TIMESTAMP"},
        {"INSERT INTO h VALUES (10, 0, 0, 0, true, 0), (9 + 0, 0, '2024-13-01', 0, true, 0)",
         "SQL error: cannot cast VarChar(Some(\"2024-13-01\")) to DATE"},
        {"INSERT INTO g (id, d) VALUES (9 + 0, 'nope')", "SQL error: cannot cast VarChar(Some(\"nope\")) to DATE"},
        {"INSERT INTO g (id, ts) VALUES (9 + 0, 'nope')",
         "SQL error: cannot cast VarChar(Some(\"nope\")) to TIMESTAMP"},
        {"INSERT INTO h VALUES (9, 0, 'nope', 0, true, 0)", "SQL error: invalid integer literal 'nope'"},
        {"UPDATE h SET d = 'nope'", "SQL error: cannot cast VarChar(Some(\"nope\")) to DATE"},
        {"UPDATE h SET ts = 'nope'", "SQL error: cannot cast VarChar(Some(\"nope\")) to TIMESTAMP"},
        // Typed values of another type.
        {"UPDATE h SET d = true", "SQL error: cannot cast Bool(Some(true)) to DATE"},
        {"UPDATE h SET t = 'x'", "SQL error: cannot cast VarChar(Some(\"x\")) to TIME"},
        {"UPDATE h SET b = CAST('2024-01-05' AS DATE)", "SQL error: cannot cast Date(Some(19727)) to BOOL"},
        {"INSERT INTO h VALUES (9, CAST('2024-01-05' AS DATE), 0, 0, true, 0)",
         "SQL error: cannot cast Date(Some(19727)) to TIMESTAMP"},
        {"INSERT INTO g (id, t) VALUES (9 + 0, 'x')", "SQL error: cannot cast VarChar(Some(\"x\")) to TIME"},
        {"INSERT INTO g (id, b) VALUES (9, CAST('2024-01-05' AS DATE))",
         "SQL error: cannot cast Date(Some(19727)) to BOOL"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.sql);
        EXPECT_EQ(error_of(c.sql), c.error);
    }
    // Nothing was written or changed.
    EXPECT_EQ(column("SELECT count(*) FROM h"), Texts{"1"});
    EXPECT_EQ(column("SELECT count(*) FROM g"), Texts{"0"});
    EXPECT_EQ(column("SELECT d FROM h"), Texts{"0"});
}

TEST_F(StoredValues, APreparedInsertRefusesAParameterTheColumnCannotHold) {
    prepared::PreparedStatement insert = session_.prepared.prepare("INSERT INTO h VALUES (?, 0, ?, 0, true, 0)");
    insert.params = {ScalarValue::int64(9), ScalarValue::boolean(true)};
    EXPECT_EQ(display_error([&] { engine_->execute_prepared(session_, insert); }),
              "SQL error: cannot cast Bool(Some(true)) to DATE");
    EXPECT_EQ(display_error([&] {
                  engine_->execute_prepared_batch(session_, insert,
                                                  {{ScalarValue::int64(9), ScalarValue::varchar("2024-01-05")},
                                                   {ScalarValue::int64(10), ScalarValue::timestamp(5)}});
              }),
              "SQL error: cannot cast Timestamp(Some(5)) to DATE");
    EXPECT_EQ(column("SELECT count(*) FROM h"), Texts{"1"});
}

}  // namespace
}  // namespace korvel::sql::execution::engine::testing
