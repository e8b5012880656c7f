#include "common/exec_pool.h"

#include <atomic>
#include <chrono>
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
#include "platform/thread_name.h"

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
        while (!release) std::this_thread::yield();
    });
    while (!started) std::this_thread::yield();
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
    while (!held) std::this_thread::yield();
    const auto waiter = std::this_thread::get_id();
    std::thread::id ran_on;
    Pending p = submit([&] { ran_on = std::this_thread::get_id(); });
    p.wait();
    EXPECT_EQ(ran_on, waiter);
    hold = false;
    blocker.wait();
    init(0);
}

// Crash tests fork a child that compacts or flushes; a child forked while the parent's workers allocate
// must still finish its pool work rather than wait on a lock no thread of its own holds.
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
                ::waitpid(pid, &status, 0);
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

}  // namespace
}  // namespace korvel::common::exec_pool
