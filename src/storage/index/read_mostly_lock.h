#pragma once
// A reader-writer lock for state that every probe on every core reads and only writers of one index
// change: readers take one of `kStripes` platform locks, each on its own cache line, picked once per
// thread, so concurrent readers write no shared line; a writer takes every stripe in order. Each stripe
// prefers writers, so the writer still cannot be starved. Meets the SharedMutex requirements (for
// `std::shared_lock` and `std::unique_lock`). Not recursive (as the platform lock), and a shared hold is
// released on the thread that took it. Not copyable; any thread.

#include <cstddef>

#include "platform/rw_lock.h"

namespace korvel::storage::index {

class ReadMostlyLock {
  public:
    static constexpr std::size_t kStripes = 16;

    ReadMostlyLock() = default;
    ReadMostlyLock(const ReadMostlyLock&) = delete;
    ReadMostlyLock& operator=(const ReadMostlyLock&) = delete;

    void lock();
    bool try_lock();
    void unlock();

    void lock_shared() { stripes_[this_thread_stripe()].lock.lock_shared(); }
    bool try_lock_shared() { return stripes_[this_thread_stripe()].lock.try_lock_shared(); }
    void unlock_shared() { stripes_[this_thread_stripe()].lock.unlock_shared(); }

    // Fixed for the life of the thread.
    static std::size_t this_thread_stripe();

  private:
    struct alignas(64) Stripe {
        platform::RwLock lock;
    };
    Stripe stripes_[kStripes];
};

}  // namespace korvel::storage::index
