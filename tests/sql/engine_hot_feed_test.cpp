// The resident store's backpressure relief and the marks of bulk rows it lacks.

#include <gtest/gtest.h>

#include "base/log.h"
#include "protocol/bulk_batch.h"
#include "sql/engine_bulk_test_util.h"
#include "storage/hot_store/manager.h"
#include "storage/memtable/store.h"
#include "storage/segment_manager/manager_core.h"
#include "storage/segment_writer/bulk_decode.h"

namespace korvel::sql::execution::engine::testing {
namespace {

// Checks what a resident store gives up under memory pressure and which marks bulk-loaded rows
// leave behind. The relief tests arrange known row counts in the active segment, a memtable and
// the store, call the relief, then compare the store's size, generation, marks and log with what
// those counts allow. The marking test calls the marking step directly on decoded batches and
// reads the result from the memtable store. The helpers build payloads, consecutive ids and SQL
// text; a table must already exist in "main" before a batch is decoded for it, because its columns
// come from the catalog.
class HotFeedReliefTest : public BulkEngineTest {
  protected:
    types::RecordBatch batch_of(const std::string& table, const Bytes& payload) {
        return storage::segment_manager::helpers::decode_bulk_payload(protocol::bulk_batch::parse(payload),
                                                                      table_meta("main", table)->columns);
    }
    static std::vector<std::int64_t> ids(std::int64_t first, std::int64_t count) {
        std::vector<std::int64_t> out;
        for (std::int64_t id = first; id < first + count; ++id) out.push_back(id);
        return out;
    }
    std::string insert_text(const std::string& table, std::int64_t first, std::int64_t count) {
        std::string sql = "INSERT INTO " + table + " VALUES ";
        for (std::int64_t id = first; id < first + count; ++id) {
            if (id != first) sql += ", ";
            sql += "(" + std::to_string(1'700'000'000'000'000 + id) + ", " + std::to_string(id) + ", 0)";
        }
        return sql;
    }
};

// Relief may drop a resident row only when the row counts show that enough rows lie outside the
// active segment. The 1,000 resident ids start at 20,000 and match none of the stored ones, so the
// expected drop follows from counts and not from comparing ids.
TEST_F(HotFeedReliefTest, ReliefReclaimsOnlyRowsPersistedInSealedSegments) {
    struct Case {
        std::int64_t active_rows;
        std::uint64_t dropped;
    };
    // With 500 active rows, the flush adds the memtable's 300, so 800 of the 1,000 resident rows
    // must stay; of the other 200 the test expects 198 to go, two fewer, with two feeds open. With
    // 700 active rows the sum is 1,000 and nothing can go.
    for (const Case c : {Case{500, 198}, Case{700, 0}}) {
        SCOPED_TRACE(c.active_rows);
        // Both cases share one engine, so each gets a table of its own, h500 or h700.
        if (!engine_) open();
        const std::string h = "h" + std::to_string(c.active_rows);
        ASSERT_EQ(error_of("CREATE TABLE " + h + " (ts TIMESTAMP, id INT64, v INT64) HOT BY (ts) INDEX (id)"), "ok");
        // Rows buffered in the active segment (the bulk road), then 300 rows in a live memtable.
        ASSERT_EQ(engine_->bulk().insert_bulk_batch("main", h, *table_meta("main", h),
                                             batch_of(h, hot_rows(h, ids(0, c.active_rows))), true),
                  static_cast<std::uint64_t>(c.active_rows));
        // The expected drop depends on these rows still being buffered here; had some left the
        // active segment already, the sums above would not hold.
        ASSERT_EQ(engine_->segment_manager()->active_segment_rows("main", h),
                  static_cast<std::uint64_t>(c.active_rows));
        ASSERT_EQ(error_of(insert_text(h, 10'000, 300)), "ok");
        // A resident store of 1,000 rows and two open feeds.
        storage::hot_store::HotStoreManager& manager = *engine_->hot_store();
        // Starts from a fresh store, so that rows fed by the INSERT above cannot disturb the exact
        // count of 1,000.
        manager.remove_table("main", h);
        auto store = manager.get_or_create("main", h, *table_meta("main", h));
        ASSERT_TRUE(store);
        store->append_batch(batch_of(h, hot_rows(h, ids(20'000, 1000))));
        ASSERT_EQ(store->resident_rows(), 1000u);
        storage::hot_store::HotWriteGuard first(manager, "main", h);
        storage::hot_store::HotWriteGuard second(manager, "main", h);
        // Clears marks left by the setup, so that a mark found after the relief was set by the
        // relief.
        engine_->memtables()->clear_table_marks("main", h);
        // Read after both guards are open, since opening a feed can itself move the generation.
        const std::uint64_t generation = manager.generation("main", h);

        common::log::ScopedCapture cap;
        EXPECT_EQ(engine_->bulk().relieve_hot_store_pressure("main", h), c.dropped > 0);
        // A local copy that has to outlive the iterators taken from it below.
        const auto events = cap.sink().events();
        const auto warn = std::find_if(events.begin(), events.end(), [](const common::log::Event& e) {
            return e.message == "hot store backpressure: reclaimed persisted prefix";
        });
        EXPECT_EQ(store->resident_rows(), 1000u - c.dropped);
        if (c.dropped == 0) {
            EXPECT_EQ(warn, events.end());
            EXPECT_EQ(manager.generation("main", h), generation);
            EXPECT_TRUE(engine_->memtables()->is_table_unmarked("main", h));
        } else {
            // Has to stop the test here, because the end iterator must not be dereferenced in the
            // lines that follow.
            ASSERT_NE(warn, events.end());
            EXPECT_EQ(warn->level, common::log::Level::Warn);
            const auto dropped = std::find_if(warn->fields.begin(), warn->fields.end(),
                                              [](const common::log::Field& f) { return f.name == "dropped"; });
            ASSERT_NE(dropped, warn->fields.end());
            EXPECT_EQ(dropped->value, std::to_string(c.dropped));
            // The feeds' generation is stale and the store is trusted for nothing.
            EXPECT_GT(manager.generation("main", h), generation);
            EXPECT_FALSE(engine_->memtables()->is_table_unmarked("main", h));
            EXPECT_FALSE(store->coverage_snapshot().all_partitions);
        }
        // The checkpoint flush ran in both cases: the memtable's rows are in segments.
        EXPECT_TRUE(engine_->memtables()->table_memtables("main", h).empty());
    }
}

TEST_F(HotFeedReliefTest, ReliefWithoutAStoreOnlyFlushes) {
    open();
    ASSERT_EQ(error_of("CREATE TABLE h (ts TIMESTAMP, id INT64, v INT64) HOT BY (ts) INDEX (id)"), "ok");
    ASSERT_EQ(error_of(insert_text("h", 1, 3)), "ok");
    // The INSERT may have created a store; without one there is nothing to reclaim, yet the
    // memtable still has to be flushed.
    engine_->hot_store()->remove_table("main", "h");
    common::log::ScopedCapture cap;
    EXPECT_FALSE(engine_->bulk().relieve_hot_store_pressure("main", "h"));
    EXPECT_FALSE(cap.sink().contains("hot store backpressure: reclaimed persisted prefix"));
    // A false result means only that no rows were reclaimed: the flush has emptied the memtables
    // all the same.
    EXPECT_TRUE(engine_->memtables()->table_memtables("main", "h").empty());
    EXPECT_EQ(stored_ids("h"), (std::map<std::int64_t, int>{{1, 1}, {2, 1}, {3, 1}}));
}

TEST_F(HotFeedReliefTest, BulkRowsMarkEachPartitionTheyReach) {
    open();
    ASSERT_EQ(error_of("CREATE TABLE h (ts TIMESTAMP, id INT64, v INT64) HOT BY (ts) INDEX (id) PARTITION BY v"),
              "ok");
    ASSERT_EQ(error_of("CREATE TABLE plain (ts TIMESTAMP, id INT64, v INT64) HOT BY (ts) INDEX (id)"), "ok");
    ASSERT_EQ(error_of("CREATE TABLE cold (id INT64, v INT64)"), "ok");
    // 500 rows, v 10 for the first 250 and 20 for the rest.
    std::vector<std::int64_t> ts, id, v;
    for (std::int64_t i = 0; i < 500; ++i) {
        ts.push_back(1'700'000'000'000'000 + i);
        id.push_back(i);
        v.push_back(i < 250 ? 10 : 20);
    }
    // Built by hand because v is the partition column and must take just two values, which gives
    // two partitions of 250 rows each.
    const Bytes payload = storage::bulk_test::payload(
        "h", 500, {fixed("ts", DataType::Timestamp, ts), fixed("id", DataType::Int64, id), fixed("v", DataType::Int64, v)});
    const types::RecordBatch batch = batch_of("h", payload);
    EXPECT_EQ(bulk::BulkLoader::batch_partition_keys(*table_meta("main", "h"), batch).size(), 2u);
    engine_->bulk().mark_bulk_partitions("main", "h", *table_meta("main", "h"), batch);
    storage::memtable::MemtableStore& marks = *engine_->memtables();
    // Partition keys are the column's value as text. Only keys present in the batch are marked:
    // "30" has no rows, and the empty key stays clear because this table is partitioned.
    EXPECT_FALSE(marks.is_partition_unmarked("main", "h", "10"));
    EXPECT_FALSE(marks.is_partition_unmarked("main", "h", "20"));
    EXPECT_TRUE(marks.is_partition_unmarked("main", "h", "30"));
    EXPECT_TRUE(marks.is_partition_unmarked("main", "h", ""));

    // Without PARTITION BY, the whole table is marked under the empty key.
    engine_->bulk().mark_bulk_partitions("main", "plain", *table_meta("main", "plain"), batch_of("plain", hot_rows("plain", {1})));
    EXPECT_FALSE(marks.is_partition_unmarked("main", "plain", ""));
    // A table without HOT BY gets no mark, even though the batch has a row.
    engine_->bulk().mark_bulk_partitions("main", "cold", *table_meta("main", "cold"), batch_of("cold", rows_of("cold", {1})));
    EXPECT_TRUE(marks.is_table_unmarked("main", "cold"));
}

}  // namespace
}  // namespace korvel::sql::execution::engine::testing
