// A HOT table's resident store as writes feed it: which batches earn residency marks, the rebuild of a
// stale store from the live memtables, and what each failure leaves behind.

#include <gtest/gtest.h>

#include <atomic>

#include "base/log.h"
#include "protocol/bulk_batch.h"
#include "sql/engine_bulk_test_util.h"
#include "sql/execution/services/hot_feed_guard.h"
#include "storage/batch_writer/batch_writer.h"
#include "storage/hot_store/manager.h"
#include "storage/memtable/memtable.h"
#include "storage/memtable/store.h"
#include "storage/segment_writer/bulk_decode.h"

namespace korvel::sql::execution::engine::testing {
namespace {

namespace hs = storage::hot_store;

constexpr const char* kHotTable = "CREATE TABLE {} (ts TIMESTAMP, id INT64, v INT64) HOT BY (ts) INDEX (id)";

class HotRebuildTest : public BulkEngineTest {
  protected:
    // Opens over a file layer whose faults the test sets, counting the listings of table directories.
    Engine& open_counting(std::optional<config::EngineStorageSettings> s = std::nullopt) {
        faults_->on_call([this](platform::FileOp op, const fs::path& path) {
            if (op == platform::FileOp::List && path.parent_path() == data_ / "main") ++listings_;
        });
        EngineOptions options{.files = platform::FileLayer(faults_)};
        return s ? open_with(*s, std::move(options)) : open(std::move(options));
    }
    void create(const std::string& table, const std::string& partition_by = "") {
        std::string sql = kHotTable;
        sql.replace(sql.find("{}"), 2, table);
        ASSERT_EQ(error_of(sql + partition_by), "ok");
    }
    types::RecordBatch batch_of(const std::string& table, const std::vector<std::int64_t>& ids) {
        return storage::segment_manager::helpers::decode_bulk_payload(
            protocol::bulk_batch::parse(hot_rows(table, ids)), table_meta("main", table)->columns);
    }
    // One write's feed as the insert road runs it: opened, fed, ended with its coverage put back.
    void feed(const std::string& table, const std::vector<std::int64_t>& ids) {
        bulk::HotFeedGuard guard = engine_->bulk().begin_hot_feed("main", table, *table_meta("main", table));
        engine_->bulk().rebuild_hot_store(guard, *table_meta("main", table), batch_of(table, ids));
        guard.restore();
    }
    std::string feed_error(const std::string& table, const std::vector<std::int64_t>& ids) {
        try {
            feed(table, ids);
            return "ok";
        } catch (const DbError& e) {
            return e.display();
        }
    }
    // Rows (ts, id, v = 10 * id) into the unpartitioned table's memtable, without a feed.
    void insert_unfed(const std::string& table, const std::vector<std::int64_t>& ids) {
        const auto& writer = engine_->batch_writer();
        auto [rows, ack] = writer->insert_locked("main", table, "", batch_of(table, ids),
                                                 table_meta("main", table)->columns, 0,
                                                 storage::batch_writer::PartitionMark::Skip);
        ASSERT_EQ(rows, ids.size());
        if (ack) writer->wait_pending_acks("main", table, {*ack});
    }
    // Rows straight into segment files, as a direct write puts them there.
    void write_segments(const std::string& table, const std::vector<std::int64_t>& ids) {
        ASSERT_EQ(engine_->bulk().insert_bulk_batch("main", table, *table_meta("main", table), batch_of(table, ids),
                                             false),
                  ids.size());
    }
    std::shared_ptr<hs::HotStore> store(const std::string& table) const {
        return engine_->hot_store()->get("main", table);
    }
    bool covered(const std::string& table, std::optional<std::string> partition = std::nullopt) const {
        const auto s = store(table);
        return s && s->covers_partition(partition);
    }
    std::uint64_t resident(const std::string& table) const {
        const auto s = store(table);
        return s ? s->resident_rows() : 0;
    }
    void set_mirror_coverage(const std::string& table, std::int64_t from) {
        std::unique_lock write(engine_->catalogs()->lock);
        engine_->catalogs()->map.at("main").table_mut(table)->hot_mirror_covers_from = from;
        engine_->save_catalog_locked("main");
    }
    std::optional<std::int64_t> mirror_coverage_on_disk(const std::string& table) const {
        return read_catalog("main").get_table_entry(table)->hot_mirror_covers_from;
    }

