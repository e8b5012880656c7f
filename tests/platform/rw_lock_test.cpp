#include <atomic>
#include <chrono>
#include <mutex>
#include <shared_mutex>
#include <thread>

#include <gtest/gtest.h>

#include "platform/rw_lock.h"

namespace korvel::platform {
namespace {

using namespace std::chrono_literals;

// Once a writer waits, a new reader is turned away even though only readers hold the lock.
TEST(RwLock, QueuedWriterKeepsNewReadersOut) {
    RwLock lock;
    lock.lock_shared();
    std::atomic<bool> written{false};
    std::thread writer([&] {
        std::unique_lock guard(lock);
        written = true;
    });
    // The writer has queued once a fresh reader can no longer get in.
    bool refused = false;
    for (int i = 0; i < 10000 && !refused; ++i) {
        if (lock.try_lock_shared()) {
            lock.unlock_shared();
            std::this_thread::sleep_for(1ms);
        } else {
            refused = true;
        }
    }
    EXPECT_TRUE(refused);
    EXPECT_FALSE(written);
    lock.unlock_shared();
    writer.join();
    EXPECT_TRUE(written);
    EXPECT_TRUE(lock.try_lock_shared());
    lock.unlock_shared();
}

TEST(RwLock, TriesFailWhileTheOtherSideHolds) {
    RwLock lock;
    {
        std::shared_lock reader(lock);
        EXPECT_FALSE(lock.try_lock());
        EXPECT_TRUE(lock.try_lock_shared());
        lock.unlock_shared();
    }
    {
        std::unique_lock writer(lock);
        std::thread other([&] {
            EXPECT_FALSE(lock.try_lock_shared());
            EXPECT_FALSE(lock.try_lock());
        });
        other.join();
    }
    EXPECT_TRUE(lock.try_lock());
    lock.unlock();
}

}  // namespace
}  // namespace korvel::platform
