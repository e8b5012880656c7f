#include "common/query_memory.h"

#include <limits>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "base/error.h"

namespace korvel::common {
namespace {

constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();

TEST(QueryMemoryPool, LimitFromMegabytesSaturatesAndZeroMeansNoLimit) {
    struct Case {
        std::uint64_t mb;
        std::uint64_t bytes;
    };
    for (const Case& c : {Case{0, kMax}, Case{1, 1048576}, Case{4096, 4294967296ull},
                          Case{(1ull << 44) - 1, ((1ull << 44) - 1) << 20}, Case{1ull << 44, kMax}, Case{kMax, kMax}}) {
        SCOPED_TRACE(c.mb);
        EXPECT_EQ(QueryMemoryPool::limit_for(c.mb), c.bytes);
    }
    // A setting of 0 used to refuse every reservation.
    QueryMemoryPool pool(QueryMemoryPool::limit_for(0));
    MemoryReservation r("sort", kMax, pool);
    r.try_resize(std::uint64_t{1} << 30);
    EXPECT_EQ(pool.used_bytes(), std::uint64_t{1} << 30);
}

TEST(MemoryReservation, RefusalsChangeNothingAndNameTheFigures) {
    QueryMemoryPool pool(1000);
    MemoryReservation other("other", 1000, pool);
    other.try_resize(300);
    MemoryReservation r("index build", 800, pool);
    r.try_resize(500);
    EXPECT_EQ(pool.used_bytes(), 800u);
    struct Case {
        std::uint64_t n;
        const char* message;
    };
    for (const Case& c : {Case{801, "index build exceeded the query memory budget (801 bytes, local limit 800 bytes)"},
                          Case{701, "index build exceeded the query memory budget (701 bytes, local limit 800 bytes)"},
                          Case{kMax, "index build exceeded the query memory budget (18446744073709551615 bytes, "
                                     "local limit 800 bytes)"}}) {
        SCOPED_TRACE(c.n);
        try {
            r.try_resize(c.n);
            ADD_FAILURE() << "accepted";
        } catch (const DbError& e) {
            EXPECT_EQ(e.kind(), ErrorKind::ResourceBusy);
            EXPECT_EQ(e.message(), c.message);
        }
        EXPECT_EQ(r.reserved_bytes(), 500u);
        EXPECT_EQ(pool.used_bytes(), 800u);
    }
    r.try_resize(700);  // exactly the pool's limit
    EXPECT_EQ(pool.used_bytes(), 1000u);
    r.try_resize(100);
    EXPECT_EQ(pool.used_bytes(), 400u);
    MemoryReservation zero("z", 0, pool);
    EXPECT_EQ(zero.local_limit_bytes(), 1u);
}

TEST(MemoryReservation, GivesItsBytesBackOnceWhenDestroyedOrMoved) {
    QueryMemoryPool pool(1 << 20);
    {
        MemoryReservation a("a", 1 << 20, pool);
        a.try_resize(4096);
        MemoryReservation b(std::move(a));
        EXPECT_EQ(b.reserved_bytes(), 4096u);
        EXPECT_EQ(pool.used_bytes(), 4096u);
        MemoryReservation c("c", 1 << 20, pool);
        c.try_resize(10);
        c = std::move(b);  // c's own 10 bytes go back
        EXPECT_EQ(pool.used_bytes(), 4096u);
    }
    EXPECT_EQ(pool.used_bytes(), 0u);
}

TEST(MemoryReservation, CreditsTheLargestAcceptedSizeToTheThreadsInnermostFrame) {
    QueryMemoryPool pool(100);
    profile::FrameCounters outer;
    profile::FrameCounters inner;
    {
        profile::FrameScope o(outer);
        MemoryReservation r("r", 100, pool);
        r.try_resize(30);
        {
            profile::FrameScope i(inner);
            r.try_resize(60);
            EXPECT_THROW(r.try_resize(200), DbError);  // refused: no credit
            r.try_resize(20);
        }
        r.try_resize(40);
        std::thread([&] { MemoryReservation(std::string("t"), 100, pool).try_resize(50); }).join();  // no frame there
    }
    EXPECT_EQ(inner.peak_memory_bytes, 60u);
    EXPECT_EQ(outer.peak_memory_bytes, 40u);
    profile::record_current_peak_memory(99);  // no frame left: nothing to credit
    EXPECT_EQ(outer.peak_memory_bytes, 40u);
}

TEST(ProfileFrames, SpillsCountOnTheInnermostFrameAndSaturate) {
    profile::FrameCounters outer;
    profile::FrameCounters inner;
    profile::push_frame(outer);
    profile::record_current_spill(10, 1000);
    try {
        profile::FrameScope i(inner);
        profile::record_current_spill(5, 50);
        profile::record_current_spill(kMax, kMax);
        throw DbError::sql("leaves the call");
    } catch (const DbError&) {
    }
    profile::record_current_spill(1, 1);  // the scope popped on the way out
    profile::pop_frame();
    profile::pop_frame();  // an empty stack stays empty
    profile::record_current_spill(7, 7);
    EXPECT_EQ(outer.spill_files, 2u);
    EXPECT_EQ(outer.spill_rows, 11u);
    EXPECT_EQ(outer.spill_bytes, 1001u);
    EXPECT_EQ(inner.spill_files, 2u);
    EXPECT_EQ(inner.spill_rows, kMax);
    EXPECT_EQ(inner.spill_bytes, kMax);
}

TEST(MemoryReservation, RacingResizesNeverPassThePoolLimit) {
    QueryMemoryPool pool(10000);
    std::vector<std::thread> threads;
    std::atomic<bool> over{false};
    for (int t = 0; t < 8; ++t) {
        threads.emplace_back([&, t] {
            MemoryReservation r("r", 10000, pool);
            for (int i = 0; i < 20000; ++i) {
                try {
                    r.try_resize(static_cast<std::uint64_t>((i * 7 + t * 13) % 3000));
                } catch (const DbError&) {
                }
                if (pool.used_bytes() > pool.limit_bytes()) over = true;
            }
        });
    }
    for (auto& th : threads) th.join();
    EXPECT_FALSE(over.load());
    EXPECT_EQ(pool.used_bytes(), 0u);
}

}  // namespace
}  // namespace korvel::common
