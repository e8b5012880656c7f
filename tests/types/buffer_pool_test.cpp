// The kept column buffers: reuse by element type and size, the budget, the release, and the buffers a
// column gives back when it dies.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <thread>
#include <vector>

#include "types/buffer_pool.h"
#include "types/column_array.h"

namespace korvel::types {
namespace {

namespace pool = buffer_pool;

// `count` buffers of `n` elements taken at once, so that `n` is a size the pool keeps when they come back.
template <class E>
std::vector<std::vector<E>> taken(std::size_t count, std::size_t n) {
    std::vector<std::vector<E>> out;
    for (std::size_t i = 0; i < count; ++i) out.push_back(pool::take<E>(n));
    return out;
}

template <class E>
void give_all(std::vector<std::vector<E>> buffers) {
    for (std::vector<E>& b : buffers) pool::give(std::move(b));
}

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
        std::vector<std::int64_t> v = pool::take<std::int64_t>(c.given);
        std::fill(v.begin(), v.end(), 7);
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
    std::vector<double> d = pool::take<double>(4096);
    std::fill(d.begin(), d.end(), 1.5);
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
    give_all(taken<std::int64_t>(5, 8192));
    EXPECT_EQ(pool::kept_bytes(), 3u * 64 << 10);
    // Lowering below what is kept frees everything.
    pool::set_budget(64 << 10);
    EXPECT_EQ(pool::kept_bytes(), 0u);
    give_all(taken<std::int64_t>(2, 8192));
    EXPECT_EQ(pool::kept_bytes(), 64u << 10);
    pool::release();
    EXPECT_EQ(pool::kept_bytes(), 0u);
    pool::set_budget(0);
    give_all(taken<std::int64_t>(1, 8192));
    EXPECT_EQ(pool::kept_bytes(), 0u);
}

TEST_F(BufferPoolTest, AFullBudgetFreesOtherSizesForTheOneGiven) {
    pool::set_budget(2 * 64 << 10);
    std::vector<std::int64_t> big = pool::take<std::int64_t>(8192);
    give_all(taken<std::int64_t>(1, 8000));
    give_all(taken<std::int64_t>(1, 8100));
    EXPECT_EQ(pool::kept_bytes(), (8000u + 8100u) * 8);
    pool::give(std::move(big));
    // One of the two gave way, whichever.
    const std::uint64_t kept = pool::kept_bytes();
    EXPECT_TRUE(kept == (8192u + 8000u) * 8 || kept == (8192u + 8100u) * 8) << kept;
    EXPECT_EQ(pool::take<std::int64_t>(8192).capacity(), 8192u);
    // Its own size does not give way: the budget refuses the next of it.
    pool::release();
    std::vector<double> other = pool::take<double>(8192);
    give_all(taken<std::int64_t>(3, 8192));
    EXPECT_EQ(pool::kept_bytes(), 2u * 8192 * 8);
    // Other element types do.
    pool::give(std::move(other));
    EXPECT_EQ(pool::kept_bytes(), 2u * 8192 * 8);
    EXPECT_EQ(pool::take<double>(8192).capacity(), 8192u);
    EXPECT_EQ(pool::kept_bytes(), 8192u * 8);
}

TEST_F(BufferPoolTest, APlainColumnGivesItsValuesBackWhenItDies) {
    const std::int32_t* p = nullptr;
    {
        Int32Array a;
        a.values = pool::take<std::int32_t>(8192);
        std::fill(a.values.begin(), a.values.end(), 3);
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
    ColumnArray c(Float64Array{pool::take<double>(8192), Bitmap::new_cleared(8192)});
    c = ColumnArray(Int64Array{});
    EXPECT_EQ(pool::kept_bytes(), 8192u * 8);
}

TEST_F(BufferPoolTest, OnlySizesTakesAskedForLatelyAreKept) {
    // A buffer of a size no take asked for (a filtered column's, say) would never be handed out again.
    pool::give(std::vector<std::int64_t>(8192));
    EXPECT_EQ(pool::kept_bytes(), 0u);
    // A take asks for its size whether or not one was kept.
    EXPECT_EQ(pool::take<std::int64_t>(8192).size(), 8192u);
    pool::give(std::vector<std::int64_t>(8192));
    EXPECT_EQ(pool::kept_bytes(), 8192u * 8);
    // Asked sizes are kept per element type.
    pool::give(std::vector<double>(8192));
    EXPECT_EQ(pool::kept_bytes(), 8192u * 8);
    // Eight more sizes asked for: 8192, asked for longest ago, gives way with the buffer kept of it.
    for (std::size_t n = 9000; n < 9008; ++n) EXPECT_EQ(pool::take<std::int64_t>(n).size(), n);
    EXPECT_EQ(pool::kept_bytes(), 0u);
    pool::give(std::vector<std::int64_t>(8192));
    pool::give(std::vector<std::int64_t>(9007));
    EXPECT_EQ(pool::kept_bytes(), 9007u * 8);
    // Asking again keeps a size from giving way.
    pool::release();
    for (std::size_t n = 9000; n < 9008; ++n) EXPECT_EQ(pool::take<std::int64_t>(n).size(), n);
    pool::give(std::vector<std::int64_t>(9000));
    EXPECT_EQ(pool::take<std::int64_t>(9000).size(), 9000u);
    pool::give(std::vector<std::int64_t>(9000));
    EXPECT_EQ(pool::take<std::int64_t>(9100).size(), 9100u);
    EXPECT_EQ(pool::kept_bytes(), 9000u * 8);
}

TEST_F(BufferPoolTest, ACopiedColumnTakesAKeptBufferAndHoldsTheSameValues) {
    struct Case {
        const char* name;
        std::size_t rows;
        bool kept_before;
    };
    const Case cases[] = {
        {"a kept buffer of its size", 8192, true},
        {"none kept: a fresh one", 8192, false},
        {"below the kept sizes", 100, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        pool::release();
        std::vector<std::int64_t> values(c.rows);
        for (std::size_t i = 0; i < c.rows; ++i) values[i] = static_cast<std::int64_t>(i * 3 + 1);
        Bitmap nulls = Bitmap::new_cleared(c.rows);
        nulls.set(c.rows - 1);
        const ColumnArray column(Int64Array{values, nulls});
        const std::int64_t* kept = nullptr;
        if (c.kept_before) {
            std::vector<std::int64_t> b = pool::take<std::int64_t>(c.rows);
            std::fill(b.begin(), b.end(), -9);
            kept = b.data();
            pool::give(std::move(b));
        }
        const ColumnArray copy(column);
        const auto& a = copy.as<Int64Array>();
        EXPECT_EQ(a.values, values);
        EXPECT_EQ(a.values.capacity(), c.rows);
        EXPECT_TRUE(a.nulls.is_set(c.rows - 1));
        if (c.kept_before) {
            EXPECT_EQ(a.values.data(), kept);
        }
        EXPECT_EQ(pool::kept_bytes(), 0u);
    }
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
