/*
 * Checks the record of what each operator of a query did. Registering an operator returns a
 * handle, and figures recorded through it reach counters that the profile lists later in
 * registration order. Counters stop at their largest value instead of wrapping. Code without a
 * handle reports to the innermost operator on its thread's stack, which is how memory reservations
 * and spills find the right one.
 */
#include "common/query_profile.h"

#include <algorithm>
#include <chrono>
#include <limits>
#include <memory>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "common/query_memory.h"

namespace korvel::common {
namespace {

constexpr std::uint64_t kQpMax = std::numeric_limits<std::uint64_t>::max();

TEST(QueryProfile, ListsOperatorsInRegistrationOrderWithTheirPlaces) {
    auto profile = std::make_shared<QueryProfile>();
    EXPECT_TRUE(profile->snapshot_all().empty());

    // A pre-order walk: the join before its inputs, each input one level down.
    struct Case {
        const char* name;
        std::uint64_t depth;
        std::uint64_t estimate;
    };
    // Order and depth together are enough to recover the tree: the last scan, at depth 2, follows
    // the filter at depth 1 and so is its input.
    const Case ops[] = {{"Join Inner", 0, 40}, {"Scan t", 1, 1000}, {"Filter", 1, 7}, {"Scan u", 2, 0}};
    for (std::size_t k = 0; k < std::size(ops); ++k) {
        const OperatorProfileHandle h =
            profile->register_operator(ops[k].depth, ops[k].name, ops[k].estimate);
        // Ids count from zero in order of registration, so an id is also the index into the
        // snapshot list.
        EXPECT_EQ(h.id(), k);
        EXPECT_EQ(h.name(), ops[k].name);
        EXPECT_EQ(h.depth(), ops[k].depth);
        EXPECT_EQ(h.estimated_rows(), ops[k].estimate);
    }
    const std::vector<OperatorProfileSnapshot> all = profile->snapshot_all();
    ASSERT_EQ(all.size(), std::size(ops));
    for (std::size_t k = 0; k < all.size(); ++k) {
        SCOPED_TRACE(k);
        EXPECT_EQ(all[k].id, k);
        EXPECT_EQ(all[k].name, ops[k].name);
        EXPECT_EQ(all[k].depth, ops[k].depth);
        EXPECT_EQ(all[k].estimated_rows, ops[k].estimate);
        EXPECT_EQ(all[k].elapsed, ProfileDuration{});
        EXPECT_EQ(all[k].actual_rows + all[k].batches + all[k].peak_memory + all[k].spill_files, 0u);
    }
}

TEST(QueryProfile, CountersOutliveTheHandleAndAreNotSharedAcrossOperators) {
    auto profile = std::make_shared<QueryProfile>();
    {
        OperatorProfileHandle a = profile->register_operator(0, "Sort", 10);
        // A copy refers to the same counters, so 4 rows through one handle and 6 through the other
        // add up to 10 rows in 2 batches.
        OperatorProfileHandle copy = a;
        copy.record_batch(4, 64);
        a.record_batch(6, 32);
        (void)profile->register_operator(1, "Scan t", 10);
    }
    // The handles are gone by now, so the figures have to be kept alive by the profile.
    const std::vector<OperatorProfileSnapshot> all = profile->snapshot_all();
    ASSERT_EQ(all.size(), 2u);
    EXPECT_EQ(all[0].actual_rows, 10u);
    EXPECT_EQ(all[0].batches, 2u);
    EXPECT_EQ(all[1].actual_rows, 0u);
    EXPECT_EQ(all[1].batches, 0u);
}

TEST(QueryProfile, ConcurrentRegistrationsGetEveryIdOnce) {
    auto profile = std::make_shared<QueryProfile>();
    constexpr int kThreads = 4;
    constexpr int kEach = 200;
    // One list per thread, created before the threads start, so each thread appends to its own and
    // needs no lock.
    std::vector<std::vector<std::uint64_t>> ids(kThreads);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            for (int i = 0; i < kEach; ++i) ids[t].push_back(profile->register_operator(1, "Scan t", 0).id());
        });
    }
    for (std::thread& t : threads) t.join();
    std::vector<std::uint64_t> seen;
    for (const auto& v : ids) seen.insert(seen.end(), v.begin(), v.end());
    std::sort(seen.begin(), seen.end());
    const std::vector<OperatorProfileSnapshot> all = profile->snapshot_all();
    ASSERT_EQ(all.size(), seen.size());
    for (std::size_t k = 0; k < seen.size(); ++k) {
        // After sorting, 800 unique ids without gaps must equal their positions. A repeated or
        // skipped id shifts the rest and fails here.
        ASSERT_EQ(seen[k], k);
        // The profile's list was not sorted by the test, so it has to be in id order already,
        // however the threads interleaved.
        ASSERT_EQ(all[k].id, k);
    }
}

