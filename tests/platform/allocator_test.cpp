#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string_view>
#include <thread>

#include <gtest/gtest.h>

#include "platform/allocator.h"

namespace korvel::platform {
namespace {

using namespace std::chrono_literals;

// Counts the purges and lets the test wait for one, with a bound.
struct PurgeCount {
    std::mutex mu;
    std::condition_variable changed;
    std::uint64_t n = 0;

    void bump() {
        {
            const std::lock_guard lock(mu);
            ++n;
        }
        changed.notify_all();
    }
    bool reaches(std::uint64_t want) {
        std::unique_lock lock(mu);
        return changed.wait_for(lock, 10s, [&] { return n >= want; });
    }
    std::uint64_t now() {
        const std::lock_guard lock(mu);
        return n;
    }
};

// The purge waits for the last holder, runs once per idle spell, and a new holder starts a new spell.
TEST(IdlePurgeTest, PurgesOnceAfterTheLastHolderLeaves) {
    PurgeCount count;
    IdlePurge idle(20ms, [&] { count.bump(); });
    // Never entered: nothing was freed by a request, so there is nothing to purge.
    std::this_thread::sleep_for(100ms);
    EXPECT_EQ(count.now(), 0u);

    idle.enter();
    idle.enter();
    idle.leave();
    // One holder is left: well past the delay, no purge yet.
    std::this_thread::sleep_for(200ms);
    EXPECT_EQ(count.now(), 0u);
    idle.leave();
    ASSERT_TRUE(count.reaches(1));
    // Idle on: the heap was emptied already.
    std::this_thread::sleep_for(200ms);
    EXPECT_EQ(count.now(), 1u);
    EXPECT_EQ(idle.purges(), 1u);

    idle.enter();
    idle.leave();
    ASSERT_TRUE(count.reaches(2));
    // A leave without an enter changes nothing.
    idle.leave();
    std::this_thread::sleep_for(100ms);
    EXPECT_EQ(count.now(), 2u);
}

// The tests run on the system allocator: no idle purge was started, a busy mark is a no-op, and the purge
// reports that it could not run.
TEST(IdlePurgeTest, TheSystemAllocatorHasNone) {
    if (allocator_name() != "system") GTEST_SKIP() << "run on " << allocator_name();
    { const HeapBusy busy; }
    EXPECT_FALSE(purge_heap());
}

std::atomic<int> hook_runs{0};
void count_hook_run() noexcept { hook_runs.fetch_add(1); }

// A process holds one set of hooks: this test owns them in this executable.
TEST(HeapPurgeHooks, RunAtEveryPurgeWhateverTheAllocatorAndAreBounded) {
    ASSERT_TRUE(add_heap_purge_hook(&count_hook_run));
    purge_heap();
    EXPECT_EQ(hook_runs.load(), 1);
    int added = 1;
    while (add_heap_purge_hook(&count_hook_run)) ++added;
    EXPECT_EQ(added, 8);
    purge_heap();
    EXPECT_EQ(hook_runs.load(), 1 + 8);
}

}  // namespace
}  // namespace korvel::platform
