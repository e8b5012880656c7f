// Expressions that mix a DECIMAL or a temporal value with a number of another type, through SQL: the
// answer is the same whichever evaluator takes the expression (the column kernels, the row fallback of a
// filter or projection, a join's residual, the DML predicates). A DECIMAL counts at its scale, not as its
// stored integer; a DATE, TIME or TIMESTAMP meets an integer by its stored number.

#include <string>
#include <vector>

#include "query_road_test_util.h"

namespace korvel::sql::execution::engine::testing {
namespace {

using Texts = std::vector<std::string>;

// Every row as "v1|v2", a DECIMAL value at its column's scale, NULL as "NULL".
Texts scaled_rows(const QueryResult& r) {
    const auto& rows = std::get<QueryResult::Rows>(r.value);
    Texts out;
    for (const types::RecordBatch& b : rows.batches) {
        for (std::size_t i = 0; i < b.num_rows(); ++i) {
            std::string line;
            for (std::size_t c = 0; c < b.columns().size(); ++c) {
                const types::ScalarValue v = b.columns()[c].scalar(i);
                std::string text = v.to_text().value_or("NULL");
                const int scale = rows.schema[c].scale;
                if (v.data_type() == types::DataType::Decimal && !v.is_null() && scale > 0) {
                    const bool negative = text.front() == '-';
                    std::string digits = negative ? text.substr(1) : text;
                    if (digits.size() <= static_cast<std::size_t>(scale)) {
                        digits.insert(0, static_cast<std::size_t>(scale) + 1 - digits.size(), '0');
                    }
                    digits.insert(digits.size() - static_cast<std::size_t>(scale), ".");
                    text = (negative ? "-" : "") + digits;
                }
                line += (c == 0 ? "" : "|") + text;
            }
            out.push_back(std::move(line));
        }
    }
    return out;
}

class MixedTypeExpressions : public EngineTest {
  protected:
    void SetUp() override {
        EngineTest::SetUp();
        open();
        ASSERT_EQ(error_of("CREATE TABLE m (id INT64, p DECIMAL(10, 2), f DOUBLE, d DATE, t TIME, ts TIMESTAMP)"),
                  "ok");
        ASSERT_EQ(error_of("INSERT INTO m VALUES (1, 1.50, 2.0, '2024-01-05', 3600000000, 1000), "
                           "(2, NULL, 1.0, NULL, NULL, NULL), (3, 2.25, 0.5, '2024-01-06', 7200000000, 2000)"),
                  "ok");
    }
    struct Case {
        const char* sql;
        Texts rows;
    };
    void expect(std::initializer_list<Case> cases) {
        for (const Case& c : cases) {
            SCOPED_TRACE(c.sql);
            EXPECT_EQ(scaled_rows(run(c.sql)), c.rows);
        }
    }
};

TEST_F(MixedTypeExpressions, ADecimalCountsAtItsScaleInEveryEvaluator) {
    expect({
        // Projections the exact DECIMAL arithmetic cannot take.
        {"SELECT p + f, f * p, f - p FROM m ORDER BY id", {"3.50|3.00|0.50", "NULL|NULL|NULL", "2.75|1.13|-1.75"}},
        {"SELECT p / 2 FROM m ORDER BY id", {"0.75", "NULL", "1.125"}},
        // An integer column is exact at scale 0.
        {"SELECT p + id, p * id, p - id FROM m ORDER BY id", {"2.50|1.50|0.50", "NULL|NULL|NULL", "5.25|6.75|-0.75"}},
        // Filters, on the exact road and off it.
        {"SELECT id FROM m WHERE p + f = 3.5", {"1"}},
        {"SELECT id FROM m WHERE p / 2 < 1", {"1"}},
        {"SELECT id FROM m WHERE p + id > 5", {"3"}},
        {"SELECT id FROM m WHERE p * f > 2.9 ORDER BY id", {"1"}},
        // A join's residual.
        {"SELECT a.id FROM m a JOIN m b ON a.id = b.id AND a.p + b.f > 3", {"1"}},
        {"SELECT a.id FROM m a JOIN m b ON a.id = b.id AND abs(a.p * b.f) > 3", {}},
        {"SELECT a.id FROM m a JOIN m b ON a.id = b.id AND abs(a.p + b.f) > 3", {"1"}},
    });
}

TEST_F(MixedTypeExpressions, ATemporalValueMeetsAnIntegerByItsStoredNumber) {
    // 2024-01-05 is day 19727; the TIME and TIMESTAMP columns hold what was written.
    expect({
        {"SELECT id FROM m WHERE d = 19727", {"1"}},
        {"SELECT id FROM m WHERE coalesce(d = 19727, false)", {"1"}},
        {"SELECT id FROM m WHERE d IN (19727, 0)", {"1"}},
        {"SELECT id FROM m WHERE d > 19727 OR d IN (0)", {"3"}},
        {"SELECT id, CASE WHEN d = 19727 THEN 'y' ELSE 'n' END FROM m ORDER BY id", {"1|y", "2|n", "3|n"}},
        {"SELECT id, CASE d WHEN 19728 THEN 'y' ELSE 'n' END FROM m ORDER BY id", {"1|n", "2|n", "3|y"}},
        {"SELECT id FROM m WHERE t = 3600000000", {"1"}},
        {"SELECT id FROM m WHERE coalesce(t = 3600000000, false)", {"1"}},
        {"SELECT id FROM m WHERE t IN (7200000000)", {"3"}},
        {"SELECT id, CASE WHEN t > 3600000000 THEN 'y' ELSE 'n' END FROM m ORDER BY id", {"1|n", "2|n", "3|y"}},
        {"SELECT id FROM m WHERE ts = 2000", {"3"}},
        {"SELECT id FROM m WHERE coalesce(ts < 1500, false)", {"1"}},
        {"SELECT a.id FROM m a JOIN m b ON a.id = b.id AND a.d = 19727", {"1"}},
        {"SELECT a.id FROM m a JOIN m b ON a.id < b.id AND a.d = 19727 ORDER BY b.id", {"1", "1"}},
    });
    // The DML predicates, on their kernels and row by row.
    EXPECT_EQ(run("UPDATE m SET f = 9 WHERE coalesce(d = 19727, false)").affected_count(), 1u);
    EXPECT_EQ(run("UPDATE m SET f = 8 WHERE d IN (19728, 1, 2, 3, 4)").affected_count(), 1u);
    EXPECT_EQ(run("DELETE FROM m WHERE t = 3600000000 OR upper('a') = 'b'").affected_count(), 1u);
    EXPECT_EQ(scaled_rows(run("SELECT id, f FROM m ORDER BY id")), (Texts{"2|1", "3|8"}));
}

}  // namespace
}  // namespace korvel::sql::execution::engine::testing