TEST(ProfileDuration, AddsWithCarryAndStopsAtTheLargest) {
    const ProfileDuration top = ProfileDuration::max();
    struct Case {
        const char* name;
        ProfileDuration a;
        ProfileDuration b;
        ProfileDuration sum;
    };
    // In the first case 600 + 500 million nanoseconds make one second and 100 million left over,
    // giving 1 + 2 + 1 = 4 seconds. The largest value has all its nanoseconds filled too, so a
    // total with the maximum seconds can still be exact. Only seconds that overflow, directly or
    // through the carry, turn into the largest value.
    const Case cases[] = {
        {"nanoseconds carry", {1, 600'000'000}, {2, 500'000'000}, {4, 100'000'000}},
        {"exactly a second carries", {0, 999'999'999}, {0, 1}, {1, 0}},
        {"reaches the largest without passing it", {kQpMax, 0}, {0, 999'999'999}, top},
        {"the last second filled by a carry",
         {kQpMax - 1, 600'000'000},
         {0, 600'000'000},
         {kQpMax, 200'000'000}},
        {"seconds overflow", {kQpMax, 0}, {1, 0}, top},
        {"the carry overflows", {kQpMax, 500'000'000}, {0, 500'000'000}, top},
        {"largest plus anything", top, {0, 1}, top},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(saturating_add(c.a, c.b), c.sum);
        // The sum is also taken the other way round, since overflow could be caught on one side
        // only.
        EXPECT_EQ(saturating_add(c.b, c.a), c.sum);
    }
    // An interval that comes out negative counts as zero. Converted to unsigned directly, it would
    // become enormous.
    EXPECT_EQ(ProfileDuration::from(std::chrono::nanoseconds(-5)), ProfileDuration{});
    EXPECT_EQ(ProfileDuration::from(std::chrono::milliseconds(2500)), (ProfileDuration{2, 500'000'000}));
}

TEST(OperatorProfileHandle, ElapsedAccumulatesAndSaturates) {
    auto profile = std::make_shared<QueryProfile>();
    OperatorProfileHandle h = profile->register_operator(0, "Scan t", 0);
    h.record_elapsed({0, 700'000'000});
    h.record_elapsed({1, 400'000'000});
    EXPECT_EQ(h.snapshot().elapsed, (ProfileDuration{2, 100'000'000}));
    // Adding this to the 2 seconds already held overflows, so the total becomes the largest
    // duration, and the second call has to leave it there.
    h.record_elapsed({kQpMax, 0});
    h.record_elapsed({kQpMax, 0});
    EXPECT_EQ(h.snapshot().elapsed, ProfileDuration::max());
}

TEST(OperatorProfileHandle, BatchesCountRowsAndPeakMemoryOnlyRises) {
    auto profile = std::make_shared<QueryProfile>();
    OperatorProfileHandle h = profile->register_operator(0, "Project", 0);
    struct Step {
        const char* name;
        std::uint64_t rows;  // a batch of these rows and bytes, or with batch false a plain peak
        std::uint64_t bytes;
        bool batch;
        std::uint64_t rows_after;
        std::uint64_t batches_after;
        std::uint64_t peak_after;
    };
    // The steps build on one another, so their order matters: 10 + 3 = 13 rows, and the last batch
    // adds the maximum to 13 and stops there. The peak takes the larger figure each time and is
    // never a sum.
    const Step steps[] = {
        {"a batch", 10, 800, true, 10, 1, 800},
        {"a smaller batch keeps the peak", 3, 100, true, 13, 2, 800},
        {"a batch without columns counts once, adds nothing", 0, 0, true, 13, 3, 800},
        {"a lower figure is ignored", 0, 500, false, 13, 3, 800},
        {"a higher figure raises it", 0, 4096, false, 13, 3, 4096},
        {"rows saturate", kQpMax, 0, true, kQpMax, 4, 4096},
    };
    for (const Step& s : steps) {
        SCOPED_TRACE(s.name);
        if (s.batch) {
            h.record_batch(s.rows, s.bytes);
        } else {
            h.record_peak_memory(s.bytes);
        }
        const OperatorProfileSnapshot snap = h.snapshot();
        EXPECT_EQ(snap.actual_rows, s.rows_after);
        EXPECT_EQ(snap.batches, s.batches_after);
        EXPECT_EQ(snap.peak_memory, s.peak_after);
    }
}

TEST(OperatorProfileHandle, CreditsLandOnTheInnermostCurrentOperator) {
    auto profile = std::make_shared<QueryProfile>();
    OperatorProfileHandle outer = profile->register_operator(0, "Sort", 0);
    OperatorProfileHandle inner = profile->register_operator(1, "Scan t", 0);
    // Zero gives a pool without a limit, so no resize here is refused and only the credits are
    // tested.
    QueryMemoryPool pool(QueryMemoryPool::limit_for(0));
    {
        profile::CurrentScope outer_current(outer);
        MemoryReservation sort("sort", kQpMax, pool);
        sort.try_resize(1000);
        {
            profile::CurrentScope inner_current(inner);
            MemoryReservation scan("scan", kQpMax, pool);
            // The pool now holds 6000 bytes, yet the scan is credited with 5000: the credit is the
            // size of the resized reservation, not the pool's total.
            scan.try_resize(5000);
            profile::record_current_spill(12, 4096);
        }
        sort.try_resize(300);  // a shrink is not a new peak
        // The inner scope has ended, so this spill belongs to the sort, and the scan's figures
        // stay as they were.
        profile::record_current_spill(1, 10);
    }
    profile::record_current_peak_memory(1u << 30);  // no frame any more: dropped

    const std::vector<OperatorProfileSnapshot> all = profile->snapshot_all();
    ASSERT_EQ(all.size(), 2u);
    // The sort keeps its own peak. Neither the 5000 bytes of the scan nor the amount reported
    // after both scopes ended may appear here.
    EXPECT_EQ(all[0].peak_memory, 1000u);
    EXPECT_EQ(all[0].spill_files, 1u);
    EXPECT_EQ(all[0].spill_rows, 1u);
    EXPECT_EQ(all[0].spill_bytes, 10u);
    EXPECT_EQ(all[1].peak_memory, 5000u);
    EXPECT_EQ(all[1].spill_files, 1u);
    EXPECT_EQ(all[1].spill_rows, 12u);
    EXPECT_EQ(all[1].spill_bytes, 4096u);
}

}  // namespace
}  // namespace korvel::common
