/*
 * Hands out counted CPU and I/O permits from two blocking semaphores kept in one global pair. The
 * pair is made on first use under a mutex; callers copy its shared pointers and wait only after
 * that mutex is released. A Permit gives its count back through its deleter.
 */
#include "common/exec_permits.h"

#include <algorithm>
#include <condition_variable>
#include <mutex>

#include "common/config/engine_settings.h"

namespace korvel::common {

class ExecPermits::Semaphore {
  public:
    explicit Semaphore(std::uint64_t count) : count_(count), free_(count) {}
    void acquire() {
        std::unique_lock lock(mu_);
        // The predicate is checked again after each wake-up, so `free_` cannot drop below 0.
        cv_.wait(lock, [&] { return free_ > 0; });
        --free_;
    }
    void release() {
        {
            std::lock_guard lock(mu_);
            ++free_;
        }
        // One permit came free, so waking one waiter is enough.
        cv_.notify_one();
    }
    std::uint64_t count() const { return count_; }

  private:
    const std::uint64_t count_;
    std::mutex mu_;
    std::condition_variable cv_;
    std::uint64_t free_;
};

namespace {

struct PermitPair {
    std::shared_ptr<ExecPermits::Semaphore> cpu;
    std::shared_ptr<ExecPermits::Semaphore> io;
};

PermitPair make_pair(std::uint64_t cpu, std::uint64_t io) {
    // A count of 0 is raised to 1, as `acquire` would otherwise wait for ever.
    return {std::make_shared<ExecPermits::Semaphore>(std::max<std::uint64_t>(cpu, 1)),
            std::make_shared<ExecPermits::Semaphore>(std::max<std::uint64_t>(io, 1))};
}

std::mutex g_permits_mu;
bool g_permits_made = false;
PermitPair g_permits;

PermitPair permits() {
    std::lock_guard lock(g_permits_mu);
    if (!g_permits_made) {
        const common::config::ExecutionLimits limits = common::config::buffer_settings();
        g_permits = make_pair(limits.global_cpu_permits, limits.global_io_permits);
        g_permits_made = true;
    }
    return g_permits;
}

}  // namespace

ExecPermits::Permit ExecPermits::take_permit(const std::shared_ptr<Semaphore>& s) {
    // Taken first, so the deleter that releases exists only for a permit really held.
    s->acquire();
    // The permit shares the semaphore, so it outlives a reset that replaced it.
    return Permit(std::shared_ptr<void>(s.get(), [keep = s](void*) { keep->release(); }));
}

ExecPermits::Permit ExecPermits::cpu() {
    return take_permit(permits().cpu);
}

ExecPermits::Permit ExecPermits::io() {
    return take_permit(permits().io);
}

std::uint64_t ExecPermits::cpu_permits() {
    return permits().cpu->count();
}

std::uint64_t ExecPermits::io_permits() {
    return permits().io->count();
}

void ExecPermits::reset_for_testing(std::uint64_t cpu_permits, std::uint64_t io_permits) {
    PermitPair fresh = make_pair(cpu_permits, io_permits);
    std::lock_guard lock(g_permits_mu);
    g_permits = std::move(fresh);
    // Without this, the next `permits()` call would replace the pair with one made from the
    // settings.
    g_permits_made = true;
}

}  // namespace korvel::common
