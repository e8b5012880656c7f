// DROP TABLE, TRUNCATE TABLE, RENAME TO, DROP and TRUNCATE PARTITION each killed at every durable step in
// a child: the reopened engine holds the table whole under one name, or the change done, with no entry
// left behind, the catalog and the directories agreeing, and no row doubled or back.

#include <algorithm>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "engine_test_util.h"
#include "platform/fault.h"
#include "sql/execution/ddl/table/drop_table.h"
#include "sql/execution/ddl/table/partition_drop.h"
#include "sql/execution/ddl/table/rename_table.h"
#include "sql/execution/ddl/table/truncate_table.h"
#include "storage/catalog/schema/catalog_files.h"

namespace korvel::sql::execution::engine::testing {
namespace {

namespace ddl_table = execution::ddl::table;
using Values = std::vector<std::string>;

// Directories under the database's own directory where a DDL statement keeps its entry while it is
// in progress. An empty root may stay behind after recovery, since entries_left counts what is
// inside a root and not the root itself.
constexpr const char* kTombstoneRoots[] = {".korvel-drop-tombstones", ".korvel-truncate-tombstones",
                                           ".korvel-rename-tombstones", ".korvel-partition-tombstones"};

// Each case builds its table with make_table, which leaves no engine open, then kills a statement
// in a child process and reopens the same directory here. The helpers compare what the catalog,
// the directories and the queries say after that reopening.
class DdlCrash : public EngineTest {
  protected:
    // A fresh directory with t: 2023 and 2024 rows in segments, more 2024 rows and a 2025 row only in
    // memtables (and their tails).
    void make_table() {
        // The previous case's engine must be shut down and released before its directory is
        // deleted under it. The null test covers a call made with no engine open.
        if (engine_) engine_->shutdown();
        engine_.reset();
        fs::remove_all(data_);
        fs::create_directories(data_);
        open();
        ASSERT_EQ(error_of("CREATE TABLE t (id INT64 AUTO_INCREMENT, ts TIMESTAMP, v INT64) PARTITION BY YEAR(ts)"),
                  "ok");
        ASSERT_EQ(error_of("INSERT INTO t (ts, v) VALUES ('2023-03-01 00:00:00', 1), ('2024-03-01 00:00:00', 2)"),
                  "ok");
        // The flush divides the rows: v = 1 and 2 go to segments, while 3 and 4 are inserted
        // afterwards. Partition 2024 thus has a row on each side, and a partition statement that
        // handled just the segment files would leave v = 3 behind.
        ASSERT_EQ(error_of("FLUSH"), "ok");
        ASSERT_EQ(error_of("INSERT INTO t (ts, v) VALUES ('2024-05-01 00:00:00', 3), ('2025-01-01 00:00:00', 4)"),
                  "ok");
        {
            // Listed partitions: a partition change then changes the record, so its commit can be told.
            std::unique_lock write(engine_->catalogs()->lock);
            schema::TableMeta* meta = engine_->catalogs()->map.at("main").table_mut("t");
            // The first numbers 1, 2 and 1 match the rows inserted for each year and add up to the
            // row_count of 4 set next.
            meta->partitions = {{"2023", 1, 1, 0, 0}, {"2024", 2, 1, 0, 0}, {"2025", 1, 0, 0, 0}};
            meta->row_count = 4;
            engine_->save_catalog_locked("main");
        }
        // The engine is closed so that the child works on the directory alone, and so that the
        // later checks rest on what was stored and not on this process's memory.
        engine_->shutdown();
        engine_.reset();
    }
    // Sorted, so the result does not depend on the order in which segments and memtables are
    // scanned. The sort is by text, which equals numeric order here because the values have one
    // digit.
    Values values(const std::string& table) {
        Values out;
        for (const auto& row : display_rows(run("SELECT v FROM " + table))) out.push_back(row.at(0));
        std::sort(out.begin(), out.end());
        return out;
    }
    bool cataloged(const std::string& table) const { return read_catalog("main").tables.contains(table); }
    // A root that was never made counts as having no entries. Full paths are returned so that a
    // failed comparison shows which entry stayed.
    std::vector<std::string> entries_left() const {
        std::vector<std::string> out;
        for (const char* root : kTombstoneRoots) {
            const fs::path dir = data_ / "main" / root;
            if (!fs::exists(dir)) continue;
            for (const auto& e : fs::directory_iterator(dir)) out.push_back(e.path().string());
        }
        return out;
    }
};

// A case is one statement killed at one step. Its committed flag picks between two outcomes: the
// table exactly as make_table left it, or the change completely done.
TEST_F(DdlCrash, EveryStepIsFinishedOrUndoneAtTheNextStart) {
    enum class Done { Dropped, Truncated, Renamed, PartitionDropped, PartitionTruncated };
    struct Case {
        std::string sql;
        std::string_view step;
        // Which arrival at the step kills the child, counted from 1. It matters for kCatalogSaved,
        // which TRUNCATE TABLE reaches twice with different outcomes.
        int nth;
        // True when the reopened engine must show the change, false when it must show the old
        // table.
        bool committed;
        Done done;
    };
    const std::string drop_partition = "ALTER TABLE t DROP PARTITION p2024";
    const std::string truncate_partition = "ALTER TABLE t TRUNCATE PARTITION p2024";
    // The turning point is the catalog save that carries the change: the first one for DROP TABLE
    // and RENAME, the second for TRUNCATE TABLE and the partition statements. Steps before it must
    // be undone and steps after it must be finished.
    const Case cases[] = {
        {"DROP TABLE t", ddl_table::kDropTableStaged, 1, false, Done::Dropped},
        {"DROP TABLE t", schema::kCatalogSaved, 1, true, Done::Dropped},
        {"DROP TABLE t", ddl_table::kDropTableCommitted, 1, true, Done::Dropped},
        {"DROP TABLE t", ddl_table::kDropTableCleared, 1, true, Done::Dropped},
        {"TRUNCATE TABLE t", schema::kCatalogSaved, 1, false, Done::Truncated},
        {"TRUNCATE TABLE t", ddl_table::kTruncateJournaled, 1, false, Done::Truncated},
        {"TRUNCATE TABLE t", ddl_table::kTruncateStaged, 1, false, Done::Truncated},
        {"TRUNCATE TABLE t", schema::kCatalogSaved, 2, true, Done::Truncated},
        {"TRUNCATE TABLE t", ddl_table::kTruncateCommitted, 1, true, Done::Truncated},
        {"TRUNCATE TABLE t", ddl_table::kTruncateActivated, 1, true, Done::Truncated},
        {"TRUNCATE TABLE t", ddl_table::kTruncateCleared, 1, true, Done::Truncated},
        {"ALTER TABLE t RENAME TO u", ddl_table::kRenameJournaled, 1, false, Done::Renamed},
        {"ALTER TABLE t RENAME TO u", ddl_table::kRenameMoved, 1, false, Done::Renamed},
        {"ALTER TABLE t RENAME TO u", schema::kCatalogSaved, 1, true, Done::Renamed},
        {"ALTER TABLE t RENAME TO u", ddl_table::kRenameCommitted, 1, true, Done::Renamed},
        {drop_partition, ddl_table::kPartitionJournaled, 1, false, Done::PartitionDropped},
        {drop_partition, ddl_table::kPartitionStaged, 1, false, Done::PartitionDropped},
        {drop_partition, schema::kCatalogSaved, 2, true, Done::PartitionDropped},
        {drop_partition, ddl_table::kPartitionCommitted, 1, true, Done::PartitionDropped},
        {drop_partition, ddl_table::kPartitionCleared, 1, true, Done::PartitionDropped},
        {truncate_partition, ddl_table::kPartitionJournaled, 1, false, Done::PartitionTruncated},
        {truncate_partition, ddl_table::kPartitionStaged, 1, false, Done::PartitionTruncated},
        {truncate_partition, schema::kCatalogSaved, 2, true, Done::PartitionTruncated},
        {truncate_partition, ddl_table::kPartitionCommitted, 1, true, Done::PartitionTruncated},
        {truncate_partition, ddl_table::kPartitionCleared, 1, true, Done::PartitionTruncated},
    };
    const Values all{"1", "2", "3", "4"};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.sql + " killed at " + std::string(c.step) + " #" + std::to_string(c.nth));
        // An ASSERT inside a helper returns from that helper only, so the wrapper is what stops
        // the test when the setup fails.
        ASSERT_NO_FATAL_FAILURE(make_table());
        ASSERT_NO_FATAL_FAILURE(run_killed_statement(c.step, c.nth, c.sql));

