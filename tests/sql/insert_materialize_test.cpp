// INSERT materialisation: the statement checked against the table in a fixed order, the literal and the
// general conversion roads giving one value for one literal, and the values each column type stores.

#include <limits>
#include <string>
#include <vector>

#include "engine_test_util.h"
#include "sql/execution/dml_insert/materialize.h"

namespace korvel::sql::execution::engine::testing {
namespace {

class InsertMaterialize : public EngineTest {
  protected:
    // The base class has to be set up before the engine can be opened.
    void SetUp() override {
        EngineTest::SetUp();
        open();
    }
    // Returns the first column only, as the text of the stored scalars: a DECIMAL(18, 2) of 12
    // therefore reads "1200". A NULL becomes "NULL", the same as a string of that content.
    std::vector<std::string> column(const std::string& sql) {
        const QueryResult r = run(sql);
        std::vector<std::string> out;
        for (const types::RecordBatch& b : std::get<QueryResult::Rows>(r.value).batches) {
            for (std::size_t i = 0; i < b.num_rows(); ++i) out.push_back(b.columns()[0].scalar(i).to_text().value_or("NULL"));
        }
        return out;
    }
};

// Several statements break more than one rule, and the expected message shows which check comes
// first.
TEST_F(InsertMaterialize, TheStatementIsCheckedAgainstTheTableInOrder) {
    ASSERT_EQ(error_of("CREATE TABLE t (a INT64, b INT32)"), "ok");
    ASSERT_EQ(error_of("CREATE TABLE k (id INT64 PRIMARY KEY, d DECIMAL(18, 2))"), "ok");
    // The first case has an unknown database, an unknown column and a wrong value count, and the
    // database is reported. In the fourth, the unknown `zz` comes before the repeated `a` and the
    // count. The decimal case fails on scaling: 10^17 times 100 is 10^19, beyond the 64-bit
    // maximum of about 9.22 * 10^18.
    struct Case {
        const char* sql;
        const char* error;
    } cases[] = {
        {"INSERT INTO nosuch.t (zz) VALUES (1, 2)", "SQL error: database 'nosuch' does not exist"},
        {"INSERT INTO u (zz) VALUES (1)", "SQL error: table 'main.u' does not exist"},
        {"INSERT INTO t VALUES (1, 2), (3)", "SQL error: insert has 1 values but table has 2 columns"},
        {"INSERT INTO t (zz, a, a) VALUES (1)", "SQL error: column 'zz' not found"},
        {"INSERT INTO t (a, A) VALUES (1, 2)", "SQL error: column 'A' specified more than once"},
        {"INSERT INTO t (a, b) VALUES (1, 2, 3)", "SQL error: insert has 3 values but 2 columns were specified"},
        {"INSERT INTO t VALUES (1, 3000000000)", "SQL error: value '3000000000' overflows INT32"},
        {"INSERT INTO k VALUES (1, 100000000000000000);",
         "SQL error: decimal value '100000000000000000' overflows scale 2"},
        {"INSERT INTO k VALUES (NULL, 1)", "SQL error: column 'id' cannot be NULL"},
        {"INSERT INTO k (d) VALUES (1)", "SQL error: column 'id' cannot be NULL"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.sql);
        EXPECT_EQ(error_of(c.sql), c.error);
    }
    // A refused statement stores nothing, not even the correct first row of VALUES (1, 2), (3).
    EXPECT_EQ(column("SELECT COUNT(*) FROM t"), std::vector<std::string>{"0"});
    EXPECT_EQ(column("SELECT COUNT(*) FROM k"), std::vector<std::string>{"0"});
}

TEST_F(InsertMaterialize, EachTypeStoresWhatItsLiteralMeansOnEitherRoad) {
    // `l` takes the literal road (every column given, no default); `g` the general one (a default).
    ASSERT_EQ(error_of("CREATE TABLE l (d DECIMAL(18, 2), ts TIMESTAMP, s VARCHAR, i INT32)"), "ok");
    // Only the default on `i` differs from `l`, and it is enough to change the road, even for
    // statements that give every column.
    ASSERT_EQ(error_of("CREATE TABLE g (d DECIMAL(18, 2), ts TIMESTAMP, s VARCHAR, i INT32 DEFAULT 0)"), "ok");
    for (const char* table : {"l", "g"}) {
        SCOPED_TRACE(table);
        const std::string t = table;
        ASSERT_EQ(error_of("INSERT INTO " + t + " VALUES (12, 1000, 'x', 1), (1.005, '1970-01-01 00:00:01', 'y', 2), "
                                                "(-2.5, 2000, 'z', 3)"),
                  "ok");
        // Decimals are stored times 100 and rounded half away from zero: 1.005 gives 100.5 and so
        // 101. A double holds slightly less than 1.005 and would end at 100, so the digits must be
        // taken exactly.
        EXPECT_EQ(column("SELECT d FROM " + t + " ORDER BY i"), (std::vector<std::string>{"1200", "101", "-250"}));
        // The date text is one second after the epoch, stored as 1000000 microseconds, while the
        // bare integers are stored unchanged.
        EXPECT_EQ(column("SELECT ts FROM " + t + " ORDER BY i"),
                  (std::vector<std::string>{"1000", "1000000", "2000"}));
        EXPECT_EQ(column("SELECT s FROM " + t + " ORDER BY i"), (std::vector<std::string>{"x", "y", "z"}));
    }
    // DEFAULT and a left-out column take the general road too.
    EXPECT_EQ(error_of("INSERT INTO g (d, ts, s, i) VALUES (1, 5, 'w', DEFAULT)"), "ok");
    // `i` is 0 here by omission and in the statement before by DEFAULT, which sets these two rows
    // apart from the earlier 1 to 3.
    EXPECT_EQ(error_of("INSERT INTO g (ts) VALUES (6)"), "ok");
    // A bare integer is the stored microseconds as a literal; the constant evaluator, which DEFAULT sends
    // the row's values through, reads it as epoch seconds.
    EXPECT_EQ(column("SELECT ts FROM g WHERE i = 0 ORDER BY ts"), (std::vector<std::string>{"6", "5000000"}));
}

// An empty value list is no count mismatch: each () is a row made of the counter's next id, the
// declared default, and NULL where there is none.
TEST_F(InsertMaterialize, RowsWithoutValuesTakeEveryColumnsDefault) {
    ASSERT_EQ(error_of("CREATE TABLE e (id INT64 AUTO_INCREMENT PRIMARY KEY, s VARCHAR DEFAULT 'd', n INT64)"), "ok");
    EXPECT_EQ(run("INSERT INTO e VALUES (), ()").affected_count(), 2u);
    EXPECT_EQ(column("SELECT id FROM e ORDER BY id"), (std::vector<std::string>{"1", "2"}));
    EXPECT_EQ(column("SELECT s FROM e"), (std::vector<std::string>{"d", "d"}));
    EXPECT_EQ(column("SELECT n FROM e"), (std::vector<std::string>{"NULL", "NULL"}));
}

TEST(InsertMaterializeScale, AFloatScalesRoundingHalfAwayAndSaturates) {
    using dml_insert::write::scale_float_to_decimal;
    // The limits stand for results out of range: 1e300 and -1e300 must stop there, since
    // converting such a double to an integer is undefined in C++.
    constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
    constexpr std::int64_t kMin = std::numeric_limits<std::int64_t>::min();
    // The halves go away from zero, 2.5 to 3 and -2.5 to -3, where rounding to even would give 2
    // and -2. NaN has no integer value and becomes 0. With scale 30 the factor is 1, so 7.4 is
    // merely rounded to 7.
    struct Case {
        std::uint32_t scale;
        double x;
        std::int64_t want;
    } cases[] = {
        {2, 1.5, 150},         {0, 2.5, 3},   {0, -2.5, -3},    {2, std::nan(""), 0},
        {0, 1e300, kMax},      {0, -1e300, kMin}, {30, 7.4, 7},  // no factor beyond 18: scaled by 1
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.x);
        EXPECT_EQ(scale_float_to_decimal(c.scale, c.x), c.want);
    }
}

}  // namespace
}  // namespace korvel::sql::execution::engine::testing
