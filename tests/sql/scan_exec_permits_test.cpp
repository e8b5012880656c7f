#include "sql/execution/scan/exec_permits.h"

#include <atomic>
#include <chrono>
#include <optional>
#include <thread>

#include <gtest/gtest.h>

#include "common/config/engine_settings.h"

namespace korvel::sql::execution::scan {
namespace {

// With every permit taken, the next waits until one comes back; a permit outlives a reset that replaced its
// semaphore.
TEST(ExecPermits, APermitWaitsWhileNoneIsFree) {
    ExecPermits::reset_for_testing(1, 0);
    EXPECT_EQ(ExecPermits::cpu_permits(), 1u);
    EXPECT_EQ(ExecPermits::io_permits(), 1u);  // 0 counts as 1
    std::optional<ExecPermits::Permit> first(ExecPermits::cpu());
    std::atomic<bool> taken{false};
    std::thread waiter([&] {
        ExecPermits::Permit p = ExecPermits::cpu();
        taken.store(true);
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_FALSE(taken.load());
    first.reset();
    waiter.join();
    EXPECT_TRUE(taken.load());
    ExecPermits::Permit io = ExecPermits::io();  // a semaphore of its own
    ExecPermits::reset_for_testing(common::config::buffer_settings().global_cpu_permits,
                                   common::config::buffer_settings().global_io_permits);
}

}  // namespace
}  // namespace korvel::sql::execution::scan
