#include "storage/index/read_mostly_lock.h"

#include <atomic>

namespace korvel::storage::index {

std::size_t ReadMostlyLock::this_thread_stripe() {
    // Handed out in turn, so the first threads of a pool land on distinct stripes.
    static std::atomic<std::size_t> next_stripe{0};
    thread_local const std::size_t stripe = next_stripe.fetch_add(1, std::memory_order_relaxed) % kStripes;
    return stripe;
}

void ReadMostlyLock::lock() {
    for (Stripe& s : stripes_) s.lock.lock();
}

bool ReadMostlyLock::try_lock() {
    for (std::size_t i = 0; i < kStripes; ++i) {
        if (!stripes_[i].lock.try_lock()) {
            while (i > 0) stripes_[--i].lock.unlock();
            return false;
        }
    }
    return true;
}

void ReadMostlyLock::unlock() {
    for (std::size_t i = kStripes; i > 0; --i) stripes_[i - 1].lock.unlock();
}

}  // namespace korvel::storage::index
