/*
 * Checks how a query's memory is accounted for. Reservations claim bytes from a shared pool, each
 * bounded by its own local limit as well as by the pool's. A resize names the new total, not an
 * increment, and either takes effect fully or throws and changes nothing. Accepted sizes are also
 * credited as a peak to the operator on top of the calling thread's stack, which receives spill
 * figures too. Bytes go back to the pool when a reservation shrinks or is destroyed.
 */
#include "common/query_memory.h"

#include <limits>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "base/error.h"
#include "common/query_profile.h"

namespace korvel::common {
namespace {

constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();

TEST(QueryMemoryPool, LimitFromMegabytesSaturatesAndZeroMeansNoLimit) {
    struct Case {
        std::uint64_t mb;
        std::uint64_t bytes;
    };
    // 2^44 megabytes would be 2^64 bytes, one more than the type holds, so it becomes the maximum.
    // One megabyte less still converts exactly.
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
    // Holds 300 of the 1000 bytes, so the reservation under test can reach 700 at most, although
    // its local limit is 800.
    MemoryReservation other("other", 1000, pool);
    other.try_resize(300);
    MemoryReservation r("index build", 800, pool);
    r.try_resize(500);
    EXPECT_EQ(pool.used_bytes(), 800u);
    struct Case {
        std::uint64_t n;
        const char* message;
    };
    // 801 breaks the local limit. 701 is within it, but 300 + 701 = 1001 exceeds the pool, and the
    // message still quotes the local limit. The largest value must be refused without wrapping
    // round to a small sum.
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
    // Shrinking from 700 to 100 returns 600 bytes, leaving 300 + 100 in the pool.
    r.try_resize(100);
    EXPECT_EQ(pool.used_bytes(), 400u);
    MemoryReservation zero("z", 0, pool);
    // A local limit of zero is raised to one byte.
    EXPECT_EQ(zero.local_limit_bytes(), 1u);
}

TEST(MemoryReservation, TheLocalLimitItselfIsAllowed) {
    // The pool is far larger than the reservation's 1024 bytes, so only the local limit can refuse
    // here.
    QueryMemoryPool pool(1 << 20);
    MemoryReservation w("Window", 1024, pool);
    w.try_resize(1024);
    try {
        w.try_resize(1025);
        ADD_FAILURE() << "accepted";
    } catch (const DbError& e) {
        EXPECT_EQ(e.kind(), ErrorKind::ResourceBusy);
        EXPECT_EQ(e.message(), "Window exceeded the query memory budget (1025 bytes, local limit 1024 bytes)");
    }
    EXPECT_EQ(w.reserved_bytes(), 1024u);
    EXPECT_EQ(pool.used_bytes(), 1024u);
    w.try_resize(0);
    EXPECT_EQ(pool.used_bytes(), 0u);
}

TEST(MemoryReservation, GivesItsBytesBackOnceWhenDestroyedOrMoved) {
    QueryMemoryPool pool(1 << 20);
    {
        MemoryReservation a("a", 1 << 20, pool);
        a.try_resize(4096);
        // The source has to give up its claim when moved from. Otherwise both destructors would
        // return the same 4096 bytes.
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

// Two operators of one profile, for the credits of the calling thread's current operator.
struct QmOperators {
    // Has to stay the first member: members are initialised in order of declaration, and both
    // handles register with it.
    QueryProfile profile;
    OperatorProfileHandle outer = profile.register_operator(0, "outer", 0);
    OperatorProfileHandle inner = profile.register_operator(1, "inner", 0);
};

TEST(MemoryReservation, CreditsTheLargestAcceptedSizeToTheThreadsCurrentOperator) {
    QueryMemoryPool pool(100);
    QmOperators ops;
    {
        profile::CurrentScope o(ops.outer);
        MemoryReservation r("r", 100, pool);
        r.try_resize(30);
        {
            profile::CurrentScope i(ops.inner);
            // The credit follows the operator that is current at the time of the resize, not the
            // one that was current when the reservation was made.
            r.try_resize(60);
            EXPECT_THROW(r.try_resize(200), DbError);  // refused: no credit
            r.try_resize(20);
        }
        // The outer operator's peak is the larger of 30 and 40. The 60 bytes were reached while
        // inner was current and do not count here.
        r.try_resize(40);
        std::thread([&] { MemoryReservation(std::string("t"), 100, pool).try_resize(50); }).join();  // none there
    }
    EXPECT_EQ(ops.inner.snapshot().peak_memory, 60u);
    EXPECT_EQ(ops.outer.snapshot().peak_memory, 40u);
    profile::record_current_peak_memory(99);  // no current operator left: nothing to credit
    EXPECT_EQ(ops.outer.snapshot().peak_memory, 40u);

    // Resizing to the size held changes nothing in the pool but still counts as a peak.
    QmOperators again;
    MemoryReservation same("same", 100, pool);
    // Made with no current operator, so this first resize to 70 credits nobody.
    same.try_resize(70);
    {
        profile::CurrentScope o(again.outer);
        same.try_resize(70);
    }
    EXPECT_EQ(pool.used_bytes(), 70u);
    EXPECT_EQ(again.outer.snapshot().peak_memory, 70u);
}

TEST(CurrentOperators, SpillsCountOnTheInnermostAndSaturate) {
    QmOperators ops;
    profile::push_current(ops.outer);
    profile::record_current_spill(10, 1000);
    try {
        profile::CurrentScope i(ops.inner);
        profile::record_current_spill(5, 50);
        // Rows and bytes already stand at 5 and 50, so adding the maximum would wrap. Both
        // counters have to stop at the largest value instead.
        profile::record_current_spill(kMax, kMax);
        profile::record_current_spill(0, 0);  // still a file
        throw DbError::sql("leaves the call");
    } catch (const DbError&) {
    }
    // Counts on outer: 10 + 1 rows and 1000 + 1 bytes in two files. Had the scope not popped, this
    // spill would have gone to inner.
    profile::record_current_spill(1, 1);  // the scope popped on the way out
    profile::pop_current();
    profile::pop_current();  // an empty stack stays empty
    profile::record_current_spill(7, 7);
    const OperatorProfileSnapshot outer = ops.outer.snapshot();
    const OperatorProfileSnapshot inner = ops.inner.snapshot();
    EXPECT_EQ(outer.spill_files, 2u);
    EXPECT_EQ(outer.spill_rows, 11u);
    EXPECT_EQ(outer.spill_bytes, 1001u);
    EXPECT_EQ(inner.spill_files, 3u);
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
                    // Eight threads ask for up to 2999 bytes each, nearly 24000 together against a
                    // limit of 10000, so resizes can be refused. A refused one keeps the size it
                    // had.
                    r.try_resize(static_cast<std::uint64_t>((i * 7 + t * 13) % 3000));
                } catch (const DbError&) {
                }
                // Comparing with the limit and claiming the bytes must be one step. If they were
                // separate, two threads could both pass the comparison and together exceed the
                // limit.
                if (pool.used_bytes() > pool.limit_bytes()) over = true;
            }
        });
    }
    for (auto& th : threads) th.join();
    EXPECT_FALSE(over.load());
    // Each reservation is destroyed as its thread's function ends, so after the joins nothing may
    // be left claimed.
    EXPECT_EQ(pool.used_bytes(), 0u);
}

}  // namespace
}  // namespace korvel::common
