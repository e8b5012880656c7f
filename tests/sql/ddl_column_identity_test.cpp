// A column dropped and added again under its name is another column: rows stored before the drop, in
// flushed, compacted or in-memory form, read the new column as its default (NULL without one), through
// every read road (plain scans, conditions, aggregates answered from the footers, compaction) and after a
// restart.

#include <cstdint>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "engine_test_util.h"

namespace korvel::sql::execution::engine::testing {
namespace {

// A DECIMAL's stored integer at its column's scale, as a client shows it.
std::string decimal_text(std::int64_t unscaled, std::int32_t scale) {
    std::string digits = std::to_string(unscaled < 0 ? -unscaled : unscaled);
    if (scale > 0) {
        const auto places = static_cast<std::size_t>(scale);
        if (digits.size() <= places) digits.insert(0, places - digits.size() + 1, '0');
        digits.insert(digits.size() - places, ".");
    }
    return unscaled < 0 ? "-" + digits : digits;
}

class ColumnIdentity : public EngineTest {
  protected:
    // Each row as its values' texts joined by ",", NULL as "NULL".
    std::vector<std::string> rows(const std::string& sql) {
        const QueryResult r = run(sql);
        std::vector<std::string> out;
        for (const types::RecordBatch& b : std::get<QueryResult::Rows>(r.value).batches) {
            for (std::size_t i = 0; i < b.num_rows(); ++i) {
                std::string line;
                for (std::size_t c = 0; c < b.columns().size(); ++c) {
                    if (c) line += ',';
                    const types::ScalarValue v = b.columns()[c].scalar(i);
                    const types::ColumnDef& def = b.schema().columns[c];
                    if (v.is_null()) {
                        line += "NULL";
                    } else if (def.data_type == types::DataType::Decimal) {
                        line += decimal_text(static_cast<std::int64_t>(*v.to_i128()), def.scale);
                    } else {
                        line += types::value_order::display_text(v);
                    }
                }
                out.push_back(line);
            }
        }
        return out;
    }
    void step(const std::string& sql) { ASSERT_EQ(error_of(sql), "ok") << sql; }
};

TEST_F(ColumnIdentity, ADroppedColumnIsNeverReadAsANewOneOfItsName) {
    struct Case {
        const char* name;
        const char* added;  // the definition of the new b
        const char* value;  // what the new row stores in it
        const char* old_b;  // what the older rows read
        const char* new_b;
        const char* sum;
        const char* count;
    };
    const Case cases[] = {
        {"another type", "DECIMAL(10,2)", "1.5", "NULL", "1.50", "1.50", "1"},
        {"the same type", "INT64", "7", "NULL", "7", "7", "1"},
        {"the same type with a default", "INT64 DEFAULT 9", "7", "9", "7", "52", "6"},
    };
    open();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        step("DROP TABLE IF EXISTS t");
        step("CREATE TABLE t (a INT64, b INT64, c VARCHAR)");
        step("INSERT INTO t VALUES (1, 10, 'x'), (2, 20, 'y')");
        step("FLUSH TABLE t");
        step("INSERT INTO t VALUES (3, 30, 'z'), (4, 40, 'w')");
        step("FLUSH TABLE t");
        step("OPTIMIZE TABLE t");
        step("INSERT INTO t VALUES (5, 50, 'v')");  // in memory when the column goes
        step("SELECT SUM(b), COUNT(b) FROM t");     // whatever the footers and caches remember of the old b
        step("ALTER TABLE t DROP COLUMN b");
        step(std::string("ALTER TABLE t ADD COLUMN b ") + c.added);
        step(std::string("INSERT INTO t (a, c, b) VALUES (6, 'u', ") + c.value + ")");

        const std::string o = c.old_b;
        const std::vector<std::string> all = {"1,x," + o, "2,y," + o, "3,z," + o, "4,w," + o, "5,v," + o,
                                              std::string("6,u,") + c.new_b};
        const auto check = [&](const char* when) {
            SCOPED_TRACE(when);
            EXPECT_EQ(rows("SELECT * FROM t ORDER BY a"), all);
            EXPECT_EQ(rows("SELECT a, b FROM t WHERE b = 10 OR b = 50"), std::vector<std::string>{});
            EXPECT_EQ(rows("SELECT a FROM t WHERE b IS NOT NULL ORDER BY a").size(), std::stoul(c.count));
            EXPECT_EQ(rows("SELECT SUM(b), COUNT(b) FROM t"), std::vector<std::string>{std::string(c.sum) + "," + c.count});
            EXPECT_EQ(rows("SELECT MAX(b) FROM t"),
                      std::vector<std::string>{std::string(c.old_b) == "9" ? "9" : c.new_b});
        };
        check("stored before and after the change");
        step("FLUSH TABLE t");
        check("all flushed");
        step("OPTIMIZE TABLE t");
        check("compacted together");
        open();
        check("after a restart");
    }
}

// A rename keeps the column: rows stored under the old name read under the new one.
TEST_F(ColumnIdentity, ARenamedColumnKeepsItsRows) {
    open();
    step("CREATE TABLE t (a INT64, b INT64)");
    step("INSERT INTO t VALUES (1, 10)");
    step("FLUSH TABLE t");
    step("ALTER TABLE t RENAME COLUMN b TO d");
    step("ALTER TABLE t ADD COLUMN b INT64");
    step("INSERT INTO t VALUES (2, 20, 200)");
    EXPECT_EQ(rows("SELECT a, d, b FROM t ORDER BY a"), (std::vector<std::string>{"1,10,NULL", "2,20,200"}));
    step("OPTIMIZE TABLE t");
    open();
    EXPECT_EQ(rows("SELECT a, d, b FROM t ORDER BY a"), (std::vector<std::string>{"1,10,NULL", "2,20,200"}));
}

}  // namespace
}  // namespace korvel::sql::execution::engine::testing
