// The block cache on its own: which changes of a file retire its blocks, a late insert under a retired
// generation, and eviction by the byte budget, oldest first.

#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "storage/segment/block_cache.h"

namespace korvel::storage::segment {
namespace {

// The content is an arbitrary fill, since the tests look only at whether a block is present and
// how much it counts against the budget.
SharedBlock block_of(std::size_t bytes) {
    auto b = std::make_shared<ChunkBlock>();
    b->bytes.assign(bytes, 7);
    b->crc_checked = true;
    return b;
}

BlockCache make_cache(std::uint64_t budget) {
    // Paths are normalized as text without touching the disk, so the /d/t names used below need
    // not exist.
    return BlockCache(budget, [](const std::filesystem::path& p) { return p.lexically_normal().string(); });
}

TEST(SegmentBlockCache, ChangesOfTheFileRetireItsBlocks) {
    const FileFingerprint fp{.device = 1, .inode = 10, .size = 100, .data_end = 80};
    struct Case {
        const char* name;
        std::function<std::uint64_t(BlockCache&)> change;  // the generation a reader opening afterwards gets
        bool kept;
    } cases[] = {
        {"same file again", [&](BlockCache& c) { return c.register_file("/d/t/seg_1.dat", fp); }, true},
        {"invalidated by path",
         [&](BlockCache& c) {
             c.invalidate("/d/t/seg_1.dat");
             return c.register_file("/d/t/seg_1.dat", fp);
         },
         false},
        {"directory invalidated",
         [&](BlockCache& c) {
             // The trailing slash limits the match to files under that directory; a sibling such
             // as /d/t2 would not match.
             c.invalidate_if([](std::string_view p) { return p.starts_with("/d/t/"); });
             return c.register_file("/d/t/seg_1.dat", fp);
         },
         false},
        {"footer rewritten",
         [&](BlockCache& c) {
             // data_end stays at 80 here: a rewrite that changes only the size and modification
             // time must still give a new generation.
             FileFingerprint rewritten = fp;
             rewritten.size = 90;
             rewritten.modified_nanoseconds = 5;
             return c.register_file("/d/t/seg_1.dat", rewritten);
         },
         false},
        {"inode reused by another name",
         [&](BlockCache& c) { return c.register_file("/d/t/seg_2.dat", fp); }, false},
        {"other file renamed over the name",
         [&](BlockCache& c) {
             FileFingerprint other = fp;
             other.inode = 11;
             return c.register_file("/d/t/seg_1.dat", other);
         },
         false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        BlockCache cache = make_cache(1 << 20);
        const std::uint64_t gen = cache.register_file("/d/t/seg_1.dat", fp);
        // The lookup after the change repeats the last three key fields, so only the generation
        // decides whether the block is found.
        cache.insert({gen, 16, 32, 99}, block_of(32));
        ASSERT_NE(cache.find({gen, 16, 32, 99}), nullptr);
        const std::uint64_t after = c.change(cache);
        EXPECT_EQ(after == gen, c.kept);
        EXPECT_EQ(cache.find({after, 16, 32, 99}) != nullptr, c.kept);
        if (!c.kept) {
            // The old generation's blocks went, and a reader still on it can put none back.
            EXPECT_EQ(cache.find({gen, 16, 32, 99}), nullptr);
            cache.insert({gen, 16, 32, 99}, block_of(32));
            EXPECT_EQ(cache.find({gen, 16, 32, 99}), nullptr);
            EXPECT_EQ(cache.counters().blocks, 0u);
        }
    }
}

TEST(SegmentBlockCache, EvictsLeastRecentlyUsedWithinBudget) {
    // 3600 bytes leave each of three 1000-byte blocks up to 200 bytes of bookkeeping, while four
    // blocks need at least 4000, so the fourth insert has to evict.
    BlockCache cache = make_cache(3 * 1200);
    const std::uint64_t gen = cache.register_file("/d/t/seg_1.dat", {.device = 1, .inode = 10});
    for (std::uint64_t i = 0; i < 3; ++i) cache.insert({gen, i * 1000, 1000, 0}, block_of(1000));
    // The lookup itself refreshes the block. That leaves the one at 1000 as the oldest, and it is
    // the one that goes when 3000 is inserted.
    ASSERT_NE(cache.find({gen, 0, 1000, 0}), nullptr);  // now the newest
    cache.insert({gen, 3000, 1000, 0}, block_of(1000));
    EXPECT_NE(cache.find({gen, 0, 1000, 0}), nullptr);
    EXPECT_EQ(cache.find({gen, 1000, 1000, 0}), nullptr);
    EXPECT_LE(cache.counters().bytes, cache.counters().budget);
    // A block above the whole budget is handed back uncached.
    cache.insert({gen, 9000, 5000, 0}, block_of(5000));
    // 5000 bytes exceed the budget of 3600 even with everything else evicted.
    EXPECT_EQ(cache.find({gen, 9000, 5000, 0}), nullptr);
    // Lowering the budget evicts at once, without waiting for another insert.
    cache.set_budget(0);
    EXPECT_EQ(cache.counters().blocks, 0u);
}

}  // namespace
}  // namespace korvel::storage::segment
