/*
 * Tests the manager that maps a database and table name to one shared store, and the bookkeeping
 * that outlives that store. Invalidation detaches the store and marks the table stale, after which
 * a rebuild or a removal of the table is needed before a store is served again. Each table also
 * has a generation counter, which lets a writer notice that something intervened between its
 * append and its coverage mark. Callers may keep a detached store through their shared pointer, so
 * the tests check the manager's view and the held store separately.
 */
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/error.h"
#include "common/config/settings.h"
#include "hot_store_test_util.h"
#include "storage/hot_store/manager.h"

namespace korvel::storage::hot_store {
namespace {

using namespace testing;

// The index column stays set when hot is false, so the missing time column alone makes the table
// one without a store.
catalog::schema::TableMeta hm_meta(bool hot = true) {
    catalog::schema::TableMeta m;
    m.name = "t";
    m.database = "db";
    m.columns = hs_schema();
    if (hot) m.hot_time_column = "ts";
    m.hot_index_column = "K";
    return m;
}

TEST(HotStoreManagerTest, GetOrCreateSharesOneStorePerTableAndSkipsTablesWithoutAHotKey) {
    HotStoreManager m(1ull << 30);
    // get never creates a store, so it returns null until get_or_create has run.
    EXPECT_EQ(m.get("db", "t"), nullptr);
    std::shared_ptr<HotStore> a = m.get_or_create("db", "t", hm_meta());
    ASSERT_NE(a, nullptr);
    EXPECT_EQ(a->key_column(), kHsKey);
    EXPECT_EQ(a->partition_column(), std::nullopt);
    EXPECT_EQ(a->hard_limit_bytes(), 1ull << 30);
    EXPECT_EQ(a->soft_limit_bytes(), 1ull << 30);
    EXPECT_EQ(m.get_or_create("db", "t", hm_meta()), a);
    EXPECT_EQ(m.get("db", "t"), a);
    EXPECT_NE(m.get_or_create("db", "T", hm_meta()), a) << "names are compared exactly";

    EXPECT_EQ(m.get_or_create("db", "cold", hm_meta(false)), nullptr);
    catalog::schema::TableMeta partitioned = hm_meta();
    partitioned.partition_key_idx = static_cast<std::int32_t>(kHsP);
    EXPECT_EQ(m.get_or_create("db", "parts", partitioned)->partition_column(), kHsP);
    EXPECT_EQ(m.generation("db", "t"), 0u) << "creation changes no counter";
}

TEST(HotStoreManagerTest, StaleTableIsServedAgainOnlyAfterASuccessfulRebuild) {
    HotStoreManager m(1ull << 30);
    std::shared_ptr<HotStore> old = m.get_or_create("db", "t", hm_meta());
    old->append_batch(hs_rows(3, [](std::size_t) { return 1; }));
    // Raises the generation from 0 to 1 and makes both get and get_or_create return null, so no
    // caller can obtain an empty store in place of the lost rows.
    m.invalidate("db", "t");
    EXPECT_TRUE(m.is_stale("db", "t"));
    EXPECT_EQ(m.get("db", "t"), nullptr);
    EXPECT_EQ(m.get_or_create("db", "t", hm_meta()), nullptr);
    EXPECT_EQ(old->resident_rows(), 3u) << "a holder keeps the detached store";
    const std::uint64_t g = m.generation("db", "t");
    EXPECT_EQ(g, 1u);

    std::vector<RecordBatch> batches;
    batches.push_back(hs_rows(4, [](std::size_t) { return 1; }));
    // An empty batch between two filled ones must be accepted, giving 4 + 0 + 5 = 9 rows.
    batches.push_back(hs_rows(0, [](std::size_t) { return 1; }));
    batches.push_back(hs_rows(5, [](std::size_t) { return 2; }));
    std::shared_ptr<HotStore> rebuilt = m.rebuild("db", "t", hm_meta(), batches);
    ASSERT_NE(rebuilt, nullptr);
    EXPECT_EQ(rebuilt->resident_rows(), 9u);
    EXPECT_FALSE(m.is_stale("db", "t"));
    EXPECT_EQ(m.generation("db", "t"), g + 1);
    EXPECT_EQ(m.get_or_create("db", "t", hm_meta()), rebuilt);

    // Loading the batches a second time would give 18 rows or a new store, and the generation
    // would move.
    EXPECT_EQ(m.rebuild("db", "t", hm_meta(), batches), rebuilt) << "not stale: the current store, unchanged";
    EXPECT_EQ(m.generation("db", "t"), g + 1);
    EXPECT_EQ(rebuilt->resident_rows(), 9u);
}

TEST(HotStoreManagerTest, FailedRebuildKeepsTheTableStaleAndItsGeneration) {
    const RecordBatch small = hs_rows(10, [](std::size_t) { return 1; });
    // The limit is counted as the memory of the columns plus four bytes for each of the ten rows.
    // With 8 bytes to spare, the batch of 1000 rows cannot fit.
    std::uint64_t first_bytes = 4 * 10;
    for (const auto& c : small.columns()) first_bytes += c.memory_size();
    // Room for the first batch only.
    HotStoreManager m(first_bytes + 8);
    m.invalidate("db", "t");
    const std::uint64_t g = m.generation("db", "t");
    std::vector<RecordBatch> batches;
    batches.push_back(small);
    batches.push_back(hs_rows(1000, [](std::size_t) { return 1; }));
    try {
        // The first batch fits and the second fails. The rebuild must then publish nothing, as a
        // store with ten rows would look complete.
        m.rebuild("db", "t", hm_meta(), batches);
        FAIL();
    } catch (const DbError& e) {
        EXPECT_EQ(e.kind(), ErrorKind::ResourceBusy);
    }
    EXPECT_TRUE(m.is_stale("db", "t"));
    EXPECT_EQ(m.generation("db", "t"), g);
    EXPECT_EQ(m.get("db", "t"), nullptr);

    // A table that lost its hot key comes out of the stale state with no store.
    EXPECT_EQ(m.rebuild("db", "t", hm_meta(false), {}), nullptr);
    EXPECT_FALSE(m.is_stale("db", "t"));
}

TEST(HotStoreManagerTest, WriterSeesEveryInvalidationThatOverlapsIt) {
    HotStoreManager m(1ull << 30);
    struct Case {
        const char* name;
        void (*between)(HotStoreManager&);
        bool unchanged;
    };
    const std::vector<Case> cases = {
        {"nothing", [](HotStoreManager&) {}, true},
        {"invalidate", [](HotStoreManager& h) { h.invalidate("db", "t"); }, false},
        {"reclaim", [](HotStoreManager& h) { h.reclaim("db", "t", 1); }, false},
        {"clear coverage", [](HotStoreManager& h) { h.clear_coverage("db", "t"); }, false},
        {"bump", [](HotStoreManager& h) { h.bump_generation("db", "t"); }, false},
        {"remove table", [](HotStoreManager& h) { h.remove_table("db", "t"); }, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Clears the store and any stale mark left by the previous case, without which
        // get_or_create would return null after the invalidate case. The generation carries over,
        // so the cases compare it with its value at the start of the write.
        m.remove_table("db", "t");
        std::shared_ptr<HotStore> store = m.get_or_create("db", "t", hm_meta());
        ASSERT_NE(store, nullptr);
        {
            // The guard counts as an active writer until the end of this block and compares
            // generations against the one it began with, so it must exist before the append.
            HotWriteGuard guard(m, "db", "t");
            EXPECT_EQ(m.active_writers("db", "t"), 1u);
            store->append_batch(hs_rows(2, [](std::size_t) { return 1; }));
            c.between(m);
            // The write protocol marks coverage only when nothing intervened.
            if (guard.generation_unchanged()) store->mark_all_covered();
            EXPECT_EQ(guard.generation_unchanged(), c.unchanged);
            EXPECT_EQ(store->covers_partition(std::nullopt), c.unchanged);
        }
        EXPECT_EQ(m.active_writers("db", "t"), 0u);
    }
}

TEST(HotStoreManagerTest, RemoveTableClearsTheStaleMarkButNeverTheCounters) {
    HotStoreManager m(1ull << 30);
    m.invalidate("db", "t");
    m.remove_table("db", "t");
    EXPECT_FALSE(m.is_stale("db", "t"));
    std::shared_ptr<HotStore> fresh = m.get_or_create("db", "t", hm_meta());
    ASSERT_NE(fresh, nullptr);
    EXPECT_EQ(fresh->resident_rows(), 0u);
    // If removal reset the counter to 0, a writer that began at 0 before the invalidation would
    // find it unchanged and mark coverage wrongly.
    EXPECT_EQ(m.generation("db", "t"), 1u) << "a generation never goes back";
}

TEST(HotStoreManagerTest, TablesWithoutAnEntryAnswerNeutrally) {
    HotStoreManager m(1ull << 30);
    // Ending a write that never began must leave the count at 0 and not wrap below it.
    m.end_write("db", "x");
    EXPECT_EQ(m.active_writers("db", "x"), 0u);
    EXPECT_EQ(m.generation("db", "x"), 0u);
    EXPECT_FALSE(m.over_soft_limit("db", "x"));
    EXPECT_FALSE(m.is_stale("db", "x"));
    EXPECT_EQ(m.reclaim("db", "x", 10), 0u);
    EXPECT_EQ(m.generation("db", "x"), 1u) << "reclaim bumps even without a store";
    // The snapshot comes from a temporary store. Restoring it for a table without a store must not
    // create one, as the next check shows.
    m.restore_coverage("db", "x", HotStore(hs_schema(), 0, std::nullopt, 1).coverage_snapshot());
    EXPECT_EQ(m.get("db", "x"), nullptr);
}

TEST(HotStoreManagerTest, ReclaimAndSoftLimitActOnTheStore) {
    common::config::EngineStorageSettings settings;
    settings.hot_store_memory_limit_bytes = 1ull << 30;
    std::shared_ptr<HotStoreManager> m = HotStoreManager::from_settings(settings);
    EXPECT_EQ(m->memory_limit_bytes(), 1ull << 30);
    std::shared_ptr<HotStore> store = m->get_or_create("db", "t", hm_meta());
    store->append_batch(hs_rows(100, [](std::size_t i) { return i; }));
    EXPECT_FALSE(m->over_soft_limit("db", "t"));
    // The last argument is a number of rows, and the return value is how many were dropped: 100 -
    // 30 leaves 70.
    EXPECT_EQ(m->reclaim("db", "t", 30), 30u);
    EXPECT_EQ(store->resident_rows(), 70u);

    // Both limits are one: above the soft limit exactly when above the hard one.
    HotStoreManager tight(1);
    std::shared_ptr<HotStore> s = tight.get_or_create("db", "t", hm_meta());
    EXPECT_FALSE(tight.over_soft_limit("db", "t"));
    // One row already exceeds the limit of one byte. The append throws and its bytes must not stay
    // counted, so the store is still not over the soft limit.
    EXPECT_THROW(s->append_batch(hs_rows(1, [](std::size_t) { return 1; })), DbError);
    EXPECT_FALSE(tight.over_soft_limit("db", "t"));
}

}  // namespace
}  // namespace korvel::storage::hot_store
