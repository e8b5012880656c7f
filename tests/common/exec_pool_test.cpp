#include "common/exec_pool.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <future>
#include <mutex>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "base/error.h"
#include "platform/system.h"
#include "platform/thread_name.h"
#include "support/bounded_wait.h"

namespace korvel::common::exec_pool {
namespace {

TEST(ExecPool, ResultsComeInIndexOrder) {
    auto out = map(1000, [](std::size_t i) { return i * i; });
    ASSERT_EQ(out.size(), 1000u);
    for (std::size_t i = 0; i < out.size(); ++i) EXPECT_EQ(out[i], i * i);
    EXPECT_TRUE(map(0, [](std::size_t i) { return i; }).empty());
}

TEST(ExecPool, FailureIsRethrownAndSkipsTasksNotStarted) {
    init(2);
    std::atomic<int> ran{0};
    try {
        for_each(10000, [&](std::size_t i) {
            ++ran;
            if (i == 0) throw DbError::storage("task 0 failed");
            std::this_thread::sleep_for(std::chrono::microseconds(50));
        });
        ADD_FAILURE() << "no error";
    } catch (const DbError& e) {
        EXPECT_EQ(e.message(), "task 0 failed");
    }
    EXPECT_LT(ran.load(), 10000);
    init(0);
}

TEST(ExecPool, WorkersAreNamedAndNestedUseCompletes) {
    init(4);
    std::mutex mu;
    std::set<std::string> names;
    // The calling thread takes part, and on a loaded machine it may run a whole round before a worker
    // wakes: rounds go on until a worker has taken a task.
    bool worker = false;
    for (int round = 0; round < 200 && !worker; ++round) {
        for_each(64, [&](std::size_t) {
            auto inner = map(4, [](std::size_t j) { return j; });
            EXPECT_EQ(inner.size(), 4u);
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
            std::lock_guard lock(mu);
            names.insert(platform::current_thread_name());
        });
        for (const auto& n : names) worker |= n.rfind("korvel-exec-", 0) == 0;
    }
    EXPECT_TRUE(worker);
    EXPECT_EQ(concurrency(), 4u);
    init(0);
}

TEST(ExecPool, SubmittedTaskOverlapsTheCallerAndReportsItsFailure) {
    init(2);
    // The caller holds the task's way out until it has started elsewhere: only a worker can run it.
    std::atomic<bool> started{false}, release{false};
    Pending p = submit([&] {
        started = true;
        (void)korvel::test::wait_until([&] { return static_cast<bool>(release); }, "`release` to be set");
    });
    (void)korvel::test::wait_until([&] { return static_cast<bool>(started); }, "`started` to be set");
    release = true;
    p.wait();
    EXPECT_FALSE(p.active());

    Pending failing = submit([] { throw DbError::storage("sync failed"); });
    try {
        failing.wait();
        ADD_FAILURE() << "no error";
    } catch (const DbError& e) {
        EXPECT_EQ(e.message(), "sync failed");
    }
    init(0);
}

TEST(ExecPool, WaitRunsATaskNoWorkerTook) {
    init(2);
    // The one worker is held, so the second task has not started when it is waited for.
    std::atomic<bool> hold{true}, held{false};
    Pending blocker = submit([&] {
        held = true;
        while (hold) std::this_thread::yield();
    });
    (void)korvel::test::wait_until([&] { return static_cast<bool>(held); }, "`held` to be set");
    const auto waiter = std::this_thread::get_id();
    std::thread::id ran_on;
    Pending p = submit([&] { ran_on = std::this_thread::get_id(); });
    p.wait();
    EXPECT_EQ(ran_on, waiter);
    hold = false;
    blocker.wait();
    init(0);
}

// A forked child (the fast death tests make one) that runs pool work while the parent's workers allocate
// must still finish it rather than wait on a lock no thread of its own holds.
TEST(ExecPool, AChildForkedBesideBusyWorkersFinishesItsWork) {
    init(4);
    std::atomic<bool> stop{false};
    std::thread busy([&] {
        while (!stop) {
            run(64, [](std::size_t i) { std::vector<char> v(64 + i * 512); v.back() = 1; });
        }
    });
    int stuck = 0, failed = 0;
    for (int round = 0; round != 30; ++round) {
        const pid_t pid = ::fork();
        if (pid == 0) {
            std::atomic<std::size_t> sum{0};
            run(32, [&](std::size_t i) { sum += i; });
            Pending p = submit([&] { sum += 1; });
            p.wait();
            ::_exit(sum == 497 && concurrency() == 1 ? 0 : 1);
        }
        int status = 0;
        const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        while (::waitpid(pid, &status, WNOHANG) == 0) {
            if (std::chrono::steady_clock::now() > until) {
                ::kill(pid, SIGKILL);
                korvel::test::bounded_waitpid(pid, &status);
                ++stuck;
                break;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
        if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) ++failed;
        if (stuck != 0) break;
    }
    stop = true;
    busy.join();
    EXPECT_EQ(stuck, 0);
    EXPECT_EQ(failed, 0);
    init(0);
}


// A thread outside the pool that holds what every busy worker waits for (an execution permit) and calls
// into the pool still finishes: it works through its own call rather than wait for a free worker or slot.
TEST(ExecPool, ACallerOutsideThePoolNeverWaitsForABlockedWorker) {
    init(2);
    // The thread library gives an arena no more workers than the machine has processors, less one.
    const std::size_t can_block = std::min<std::size_t>(concurrency(), platform::available_parallelism());
    std::mutex mu;
    std::condition_variable cv;
    bool open = false;
    std::size_t blocked = 0;
    // Every worker, and the thread that handed them the work, waits for the gate the caller below holds.
    std::thread busy([&] {
        run(64, [&](std::size_t) {
            std::unique_lock lock(mu);
            ++blocked;
            cv.notify_all();
            cv.wait(lock, [&] { return open; });
        });
    });
    {
        std::unique_lock lock(mu);
        ASSERT_TRUE(cv.wait_for(lock, std::chrono::seconds(20), [&] { return blocked >= can_block; }));
    }
    auto nested = std::async(std::launch::async, [] {
        std::atomic<std::size_t> sum{0};
        run(16, [&](std::size_t i) {
            sum += map(3, [](std::size_t j) { return j; }).size() + i;
        });
        return sum.load();
    });
    if (nested.wait_for(std::chrono::seconds(60)) != std::future_status::ready) {
        ADD_FAILURE() << "the caller waited for a worker that waits for it";
        std::fflush(stdout);
        std::_Exit(1);
    }
    EXPECT_EQ(nested.get(), 16u * 3 + 120);
    {
        std::lock_guard lock(mu);
        open = true;
    }
    cv.notify_all();
    busy.join();
    init(0);
}

// The named pool: results in index order, the lowest index's failure rethrown though a later index failed
// first, every task on one of its named threads.
TEST(ExecPool, NamedPoolKeepsOrderReportsTheFirstFailureAndNamesItsThreads) {
    NamedPool pool(3, "korvel-test-pool-");
    EXPECT_EQ(pool.threads(), 3u);
    auto out = pool.map(200, [](std::size_t i) { return i * 3; });
    ASSERT_EQ(out.size(), 200u);
    for (std::size_t i = 0; i < out.size(); ++i) EXPECT_EQ(out[i], i * 3);
    EXPECT_TRUE(pool.map(0, [](std::size_t i) { return i; }).empty());

    std::atomic<int> ran{0};
    try {
        (void)pool.map(8, [&](std::size_t i) {
            ++ran;
            if (i == 2) {
                std::this_thread::sleep_for(std::chrono::milliseconds(100));
                throw DbError::storage("task 2 failed");
            }
            if (i == 6) throw DbError::storage("task 6 failed");
            return i;
        });
        ADD_FAILURE() << "no error";
    } catch (const DbError& e) {
        EXPECT_EQ(e.message(), "task 2 failed");
    }
    EXPECT_EQ(ran.load(), 8);

    std::mutex mu;
    std::set<std::string> names;
    pool.run(32, [&](std::size_t) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
        std::lock_guard lock(mu);
        names.insert(platform::current_thread_name());
    });
    for (const std::string& n : names) {
        EXPECT_TRUE(n == "korvel-test-pool-0" || n == "korvel-test-pool-1" || n == "korvel-test-pool-2") << n;
    }
    EXPECT_FALSE(names.empty());
}

// The scans' background decode pool: half the data-parallel pool, 2 to 8 threads, "korvel-bg-decode-<i>".
TEST(ExecPool, BackgroundDecodePool) {
    struct Case {
        std::size_t data_parallel;
        std::size_t threads;
    };
    for (const Case c : {Case{4, 2}, Case{10, 5}, Case{32, 8}, Case{1, 2}, Case{0, 2}, Case{16, 8}, Case{17, 8}}) {
        SCOPED_TRACE(c.data_parallel);
        EXPECT_EQ(background_decode_threads(c.data_parallel), c.threads);
    }
    NamedPool& pool = background_decode_pool();
    EXPECT_EQ(&pool, &background_decode_pool());
    EXPECT_EQ(pool.threads(), background_decode_threads(concurrency()));
    std::mutex mu;
    std::set<std::string> names;
    pool.run(16, [&](std::size_t) {
        std::lock_guard lock(mu);
        names.insert(platform::current_thread_name());
    });
    for (const std::string& n : names) {
        ASSERT_EQ(n.rfind("korvel-bg-decode-", 0), 0u) << n;
        EXPECT_LT(std::stoul(n.substr(17)), pool.threads()) << n;
    }
    EXPECT_FALSE(names.empty());
}

}  // namespace
}  // namespace korvel::common::exec_pool
