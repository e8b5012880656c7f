// SHOW PARTITIONS through the engine: rows and segments from sealed files (less deleted rows), active
// segments and memtables, rows without a partition value under the empty key in all three, keys in byte
// order, an unreadable footer, and which tables answer.

#include <fstream>

#include "base/log.h"
#include "sql/batch_text_test_util.h"
#include "storage/segment_manager/manager_core.h"
#include "storage/segment_manager/write_sections.h"
#include "ttl_purge_test_util.h"

namespace korvel::sql::execution::engine::testing {
namespace {

// Runs SHOW PARTITIONS through a live engine and compares each answer as text rows. The tests
// create tables partitioned by region or month, put rows into memtables, flush some of them into
// segments, and then read back the row and segment counts for each partition. What a flush leaves
// depends on how the engine was opened: the tests that need sealed files use open_engine(1), while
// the plain form keeps small segments active. The engine must therefore be opened before a table
// is created, and the flush must come before the inserts that are meant to stay in memory.
class ShowPartitionsTest : public TtlPurgeTest {
  protected:
    // Each row as "Table|Partition|Rows|Segments".
    std::vector<std::string> show(const std::string& sql) {
        const QueryResult r = run(sql);
        // std::get throws if the statement gave no row set, so statements expected to fail go
        // through error_of instead.
        const auto& rows = std::get<QueryResult::Rows>(r.value);
        EXPECT_EQ(execution::testing::column_names(rows.schema),
                  (std::vector<std::string>{"Table", "Partition", "Rows", "Segments"}));
        // One batch is expected even when nothing is listed, so an empty answer still carries its
        // four columns.
        EXPECT_EQ(rows.batches.size(), 1u);
        return execution::testing::batch_texts(rows.batches);
    }
    void create_region_table(const std::string& table) {
        ASSERT_EQ(error_of("CREATE TABLE " + table + " (region VARCHAR, id INT64) PARTITION BY region"), "ok");
    }
    // The region is pasted in as SQL text, so callers write the quotes themselves and a bare NULL
    // gives a row without a partition value. The ids run from first to first + count - 1, all in
    // one statement. The count must be at least 1, or nothing follows VALUES.
    void insert_region(const std::string& table, const std::string& region, int first, int count) {
        std::string sql = "INSERT INTO " + table + " VALUES ";
        for (int i = 0; i < count; ++i) {
            if (i != 0) sql += ", ";
            sql += "(" + region + ", " + std::to_string(first + i) + ")";
        }
        ASSERT_EQ(error_of(sql), "ok");
    }
};

TEST_F(ShowPartitionsTest, CountsSealedLessDeletedThenActiveThenMemtableRows) {
    open_engine(1);
    create_region_table("s");
    insert_region("s", "'a'", 0, 100);
    flush("s");  // sealed: p a_0001
    const fs::path sealed = data_ / "main" / "s" / "pa_0001.dat";
    ASSERT_TRUE(fs::exists(sealed));
    // One bit per row, lowest bit first: 100 rows need 13 bytes. Rows 0 to 29 are marked, so row
    // 10 is bit 2 of byte 1. The 30 passed below must match the number of bits set, and 100 - 30
    // leaves the 70 rows expected.
    std::vector<std::uint8_t> bitmap(13, 0);
    for (int row = 0; row < 30; ++row) bitmap[row / 8] |= static_cast<std::uint8_t>(1u << (row % 8));
    engine_->segment_manager()->with_table_mutation_lock("main", "s", [&] {
        engine_->segment_manager()->apply_segment_deletes(sealed, bitmap, 30, std::nullopt);
    });
    EXPECT_EQ(show("SHOW PARTITIONS FROM s"), std::vector<std::string>{"s|a|70|1"});

    // Rows kept in memtables: no segment of their own.
    insert_region("s", "'a'", 100, 5);
    insert_region("s", "'m'", 0, 4);
    EXPECT_EQ(show("SHOW PARTITIONS FROM s"), (std::vector<std::string>{"s|a|75|1", "s|m|4|0"}));
}

// The segment and the later memtable rows add up: 6 + 1 for 'a' and 2 + 3 for NULL, with one
// segment each. The empty key sorts ahead of "a".
TEST_F(ShowPartitionsTest, AnActiveSegmentCountsOnceAndRowsWithoutAKeyShowUnderTheEmptyKey) {
    open_engine();  // small segments stay active
    create_region_table("s");
    insert_region("s", "'a'", 0, 6);
    insert_region("s", "NULL", 0, 2);
    flush("s");
    insert_region("s", "'a'", 6, 1);
    insert_region("s", "NULL", 2, 3);
    EXPECT_EQ(show("SHOW PARTITIONS FROM s"), (std::vector<std::string>{"s||5|1", "s|a|7|1"}));
}

// '1' is a lower byte than '9', so a10 precedes a9 although 10 is the larger number. The inserts
// run in another order, so insertion order cannot pass for the sorted one.
TEST_F(ShowPartitionsTest, KeysComeInByteOrder) {
    open_engine();
    create_region_table("s");
    insert_region("s", "'b'", 0, 1);
    insert_region("s", "'a9'", 0, 2);
    insert_region("s", "'a10'", 0, 3);
    EXPECT_EQ(show("SHOW PARTITIONS FROM s"), (std::vector<std::string>{"s|a10|3|0", "s|a9|2|0", "s|b|1|0"}));
}

TEST_F(ShowPartitionsTest, AnUnreadableFooterIsASegmentWithoutRows) {
    open_engine(1);
    create_region_table("s");
    insert_region("s", "'a'", 0, 3);
    flush("s");
    // The temporary stream closes at the end of this statement, so the bytes are on disk before
    // the listing reads the directory. The file adds to the segment count of partition a, while
    // its 3 rows come from the real segment alone.
    std::ofstream(data_ / "main" / "s" / "pa_0099.dat", std::ios::binary) << "not a segment";
    common::log::ScopedCapture cap;
    EXPECT_EQ(show("SHOW PARTITIONS FROM s"), std::vector<std::string>{"s|a|3|2"});
    const auto warnings = events_of(cap.sink(), "SHOW PARTITIONS cannot read segment footer");
    // The test must stop here on a wrong count, because the lines below index the first warning.
    ASSERT_EQ(warnings.size(), 1u);
    EXPECT_NE(log_field(warnings[0], "file").find("pa_0099.dat"), std::string::npos);
    EXPECT_EQ(log_field(warnings[0], "table"), "s");
}

// TRUNCATE PARTITION empties a partition and keeps it; DROP PARTITION removes it. The kept partition is
// listed with nothing in it, also after a restart.
TEST_F(ShowPartitionsTest, ATruncatedPartitionStaysListedEmptyAndADroppedOneGoes) {
    open_engine(1);
    create_region_table("s");
    insert_region("s", "'a'", 0, 3);
    insert_region("s", "'b'", 0, 2);
    flush("s");
    // Partition a now has rows both in a segment and in a memtable, and c has memtable rows only.
    // TRUNCATE must clear both places, and DROP must work on a partition that was never flushed.
    insert_region("s", "'a'", 3, 1);
    insert_region("s", "'c'", 0, 4);
    ASSERT_EQ(error_of("ALTER TABLE s TRUNCATE PARTITION a"), "ok");
    ASSERT_EQ(error_of("ALTER TABLE s DROP PARTITION c"), "ok");
    EXPECT_EQ(show("SHOW PARTITIONS FROM s"), (std::vector<std::string>{"s|a|0|0", "s|b|2|1"}));
    open_engine(1);
    EXPECT_EQ(show("SHOW PARTITIONS FROM s"), (std::vector<std::string>{"s|a|0|0", "s|b|2|1"}));
    // Rows written to it again count as before; dropped, it goes.
    insert_region("s", "'a'", 0, 2);
    EXPECT_EQ(show("SHOW PARTITIONS FROM s"), (std::vector<std::string>{"s|a|2|0", "s|b|2|1"}));
    ASSERT_EQ(error_of("ALTER TABLE s DROP PARTITION a"), "ok");
    EXPECT_EQ(show("SHOW PARTITIONS FROM s"), std::vector<std::string>{"s|b|2|1"});
}

TEST_F(ShowPartitionsTest, OnlyPartitionedTablesOfTheNamedDatabaseAnswer) {
    open_engine();
    create_region_table("p1");
    create_month_table("p2");
    ASSERT_EQ(error_of("CREATE TABLE plain (id INT64)"), "ok");
    insert_region("p1", "'x'", 0, 1);
    insert_month("p2", "2024-02", 0, 2);
    ASSERT_EQ(error_of("INSERT INTO plain VALUES (1)"), "ok");
    // The order of the tables among themselves is not part of the check, so the rows are sorted
    // first. The table plain has a row but no partitions and must not appear.
    std::vector<std::string> all = show("SHOW PARTITIONS");
    std::sort(all.begin(), all.end());
    EXPECT_EQ(all, (std::vector<std::string>{"p1|x|1|0", "p2|202402|2|0"}));
    // An unpartitioned table and an unknown one both give an empty answer, whereas an unknown
    // database below is an error.
    EXPECT_TRUE(show("SHOW PARTITIONS FROM plain").empty());
    EXPECT_TRUE(show("SHOW PARTITIONS FROM missing").empty());

    // FROM db.t reads that database; the session's database otherwise.
    EXPECT_EQ(error_of("SHOW PARTITIONS FROM sales.x"), "SQL error: database 'sales' does not exist");
    ASSERT_EQ(error_of("CREATE DATABASE sales"), "ok");
    ASSERT_EQ(error_of("CREATE TABLE sales.x (region VARCHAR, id INT64) PARTITION BY region"), "ok");
    ASSERT_EQ(error_of("INSERT INTO sales.x VALUES ('y', 1)"), "ok");
    EXPECT_EQ(show("SHOW PARTITIONS FROM sales.x"), std::vector<std::string>{"x|y|1|0"});
    // With the session moved to sales, the bare statement must leave out p1 and p2 of the earlier
    // database.
    session_.database = "sales";
    EXPECT_EQ(show("SHOW PARTITIONS"), std::vector<std::string>{"x|y|1|0"});
}

}  // namespace
}  // namespace korvel::sql::execution::engine::testing