        ASSERT_EQ(open_error(), "opened");
        EXPECT_EQ(entries_left(), std::vector<std::string>{});
        const bool renamed = c.committed && c.done == Done::Renamed;
        const bool dropped = c.committed && c.done == Done::Dropped;
        // Only a committed rename leaves the table as u. In the other cases u must not exist,
        // which for an uncommitted rename proves that the move was taken back.
        const std::string live = renamed ? "u" : "t";
        const std::string gone = renamed ? "t" : "u";
        EXPECT_FALSE(cataloged(gone));
        EXPECT_FALSE(fs::exists(data_ / "main" / gone));
        // A dropped table has no rows or counts to compare, so the case ends after checking that
        // the catalog, the directory and a query agree.
        if (dropped) {
            EXPECT_FALSE(cataloged("t"));
            EXPECT_FALSE(fs::exists(data_ / "main" / "t"));
            EXPECT_EQ(error_of("SELECT v FROM t"), "SQL error: table 'main.t' does not exist");
            continue;
        }
        ASSERT_TRUE(cataloged(live));
        Values expected = all;
        if (c.committed && c.done == Done::Truncated) expected.clear();
        // Partition 2024 holds v = 2 from the segment and v = 3 from the memtable, so dropping or
        // truncating it leaves 1 and 4.
        if (c.committed && (c.done == Done::PartitionDropped || c.done == Done::PartitionTruncated)) {
            expected = {"1", "4"};
        }
        EXPECT_EQ(values(live), expected);
        // The stored count must follow the rows: 4 after an undo, 2 after a partition change, 0
        // after a truncation.
        EXPECT_EQ(table_meta("main", live)->row_count, static_cast<std::int64_t>(expected.size()));
        // The table takes writes again, numbering on.
        ASSERT_EQ(error_of("INSERT INTO " + live + " (ts, v) VALUES ('2024-07-01 00:00:00', 9)"), "ok");
        // The new row is dated 2024, so it also shows that a dropped or truncated partition can be
        // filled again: 1, 4 and 9 are then expected. After a truncated table it is 9 alone, and
        // an old row coming back would show.
        expected.push_back("9");
        std::sort(expected.begin(), expected.end());
        EXPECT_EQ(values(live), expected);
    }
}

}  // namespace
}  // namespace korvel::sql::execution::engine::testing