    std::shared_ptr<platform::FaultInjector> faults_ = std::make_shared<platform::FaultInjector>();
    std::atomic<int> listings_{0};
};

TEST_F(HotRebuildTest, AnUnpartitionedTableIsResidentUntilItsFirstSegment) {
    open_counting();
    create("h");
    feed("h", {1});
    EXPECT_TRUE(covered("h"));
    EXPECT_EQ(resident("h"), 1u);
    EXPECT_EQ(listings_, 1);
    // An empty batch claims nothing and looks at nothing.
    engine_->hot_store()->clear_coverage("main", "h");
    feed("h", {});
    EXPECT_FALSE(covered("h"));
    EXPECT_EQ(listings_, 1);

    // Once a segment file exists the table is remembered as having one: no claim, and no listing again.
    insert_unfed("h", {2});
    engine_->flush_table_buffers("main", "h");
    listings_ = 0;
    feed("h", {3});
    EXPECT_FALSE(covered("h"));
    EXPECT_EQ(listings_, 1);
    feed("h", {4});
    EXPECT_FALSE(covered("h"));
    EXPECT_EQ(listings_, 1);
    EXPECT_EQ(resident("h"), 3u);
}

TEST_F(HotRebuildTest, OnlyPartitionsWithoutSegmentFilesBecomeResident) {
    open_counting();
    create("p", " PARTITION BY v");
    write_segments("p", {1});
    feed("p", {3});
    EXPECT_TRUE(covered("p", "30"));

    // Partition 10 has a segment file (the direct write's own feed found it), 20 none. The marked one
    // survives the feed's restore of what the store covered before.
    listings_ = 0;
    feed("p", {1, 2});
    EXPECT_TRUE(covered("p", "20"));
    EXPECT_TRUE(covered("p", "30"));
    EXPECT_FALSE(covered("p", "10"));
    EXPECT_FALSE(covered("p", std::nullopt));
    EXPECT_EQ(listings_, 1);

    // 10 is remembered; 20 is looked for again until its first segment file is written.
    feed("p", {1});
    EXPECT_EQ(listings_, 1);
    feed("p", {2});
    EXPECT_EQ(listings_, 2);
    EXPECT_EQ(resident("p"), 6u);
}

// Forgetting a table makes the next feed look at its directory again, by name or by directory.
TEST_F(HotRebuildTest, AForgottenTableIsListedAgain) {
    open_counting();
    create("h");
    create("p", " PARTITION BY v");
    insert_unfed("h", {1});
    engine_->flush_table_buffers("main", "h");
    write_segments("p", {1});
    for (const bool by_name : {true, false}) {
        SCOPED_TRACE(by_name);
        for (const std::string table : {"h", "p"}) {
            feed(table, {1});
            const int before = listings_;
            feed(table, {1});
            EXPECT_EQ(listings_, before);
            if (by_name) {
                engine_->bulk().forget_table_paths("main", table);
            } else {
                engine_->bulk().forget_table(data_ / "main" / table);
            }
            feed(table, {1});
            EXPECT_EQ(listings_, before + 1);
            EXPECT_FALSE(covered(table, table == "p" ? std::optional<std::string>("10") : std::nullopt));
        }
    }
}

TEST_F(HotRebuildTest, AStaleStoreIsRebuiltFromTheMemtablesAndClaimsNothingThatCall) {
    open_counting();
    create("h");
    insert_unfed("h", {1, 2, 3});
    set_mirror_coverage("h", 7);
    ASSERT_EQ(mirror_coverage_on_disk("h"), 7);
    engine_->invalidate_hot_store("main", "h");
    ASSERT_TRUE(engine_->hot_store()->is_stale("main", "h"));

    feed("h", {4});
    EXPECT_FALSE(engine_->hot_store()->is_stale("main", "h"));
    EXPECT_EQ(resident("h"), 4u);
    EXPECT_FALSE(covered("h"));
    EXPECT_EQ(mirror_coverage_on_disk("h"), std::nullopt);
    EXPECT_EQ(table_meta("main", "h")->hot_mirror_covers_from, std::nullopt);

    // The next feed is an ordinary one: still no segment file, so the table becomes resident.
    feed("h", {5});
    EXPECT_TRUE(covered("h"));
    EXPECT_EQ(resident("h"), 5u);
}

TEST_F(HotRebuildTest, AFeedWhoseGenerationMovedAppendsButClaimsNothing) {
    open_counting();
    struct Case {
        std::string name;
        std::function<void(Engine&, const std::string&)> meanwhile;
    };
    const std::vector<Case> cases = {
        {"reclaim", [](Engine& e, const std::string& t) { e.hot_store()->reclaim("main", t, 1); }},
        {"invalidation", [](Engine& e, const std::string& t) { e.invalidate_hot_store("main", t); }},
        {"another feed",
         [](Engine& e, const std::string& t) {
             bulk::HotFeedGuard other =
                 e.bulk().begin_hot_feed("main", t, *e.catalogs()->map.at("main").get_table_entry(t));
             other.restore();
         }},
    };
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string table = "h" + std::to_string(n++);
        create(table);
        bulk::HotFeedGuard guard = engine_->bulk().begin_hot_feed("main", table, *table_meta("main", table));
        c.meanwhile(*engine_, table);
        engine_->bulk().rebuild_hot_store(guard, *table_meta("main", table), batch_of(table, {1, 2}));
        guard.restore();
        EXPECT_EQ(resident(table), 2u);
        EXPECT_FALSE(covered(table));
    }
}

TEST_F(HotRebuildTest, AtTheHardLimitTheAppendFailsAndTheRebuildLeavesTheTableStale) {
    config::EngineStorageSettings s = settings();
    s.hot_store_memory_limit_bytes = 1;
    open_counting(s);
    create("h");
    EXPECT_TRUE(
        feed_error("h", {1}).starts_with("resource busy: resident hot store hard memory limit exceeded ("));
    EXPECT_EQ(resident("h"), 0u);
    EXPECT_FALSE(covered("h"));

    // The rebuild's own append fails: logged, the table stays stale and the feed itself succeeds.
    insert_unfed("h", {2});
    set_mirror_coverage("h", 7);
    engine_->invalidate_hot_store("main", "h");
    common::log::ScopedCapture cap;
    EXPECT_EQ(feed_error("h", {3}), "ok");
    EXPECT_TRUE(cap.sink().contains(
        "hot store rebuild from live state failed; table stays stale (generic-scan reads remain correct)"));
    EXPECT_TRUE(engine_->hot_store()->is_stale("main", "h"));
    EXPECT_EQ(store("h"), nullptr);
    EXPECT_EQ(mirror_coverage_on_disk("h"), 7);
}

// A memtable that holds rows but cannot hand them over would leave a store that looks complete.
TEST_F(HotRebuildTest, AMemtableThatCannotGiveItsRowsKeepsTheTableStale) {
    open_counting();
    create("h");
    insert_unfed("h", {1, 2});
    engine_->invalidate_hot_store("main", "h");
    const auto memtables = engine_->memtables()->unflushed_memtables("main", "h");
    ASSERT_EQ(memtables.size(), 1u);
    memtables[0]->drop_data();
    common::log::ScopedCapture cap;
    feed("h", {3});
    EXPECT_TRUE(cap.sink().contains(
        "hot store rebuild from live state failed; table stays stale (generic-scan reads remain correct)"));
    EXPECT_TRUE(engine_->hot_store()->is_stale("main", "h"));
    EXPECT_FALSE(covered("h"));
}

// Another open feed's rows may be in neither the memtables nor a store rebuilt now.
TEST_F(HotRebuildTest, AStaleStoreWaitsForTheOtherFeedsToEnd) {
    open_counting();
    create("h");
    engine_->invalidate_hot_store("main", "h");
    {
        hs::HotWriteGuard other(*engine_->hot_store(), "main", "h");
        feed("h", {1});
        EXPECT_TRUE(engine_->hot_store()->is_stale("main", "h"));
        EXPECT_EQ(store("h"), nullptr);
    }
    feed("h", {2});
    EXPECT_FALSE(engine_->hot_store()->is_stale("main", "h"));
    EXPECT_EQ(resident("h"), 1u);
}

TEST_F(HotRebuildTest, AFailedCatalogSaveKeepsTheCoverageClearedInMemory) {
    open_counting();
    create("h");
    set_mirror_coverage("h", 7);
    engine_->invalidate_hot_store("main", "h");
    faults_->add({platform::FileOp::Write, EIO, "catalogs", 0, 0});
    common::log::ScopedCapture cap;
    feed("h", {1});
    faults_->clear();
    EXPECT_TRUE(cap.sink().contains("hot store rebuild: persisting cleared mirror coverage failed"));
    EXPECT_EQ(table_meta("main", "h")->hot_mirror_covers_from, std::nullopt);
    EXPECT_EQ(mirror_coverage_on_disk("h"), 7);
    EXPECT_EQ(resident("h"), 1u);
}

// A directory that cannot be listed counts as one with segment files, and is remembered as such.
TEST_F(HotRebuildTest, AnUnlistableDirectoryClaimsNothing) {
    open_counting();
    create("h");
    create("p", " PARTITION BY v");
    for (const std::string table : {"h", "p"}) {
        SCOPED_TRACE(table);
        const std::optional<std::string> partition =
            table == "p" ? std::optional<std::string>("10") : std::nullopt;
        faults_->add({platform::FileOp::List, EIO, "main/" + table, 0, 0});
        feed(table, {1});
        faults_->clear();
        EXPECT_FALSE(covered(table, partition));
        const int before = listings_;
        feed(table, {1});
        EXPECT_EQ(listings_, before);
        EXPECT_FALSE(covered(table, partition));
        EXPECT_EQ(resident(table), 2u);
    }
}

}  // namespace
}  // namespace korvel::sql::execution::engine::testing
