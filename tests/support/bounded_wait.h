#pragma once
// Waits with a bound for tests: each one gives up after a limit, records a failure naming what it waited
// for and where, and leaves nothing behind (a child that does not end is killed and reaped). The limits
// are far above any healthy wait, and longer under the sanitizers, which slow everything several times.
//
//   ASSERT_TRUE(test::wait_until([&] { return done.load(); }, "the writer to finish"));
//   ASSERT_EQ(test::bounded_waitpid(pid, &status), pid);
//   const int rows = test::bounded_get(future, "the background scan");

#include <sys/types.h>
#include <sys/wait.h>

#include <chrono>
#include <condition_variable>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <future>
#include <mutex>
#include <source_location>
#include <string>
#include <string_view>
#include <thread>
#include <utility>

#include <gtest/gtest.h>

namespace korvel::test {

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
inline constexpr bool kUnderSanitizer = true;
#else
inline constexpr bool kUnderSanitizer = false;
#endif

// Picks the sanitizer size of a data-heavy fixture: the same code paths, fewer rows.
template <class T>
constexpr T sanitizer_sized(T normal, T sanitized) {
    return kUnderSanitizer ? sanitized : normal;
}

inline constexpr std::chrono::milliseconds kWaitLimit =
    kUnderSanitizer ? std::chrono::seconds(600) : std::chrono::seconds(120);

inline void gave_up(std::string_view what, std::chrono::milliseconds limit, const std::source_location& at) {
    ADD_FAILURE_AT(at.file_name(), static_cast<int>(at.line()))
        << "gave up after " << limit.count() << " ms waiting for " << what;
}

// For a wait nothing can be given up on (a thread to join, an object whose end blocks): the failure is
// printed and the process ends, rather than hanging until the test's own time limit.
[[noreturn]] inline void abandon(std::string_view what, std::chrono::milliseconds limit,
                                 const std::source_location& at = std::source_location::current()) {
    gave_up(what, limit, at);
    std::fflush(stdout);
    std::fprintf(stderr, "%s:%u: gave up after %lld ms waiting for %.*s; ending the test process\n",
                 at.file_name(), static_cast<unsigned>(at.line()), static_cast<long long>(limit.count()),
                 static_cast<int>(what.size()), what.data());
    std::abort();
}

// Polls `done` until it holds; false (and a failure) when `limit` passes first.
template <class F>
bool wait_until(F&& done, std::string_view what, std::chrono::milliseconds limit = kWaitLimit,
                std::source_location at = std::source_location::current()) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!done()) {
        if (std::chrono::steady_clock::now() >= deadline) {
            gave_up(what, limit, at);
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}

// `cv.wait(lock, done)` with a bound: false (and a failure naming `what`) when `limit` passes first.
template <class Pred>
bool wait_on(std::condition_variable& cv, std::unique_lock<std::mutex>& lock, Pred&& done,
             std::string_view what, std::chrono::milliseconds limit = kWaitLimit,
             std::source_location at = std::source_location::current()) {
    if (cv.wait_for(lock, limit, std::forward<Pred>(done))) return true;
    gave_up(what, limit, at);
    return false;
}

// What a child that never ended was doing: each of its threads' stacks on stderr, when gdb is installed.
// A hang seen once in many runs is otherwise known only by the wait that gave up on it.
inline void print_stacks(pid_t pid) {
    const std::string command = "command -v gdb >/dev/null 2>&1 && timeout 120 gdb -nx -batch -p " +
                                std::to_string(pid) + " -ex 'thread apply all bt' 1>&2 2>/dev/null";
    std::fflush(stdout);
    std::fprintf(stderr, "stacks of child process %d:\n", static_cast<int>(pid));
    if (std::system(command.c_str()) != 0) std::fprintf(stderr, "(no stacks: gdb missing or unable to attach)\n");
}

// `waitpid(pid, status, 0)` with a bound: a child still running at the limit has its stacks printed, is
// killed (and reaped, so `status` then says SIGKILL) and the wait fails.
inline pid_t bounded_waitpid(pid_t pid, int* status, std::chrono::milliseconds limit = kWaitLimit,
                             std::source_location at = std::source_location::current()) {
    int local = 0;
    int* out = status ? status : &local;
    const auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
        const pid_t r = ::waitpid(pid, out, WNOHANG);
        if (r != 0) return r;
        if (std::chrono::steady_clock::now() >= deadline) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    gave_up("child process " + std::to_string(pid) + " to end", limit, at);
    print_stacks(pid);
    ::kill(pid, SIGKILL);
    return ::waitpid(pid, out, 0);
}

// Waits for the future within `limit`; a failure naming `what`, and false, when it is not ready by then.
template <class Future>
bool ready_within(Future& future, std::string_view what, std::chrono::milliseconds limit = kWaitLimit,
                  std::source_location at = std::source_location::current()) {
    if (future.wait_for(limit) == std::future_status::ready) return true;
    gave_up(what, limit, at);
    return false;
}

}  // namespace korvel::test
