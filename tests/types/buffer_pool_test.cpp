// The kept column buffers: reuse by element type and size, the budget, the release, and the buffers a
// column gives back when it dies.

#include <gtest/gtest.h>

#include <cstdint>
#include <thread>
#include <vector>

#include "types/buffer_pool.h"
#include "types/column_array.h"

namespace korvel::types {
namespace {

namespace pool = buffer_pool;

class BufferPoolTest : public ::testing::Test {
  protected:
    void SetUp() override {
        pool::set_budget(pool::kDefaultBudget);
        pool::release();
    }
    void TearDown() override {
        pool::set_budget(pool::kDefaultBudget);
        pool::release();
    }
};

TEST_F(BufferPoolTest, AKeptBufferComesBackForATakeItCovers) {
    struct Case {
        const char* name;
        std::size_t given;
        std::size_t taken;
        bool reused;
    };
    const Case cases[] = {
        {"the same size", 8192, 8192, true},
        // Another size would hold (and count) more than the column needs, or be too small.
        {"a smaller row group", 8192, 5760, false},
        {"a little smaller", 8192, 8000, false},
        {"larger than the kept one", 5000, 8000, false},
        {"below the kept sizes", 1024, 1024, false},
        {"the smallest kept size", pool::kMinBytes / 8, pool::kMinBytes / 8, true},
        {"at the top of the kept sizes", pool::kMaxBytes / 8 - 1, pool::kMaxBytes / 8 - 1, true},
        {"above the kept sizes", pool::kMaxBytes / 8, pool::kMaxBytes / 8, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        pool::release();
        std::vector<std::int64_t> v(c.given, 7);
        const std::int64_t* p = v.data();
        pool::give(std::move(v));
        EXPECT_TRUE(v.empty());
        const bool kept = c.given * 8 >= pool::kMinBytes && c.given * 8 < pool::kMaxBytes;
        EXPECT_EQ(pool::kept_bytes(), kept ? c.given * 8 : 0u);
        const std::vector<std::int64_t> t = pool::take<std::int64_t>(c.taken);
        EXPECT_EQ(t.size(), c.taken);
        // A buffer not kept was freed, and the heap may hand out its address again.
        if (kept) {
            EXPECT_EQ(t.data() == p, c.reused);
        }
        EXPECT_EQ(pool::kept_bytes(), kept && !c.reused ? c.given * 8 : 0u);
    }
}

TEST_F(BufferPoolTest, BuffersAreKeptPerElementType) {
    std::vector<double> d(4096, 1.5);
    pool::give(std::move(d));
    // Same bytes, another type: not handed over.
    const std::vector<std::int64_t> i = pool::take<std::int64_t>(4096);
    EXPECT_EQ(i, std::vector<std::int64_t>(4096, 0));
    EXPECT_EQ(pool::kept_bytes(), 4096u * 8);
    const std::vector<double> again = pool::take<double>(4096);
    EXPECT_EQ(again[0], 1.5);
    EXPECT_EQ(pool::kept_bytes(), 0u);
}

TEST_F(BufferPoolTest, TheBudgetBoundsWhatIsKeptAndReleaseFreesAll) {
    pool::set_budget(3 * 64 << 10);
    for (int i = 0; i < 5; ++i) pool::give(std::vector<std::int64_t>(8192));
    EXPECT_EQ(pool::kept_bytes(), 3u * 64 << 10);
    // Lowering below what is kept frees everything.
    pool::set_budget(64 << 10);
    EXPECT_EQ(pool::kept_bytes(), 0u);
    pool::give(std::vector<std::int64_t>(8192));
    pool::give(std::vector<std::int64_t>(8192));
    EXPECT_EQ(pool::kept_bytes(), 64u << 10);
    pool::release();
    EXPECT_EQ(pool::kept_bytes(), 0u);
    pool::set_budget(0);
    pool::give(std::vector<std::int64_t>(8192));
    EXPECT_EQ(pool::kept_bytes(), 0u);
}

TEST_F(BufferPoolTest, AFullBudgetFreesOtherSizesForTheOneGiven) {
    pool::set_budget(2 * 64 << 10);
    pool::give(std::vector<std::int64_t>(8000));
    pool::give(std::vector<std::int64_t>(8100));
    EXPECT_EQ(pool::kept_bytes(), (8000u + 8100u) * 8);
    pool::give(std::vector<std::int64_t>(8192));
    // One of the two gave way, whichever.
    const std::uint64_t kept = pool::kept_bytes();
    EXPECT_TRUE(kept == (8192u + 8000u) * 8 || kept == (8192u + 8100u) * 8) << kept;
    EXPECT_EQ(pool::take<std::int64_t>(8192).capacity(), 8192u);
    // Its own size does not give way: the budget refuses the next of it.
    pool::release();
    pool::give(std::vector<std::int64_t>(8192));
    pool::give(std::vector<std::int64_t>(8192));
    pool::give(std::vector<std::int64_t>(8192));
    EXPECT_EQ(pool::kept_bytes(), 2u * 8192 * 8);
    // Other element types do.
    pool::give(std::vector<double>(8192));
    EXPECT_EQ(pool::kept_bytes(), 2u * 8192 * 8);
    EXPECT_EQ(pool::take<double>(8192).capacity(), 8192u);
    EXPECT_EQ(pool::kept_bytes(), 8192u * 8);
}

TEST_F(BufferPoolTest, APlainColumnGivesItsValuesBackWhenItDies) {
    const std::int32_t* p = nullptr;
    {
        Int32Array a;
        a.values.assign(8192, 3);
        a.nulls = Bitmap::new_cleared(8192);
        p = a.values.data();
        ColumnArray c(std::move(a));
        // A move leaves nothing behind to give.
        ColumnArray moved(std::move(c));
        EXPECT_EQ(pool::kept_bytes(), 0u);
    }
    EXPECT_EQ(pool::kept_bytes(), 8192u * 4);
    EXPECT_EQ(pool::take<std::int32_t>(8192).data(), p);
    // Assigning over a column gives the old buffer too.
    ColumnArray c(Float64Array{std::vector<double>(8192), Bitmap::new_cleared(8192)});
    c = ColumnArray(Int64Array{});
    EXPECT_EQ(pool::kept_bytes(), 8192u * 8);
}

TEST_F(BufferPoolTest, ThreadsTakeAndGiveTogether) {
    pool::set_budget(8 * 64 << 10);
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([t] {
            for (int i = 0; i < 2000; ++i) {
                std::vector<std::int64_t> v = pool::take<std::int64_t>(8192);
                v[0] = t;
                v[8191] = i;
                pool::give(std::move(v));
            }
        });
    }
    for (std::thread& th : threads) th.join();
    EXPECT_LE(pool::kept_bytes(), 8u * 64 << 10);
    EXPECT_GT(pool::kept_bytes(), 0u);
}

}  // namespace
}  // namespace korvel::types
