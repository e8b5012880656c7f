// Scans that read only what a query needs, through the engine, on one compacted segment of 4-row groups:
// time ranges written with text or CAST prune row groups and answer as the same condition evaluated row by
// row; point lookups read one row group of a plain table and find memtable rows beside the segment, on a
// plain and a PRIMARY KEY table; a select list over a top-N or a sort reads fewer columns and answers the
// same, also on the materialised road (EXPLAIN ANALYZE, a transaction).

#include <cstdint>
#include <optional>
#include <regex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "dml_test_util.h"
#include "query_road_test_util.h"

namespace korvel::sql::execution::engine::testing {
namespace {

class ScanReadNarrowing : public DmlEngineTest {
  protected:
    void SetUp() override {
        EngineTest::SetUp();
        config::EngineStorageSettings s = settings();
        s.row_group_target_rows = 4;
        engine_ = Engine::open(s, config::PubSubSettings{}, EngineOptions{});
    }

    // ev: 40 rows, id 0..39, ts one hour apart from 2024-01-01 00:00, d one day apart from 2024-01-01,
    // v = 100 - id; ts and d are NULL where id % 10 == 7. Compacted into one segment of ten row groups.
    void load_events() {
        run("CREATE TABLE ev (id INT64, ts TIMESTAMP, d DATE, v INT64)");
        std::string sql = "INSERT INTO ev VALUES ";
        for (int id = 0; id < 40; ++id) {
            if (id != 0) sql += ", ";
            const std::string hour = (id % 24 < 10 ? "0" : "") + std::to_string(id % 24);
            const int day = 1 + id / 24;
            const std::string ts = "'2024-01-0" + std::to_string(day) + " " + hour + ":00:00'";
            const int dd = 1 + id;
            const std::string d = "'2024-" + std::string(dd <= 31 ? "01-" : "02-") +
                                  (dd <= 31 ? (dd < 10 ? "0" : "") + std::to_string(dd)
                                            : "0" + std::to_string(dd - 31)) + "'";
            sql += "(" + std::to_string(id) + ", " + (id % 10 == 7 ? "NULL" : ts) + ", " +
                   (id % 10 == 7 ? "NULL" : d) + ", " + std::to_string(100 - id) + ")";
        }
        run(sql);
        run("FLUSH TABLE ev");
        run("OPTIMIZE TABLE ev");
        ASSERT_EQ(segment_files("ev").size(), 1u);
    }

    Rows q(const std::string& sql) { return result_rows(run(sql)); }

