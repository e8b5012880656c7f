// The column-sum cache: its keys, the emptying of a full map, component-wise invalidation, and DROP
// DATABASE dropping the entries of the database's segments.

#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "engine_test_util.h"
#include "sql/execution/scan/aggregate_meta/sum_cache.h"
#include "storage/segment_manager/manager_core.h"

namespace korvel::sql::execution::scan::aggregate_meta {
namespace {

namespace fs = std::filesystem;

// Paths of this test only: the cache is one per process.
fs::path cache_path(const std::string& rest) {
    return fs::path("/sum-cache-test") / ::testing::UnitTest::GetInstance()->current_test_info()->name() /
           rest;
}

const std::vector<SumCacheColumn> kX{{"x", false}};
const std::vector<CachedSum> kSeven{{7, std::nullopt}};

TEST(SumCache, AStoreIntoAFullCacheLeavesOnlyTheNewEntries) {
    std::vector<SumCacheColumn> many;
    for (std::size_t i = 0; i < sum_cache::kCapacity; ++i) many.push_back({"c" + std::to_string(i), false});
    const std::vector<CachedSum> values(sum_cache::kCapacity, CachedSum{1, std::nullopt});
    sum_cache::store(cache_path("old.dat"), 10, 0, many, values);
    ASSERT_TRUE(sum_cache::lookup(cache_path("old.dat"), 10, 0, std::vector<SumCacheColumn>{many.back()}));
    sum_cache::store(cache_path("new.dat"), 10, 0, kX, kSeven);
    EXPECT_FALSE(sum_cache::lookup(cache_path("old.dat"), 10, 0, std::vector<SumCacheColumn>{many.front()}));
    EXPECT_FALSE(sum_cache::lookup(cache_path("old.dat"), 10, 0, std::vector<SumCacheColumn>{many.back()}));
    EXPECT_EQ(sum_cache::lookup(cache_path("new.dat"), 10, 0, kX), kSeven);
}

TEST(SumCache, EveryKeyFieldTellsEntriesApart) {
    const fs::path p = cache_path("seg_00001.dat");
    sum_cache::store(p, 1000, 0, std::vector<SumCacheColumn>{{"x", false}, {"x", true}},
                     std::vector<CachedSum>{{7, std::nullopt}, {std::nullopt, 1.5}});
    struct Case {
        const char* name;
        std::uint64_t rows;
        std::vector<SumCacheColumn> ask;
        std::optional<std::vector<CachedSum>> want;
    };
    const std::vector<Case> cases = {
        {"both kinds",
         1000,
         {{"x", true}, {"x", false}},
         std::vector<CachedSum>{{std::nullopt, 1.5}, {7, std::nullopt}}},
        {"one of two cached", 1000, {{"x", false}, {"y", false}}, std::nullopt},
        {"nothing asked", 1000, {}, std::vector<CachedSum>{}},
        {"another row count", 1001, {{"x", false}}, std::nullopt},
        {"another name", 1000, {{"X", false}}, std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(sum_cache::lookup(p, c.rows, 0, c.ask), c.want);
    }
}

TEST(SumCache, InvalidatingATableDirectoryKeepsASiblingWhoseNameStartsAlike) {
    for (const char* seg :
         {"db/t/seg_00001.dat", "db/t/p1_0001.dat", "db/t2/seg_00001.dat", "db2/t/seg_00001.dat"})
        sum_cache::store(cache_path(seg), 5, 0, kX, kSeven);
    sum_cache::invalidate_prefix(cache_path("db/t"));
    EXPECT_FALSE(sum_cache::lookup(cache_path("db/t/seg_00001.dat"), 5, 0, kX));
    EXPECT_FALSE(sum_cache::lookup(cache_path("db/t/p1_0001.dat"), 5, 0, kX));
    EXPECT_TRUE(sum_cache::lookup(cache_path("db/t2/seg_00001.dat"), 5, 0, kX));
    EXPECT_TRUE(sum_cache::lookup(cache_path("db2/t/seg_00001.dat"), 5, 0, kX));
    // Either separator, and a trailing one, name the same directory.
    sum_cache::invalidate_prefix(cache_path("db2\\t\\"));
    EXPECT_FALSE(sum_cache::lookup(cache_path("db2/t/seg_00001.dat"), 5, 0, kX));
    EXPECT_TRUE(sum_cache::lookup(cache_path("db/t2/seg_00001.dat"), 5, 0, kX));
}

class SumCacheDropDatabase : public engine::testing::EngineTest {};

// A database made again under the old name has segments of the old names; their sums must not be found.
TEST_F(SumCacheDropDatabase, DropDatabaseForgetsTheSumsOfItsSegments) {
    open();
    ASSERT_EQ(error_of("CREATE DATABASE d"), "ok");
    ASSERT_EQ(error_of("CREATE DATABASE d2"), "ok");
    const fs::path dropped = data_ / "d" / "t" / "seg_00001.dat";
    const fs::path kept = data_ / "d2" / "t" / "seg_00001.dat";
    sum_cache::store(dropped, 5, 0, kX, kSeven);
    sum_cache::store(kept, 5, 0, kX, kSeven);
    ASSERT_EQ(error_of("DROP DATABASE d"), "ok");
    EXPECT_FALSE(sum_cache::lookup(dropped, 5, 0, kX));
    EXPECT_TRUE(sum_cache::lookup(kept, 5, 0, kX));
}

}  // namespace
}  // namespace korvel::sql::execution::scan::aggregate_meta

namespace korvel::sql::execution::scan::aggregate_meta {
namespace {

class SumCacheRewrites : public engine::testing::EngineTest {
  protected:
    std::vector<std::vector<std::string>> answer(const std::string& sql) {
        return engine::testing::display_rows(run(sql));
    }
};

// Whatever rewrites or removes a segment tells the segment manager, which forgets the file in all its
// caches; the sums go with them, so a file of the same name and row count never finds the old ones.
TEST_F(SumCacheRewrites, TheSegmentManagersInvalidationsDropTheSums) {
    open();
    ASSERT_EQ(error_of("CREATE TABLE t (x INT64)"), "ok");
    ASSERT_EQ(error_of("CREATE TABLE t2 (x INT64)"), "ok");
    const fs::path one = data_ / "main" / "t" / "seg_00001.dat";
    const fs::path two = data_ / "main" / "t" / "seg_00002.dat";
    const fs::path other = data_ / "main" / "t2" / "seg_00001.dat";
    for (const fs::path& p : {one, two, other}) sum_cache::store(p, 5, 0, kX, kSeven);
    engine_->segment_manager()->invalidate_segment_caches(one);
    EXPECT_FALSE(sum_cache::lookup(one, 5, 0, kX));
    EXPECT_TRUE(sum_cache::lookup(two, 5, 0, kX));
    engine_->segment_manager()->invalidate_table_caches(data_ / "main" / "t");
    EXPECT_FALSE(sum_cache::lookup(two, 5, 0, kX));
    EXPECT_TRUE(sum_cache::lookup(other, 5, 0, kX));
}

// A column dropped and added again under its name, over a segment whose float sums were remembered.
TEST_F(SumCacheRewrites, ANewColumnOfADroppedOnesNameFindsNoSumsOfTheOld) {
    open();
    ASSERT_EQ(error_of("CREATE TABLE f (a INT64, x FLOAT64)"), "ok");
    ASSERT_EQ(error_of("INSERT INTO f VALUES (1, 1.5), (2, 2.5)"), "ok");
    ASSERT_EQ(error_of("FLUSH TABLE f"), "ok");
    EXPECT_EQ(answer("SELECT SUM(x) FROM f"), (std::vector<std::vector<std::string>>{{"4"}}));
    EXPECT_EQ(answer("SELECT SUM(x) FROM f"), (std::vector<std::vector<std::string>>{{"4"}}));
    ASSERT_EQ(error_of("ALTER TABLE f DROP COLUMN x"), "ok");
    ASSERT_EQ(error_of("ALTER TABLE f ADD COLUMN x FLOAT64"), "ok");
    EXPECT_EQ(answer("SELECT SUM(x), COUNT(x) FROM f"), (std::vector<std::vector<std::string>>{{"NULL", "0"}}));
    ASSERT_EQ(error_of("INSERT INTO f VALUES (3, 0.25)"), "ok");
    ASSERT_EQ(error_of("FLUSH TABLE f"), "ok");
    EXPECT_EQ(answer("SELECT SUM(x), COUNT(x) FROM f"), (std::vector<std::vector<std::string>>{{"0.25", "1"}}));
}

}  // namespace
}  // namespace korvel::sql::execution::scan::aggregate_meta
