/*
 * Implements two counting semaphores, one for CPU and one for I/O, whose permits return themselves
 * through a shared pointer's deleter.
 */
#include "storage/compaction/exec_permits.h"

#include <algorithm>
#include <condition_variable>
#include <mutex>

namespace korvel::storage::compaction {

class ExecPermits::Semaphore {
  public:
    explicit Semaphore(std::uint64_t count) : free_(count) {}
    void acquire() {
        std::unique_lock lock(mu_);
        // The predicate is tested again after each wake-up, so free_ cannot drop below zero.
        cv_.wait(lock, [&] { return free_ > 0; });
        --free_;
    }
    void release() {
        {
            std::lock_guard lock(mu_);
            ++free_;
        }
        cv_.notify_one();
    }

  private:
    std::mutex mu_;
    std::condition_variable cv_;
    std::uint64_t free_;
};

// A count of 0 becomes 1, since acquire would otherwise wait forever. The semaphores read the
// clamped members, which the class declares first.
ExecPermits::ExecPermits(std::uint64_t cpu_permits, std::uint64_t io_permits)
    : cpu_count_(std::max<std::uint64_t>(cpu_permits, 1)),
      io_count_(std::max<std::uint64_t>(io_permits, 1)),
      cpu_(std::make_shared<Semaphore>(cpu_count_)),
      io_(std::make_shared<Semaphore>(io_count_)) {}

ExecPermits::Permit ExecPermits::take(const std::shared_ptr<Semaphore>& s) {
    s->acquire();
    // The permit shares the semaphore, so it may outlive the permits that handed it out.
    return Permit(std::shared_ptr<void>(s.get(), [keep = s](void*) { keep->release(); }));
}

ExecPermits::Permit ExecPermits::cpu() const {
    return take(cpu_);
}

ExecPermits::Permit ExecPermits::io() const {
    return take(io_);
}

}  // namespace korvel::storage::compaction