    // The "row_groups" line of the scan of `table` in EXPLAIN ANALYZE of `select`.
    std::string row_groups_line(const std::string& select) {
        const QueryResult r = run("EXPLAIN ANALYZE " + select);
        for (const std::vector<std::string>& row : display_rows(r)) {
            if (row.at(0).starts_with("  row_groups    :")) return row.at(0);
        }
        return "<none>";
    }
    // How many row groups that scan read; -1 when the line does not say.
    int groups_read(const std::string& select) {
        const std::string line = row_groups_line(select);
        std::smatch m;
        if (!std::regex_search(line, m, std::regex("([0-9]+) read"))) return -1;
        return std::stoi(m[1].str());
    }
};

TEST_F(ScanReadNarrowing, TimeRangesPruneRowGroupsAndAnswerAsRowByRow) {
    load_events();
    struct Case {
        const char* name;
        std::string where;
        std::vector<std::int64_t> ids;
        // Whether fewer row groups are read than the ten there are; none: not asked.
        std::optional<bool> pruned;
    };
    const Case cases[] = {
        {"text bounds on both sides", "ts >= '2024-01-01 10:00:00' AND ts < '2024-01-01 14:00:00'", {10, 11, 12, 13},
         true},
        {"BETWEEN texts", "ts BETWEEN '2024-01-01 05:00:00' AND '2024-01-01 09:00:00'", {5, 6, 8, 9}, true},
        {"CAST bounds", "ts >= CAST('2024-01-02 00:00:00' AS TIMESTAMP) AND ts < CAST('2024-01-02 03:00:00' AS TIMESTAMP)",
         {24, 25, 26}, true},
        {"text on the left", "'2024-01-01 02:00:00' >= ts", {0, 1, 2}, true},
        {"a range no group holds", "ts > '2030-01-01 00:00:00'", {}, true},
        {"an unreadable text matches no row", "ts < 'not a time'", {}, std::nullopt},
        {"DATE against text", "d = '2024-01-05'", {4}, true},
        {"DATE BETWEEN a CAST and a text", "d BETWEEN CAST('2024-02-01' AS DATE) AND '2024-02-03'", {31, 32, 33}, true},
        {"NULLs stay out of an open range", "ts < '2024-01-01 08:30:00'", {0, 1, 2, 3, 4, 5, 6, 8}, true},
        {"IS NULL beside a range", "ts IS NULL OR ts < '2024-01-01 01:00:00'", {0, 7, 17, 27, 37}, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string pushed = "SELECT id FROM ev WHERE " + c.where;
        // The same condition where no scan can push it: every row is tested.
        const std::string row_by_row = "SELECT id FROM ev WHERE CASE WHEN " + c.where + " THEN 1 ELSE 0 END = 1";
        EXPECT_EQ(ints(pushed), c.ids);
        EXPECT_EQ(ints(row_by_row), c.ids);
        EXPECT_EQ(count("ev", c.where), static_cast<std::int64_t>(c.ids.size()));
        if (c.pruned) {
            EXPECT_EQ(groups_read(pushed) < 10, *c.pruned);
        }
    }
    // The ascending day read as one run of groups: two of ten.
    EXPECT_EQ(row_groups_line("SELECT id FROM ev WHERE ts BETWEEN '2024-01-01 10:00:00' AND '2024-01-01 14:00:00'"),
              "  row_groups    : 10 total, 2 read, 8 pruned (80.0%)");
}

TEST_F(ScanReadNarrowing, PointLookupsReadOneRowGroupAndSeeMemtableRows) {
    run("CREATE TABLE plain (id INT64, v INT64, s VARCHAR)");
    run("CREATE TABLE pk (id INT64 NOT NULL PRIMARY KEY, v INT64, s VARCHAR)");
    for (const char* table : {"plain", "pk"}) {
        SCOPED_TRACE(table);
        std::string sql = std::string("INSERT INTO ") + table + " VALUES ";
        for (int id = 0; id < 40; ++id) {
            if (id != 0) sql += ", ";
            sql += "(" + std::to_string(id) + ", " + std::to_string(id * 10) + ", 's" + std::to_string(id) + "')";
        }
        run(sql);
        run(std::string("FLUSH TABLE ") + table);
        run(std::string("OPTIMIZE TABLE ") + table);
        // Rows beside the segment, still in memory.
        run(std::string("INSERT INTO ") + table + " VALUES (40, 400, 's40'), (41, 410, 's41')");
        const std::string t = table;
        EXPECT_EQ(q("SELECT * FROM " + t + " WHERE id = 13"), (Rows{"id|v|s", "13|130|s13"}));
        EXPECT_EQ(q("SELECT * FROM " + t + " WHERE id = 41"), (Rows{"id|v|s", "41|410|s41"}));
        EXPECT_EQ(q("SELECT * FROM " + t + " WHERE id = 99"), (Rows{"id|v|s"}));
        EXPECT_EQ(q("SELECT s, v FROM " + t + " WHERE id = 0"), (Rows{"s|v", "s0|0"}));
        run("FLUSH TABLE " + t);
        EXPECT_EQ(q("SELECT * FROM " + t + " WHERE id = 41"), (Rows{"id|v|s", "41|410|s41"}));
        EXPECT_EQ(groups_read("SELECT * FROM " + t + " WHERE id = 13"), 1);
    }
}

// Loads that arrive out of key order leave, after compaction, row groups that span two loads and whose key
// zones cover the gap between them: their key chunk, not their zone, decides whether they are read.
TEST_F(ScanReadNarrowing, AGroupSpanningTwoLoadsIsReadOnlyWhenItHoldsTheKey) {
    run("CREATE TABLE loads (id INT64, v INT64)");
    for (const int first : {0, 20, 6, 26}) {
        std::string sql = "INSERT INTO loads VALUES ";
        for (int id = first; id < first + 6; ++id) {
            sql += (id == first ? "(" : ", (") + std::to_string(id) + ", " + std::to_string(id * 10) + ")";
        }
        run(sql);
        run("FLUSH TABLE loads");
    }
    run("OPTIMIZE TABLE loads");
    ASSERT_EQ(segment_files("loads").size(), 1u);
    // Groups of four: [0..3] [4 5 20 21] [22..25] [6..9] [10 11 26 27] [28..31].
    struct Case {
        int id;
        Rows rows;
        int read;
    };
    const Case cases[] = {
        {8, {"id|v", "8|80"}, 1},   // zones of [4..21] and [6..9] hold it; only the second has it
        {21, {"id|v", "21|210"}, 1},
        {15, {"id|v"}, 0},          // inside two wide zones, in no group
        {0, {"id|v", "0|0"}, 1},
        {40, {"id|v"}, -1},         // outside the segment's own zone: not opened, so no scan line
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.id);
        const std::string select = "SELECT id, v FROM loads WHERE id = " + std::to_string(c.id);
        EXPECT_EQ(q(select), c.rows);
        EXPECT_EQ(groups_read(select), c.read);
    }
    // A deleted key keeps its group a candidate; the row stays gone.
    run("DELETE FROM loads WHERE id = 8");
    EXPECT_EQ(q("SELECT id, v FROM loads WHERE id = 8"), (Rows{"id|v"}));
    EXPECT_EQ(count("loads", "id = 9 OR id = 8"), 1);
}

// On a PRIMARY KEY table the primary-location index names the segment and row of a key, so a segment
// whose zones hold the key but whose rows do not is not even opened; the answer follows every move.
TEST_F(ScanReadNarrowing, APrimaryKeyLookupOpensOnlyTheSegmentTheIndexNames) {
    // Every flush seals a segment of its own.
    config::EngineStorageSettings s = small_segments();
    s.row_group_target_rows = 4;
    engine_->shutdown();
    engine_ = Engine::open(s, config::PubSubSettings{}, EngineOptions{});
    run("CREATE TABLE keyed (id INT64 NOT NULL PRIMARY KEY, v INT64)");
    run("INSERT INTO keyed VALUES (0, 0), (1, 10), (2, 20), (3, 30), (4, 40), (5, 50), (20, 200), (21, 210)");
    run("FLUSH TABLE keyed");
    run("INSERT INTO keyed VALUES (6, 60), (7, 70), (8, 80), (9, 90)");
    run("FLUSH TABLE keyed");
    ASSERT_EQ(segment_files("keyed").size(), 2u);
    const auto segments_line = [&](const std::string& select) {
        const QueryResult r = run("EXPLAIN ANALYZE " + select);
        for (const std::vector<std::string>& row : display_rows(r)) {
            if (row.at(0).starts_with("  segments      :")) return row.at(0);
        }
        return std::string("<none>");
    };
    const std::string eight = "SELECT id, v FROM keyed WHERE id = 8";
    EXPECT_EQ(q(eight), (Rows{"id|v", "8|80"}));
    // The first segment's zones span 0..21, so only the index rules it out.
    EXPECT_EQ(segments_line(eight), "  segments      : 1");
    EXPECT_EQ(groups_read(eight), 1);
    EXPECT_EQ(q("SELECT id, v FROM keyed WHERE id = 15"), (Rows{"id|v"}));
    EXPECT_EQ(q("SELECT id, v FROM keyed WHERE id = 21 AND v = 210"), (Rows{"id|v", "21|210"}));
    EXPECT_EQ(q("SELECT id, v FROM keyed WHERE id = 21 AND v = 1"), (Rows{"id|v"}));
    // Moves: an update, a delete and a new row in memory, a flush, a compaction.
    run("UPDATE keyed SET v = 81 WHERE id = 8");
    EXPECT_EQ(q(eight), (Rows{"id|v", "8|81"}));
    run("DELETE FROM keyed WHERE id = 8");
    EXPECT_EQ(q(eight), (Rows{"id|v"}));
    run("INSERT INTO keyed VALUES (8, 82)");
    EXPECT_EQ(q(eight), (Rows{"id|v", "8|82"}));
    run("FLUSH TABLE keyed");
    EXPECT_EQ(q(eight), (Rows{"id|v", "8|82"}));
    run("OPTIMIZE TABLE keyed");
    EXPECT_EQ(q(eight), (Rows{"id|v", "8|82"}));
    EXPECT_EQ(q("SELECT id, v FROM keyed WHERE id = 3"), (Rows{"id|v", "3|30"}));
    // A transaction's scan reads without the index.
    run("BEGIN");
    EXPECT_EQ(q("SELECT id, v FROM keyed WHERE id = 3"), (Rows{"id|v", "3|30"}));
    run("COMMIT");
}

TEST_F(ScanReadNarrowing, ASelectListOverASortReadsItsColumnsAndAnswersTheSame) {
    load_events();
    run("INSERT INTO ev VALUES (100, '2025-01-01 00:00:00', '2025-01-01', 200)");
    const Rows top = {"id|v", "100|200", "0|100", "1|99"};
    EXPECT_EQ(q("SELECT id, v FROM ev ORDER BY v DESC, id LIMIT 3"), top);
    // A sort key the list does not show, a filter below, an offset, a whole sort.
    EXPECT_EQ(q("SELECT id FROM ev WHERE v < 70 AND id <> 37 ORDER BY ts DESC, id LIMIT 2 OFFSET 1"),
              (Rows{"id", "38", "36"}));
    EXPECT_EQ(q("SELECT v FROM ev WHERE id > 35 ORDER BY id"), (Rows{"v", "64", "63", "62", "61", "200"}));
    // The materialised road, in a transaction and under EXPLAIN ANALYZE.
    run("BEGIN");
    EXPECT_EQ(q("SELECT id, v FROM ev ORDER BY v DESC, id LIMIT 3"), top);
    run("COMMIT");
    const QueryResult analyzed = run("EXPLAIN ANALYZE SELECT id, v FROM ev ORDER BY v DESC, id LIMIT 3");
    bool returned = false;
    for (const std::vector<std::string>& row : display_rows(analyzed)) returned |= row.at(0) == "rows_returned    : 3";
    EXPECT_TRUE(returned);
    const QueryResult plan = run("EXPLAIN SELECT id, v FROM ev ORDER BY v DESC, id LIMIT 3");
    bool narrowed = false;
    for (const std::vector<std::string>& row : display_rows(plan)) {
        narrowed |= row.at(0).find("projection=[0, 3]") != std::string::npos;
    }
    EXPECT_TRUE(narrowed);
}

}  // namespace
}  // namespace korvel::sql::execution::engine::testing
