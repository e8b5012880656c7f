#include "storage/compaction/exec_permits.h"

#include <algorithm>
#include <condition_variable>
#include <cstdint>
#include <mutex>

#include "common/config/settings.h"

namespace korvel::storage::compaction {

namespace {

class PermitSemaphore {
  public:
    explicit PermitSemaphore(std::uint64_t count) : free_(std::max<std::uint64_t>(count, 1)) {}
    void acquire() {
        std::unique_lock lock(mu_);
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

std::shared_ptr<void> permit_from(PermitSemaphore& s) {
    s.acquire();
    return std::shared_ptr<void>(&s, [](void* p) { static_cast<PermitSemaphore*>(p)->release(); });
}

}  // namespace

ExecPermits::Permit ExecPermits::cpu() {
    static PermitSemaphore sem(common::config::buffer_settings().global_cpu_permits);
    return Permit(permit_from(sem));
}

ExecPermits::Permit ExecPermits::io() {
    static PermitSemaphore sem(common::config::buffer_settings().global_io_permits);
    return Permit(permit_from(sem));
}

}  // namespace korvel::storage::compaction
