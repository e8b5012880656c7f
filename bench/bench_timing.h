// Timing for benchmarks that report one operation against a baseline measured in the same run.
#pragma once

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdlib>
#include <ctime>
#include <exception>
#include <functional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <benchmark/benchmark.h>

namespace korvel::bench {

// `n` divided by KORVEL_BENCH_SCALE (default 1), for quick runs of the same benchmark.
inline std::size_t scaled(std::size_t n) {
    const char* s = std::getenv("KORVEL_BENCH_SCALE");
    return n / static_cast<std::size_t>(s ? std::max(1, std::atoi(s)) : 1);
}

// Nanoseconds per operation of one batch of `n`.
inline double batch_ns(int n, const std::function<void()>& op) {
    const auto t0 = std::chrono::steady_clock::now();
    for (int i = 0; i < n; ++i) op();
    return std::chrono::duration<double, std::nano>(std::chrono::steady_clock::now() - t0).count() / n;
}

// Seconds of one call.
inline double seconds_of(const std::function<void()>& f) { return batch_ns(1, f) / 1e9; }

// Seconds of the calling thread's CPU time (its page faults included) that one call takes: on a loaded
// machine a call of a few milliseconds is often descheduled for a whole time slice, which wall time
// counts and this does not.
inline double cpu_seconds_of(const std::function<void()>& f) {
    timespec a{}, b{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &a);
    f();
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &b);
    return static_cast<double>(b.tv_sec - a.tv_sec) + static_cast<double>(b.tv_nsec - a.tv_nsec) / 1e9;
}

// Alternates the two sides `rounds` times; the fastest batch of each (operation, baseline).
inline std::pair<double, double> compare(int rounds, int n, const std::function<void()>& op,
                                         const std::function<void()>& baseline) {
    double op_best = 1e300, base_best = 1e300;
    for (int r = 0; r < rounds; ++r) {
        base_best = std::min(base_best, batch_ns(n, baseline));
        op_best = std::min(op_best, batch_ns(n, op));
    }
    return {op_best, base_best};
}

// Nanoseconds per call on each of `threads` threads started together: the wall time until the last one is
// done, over the `calls` each made. `op` gets the thread's number and the call's.
inline double parallel_ns(int threads, int calls, const std::function<void(int, int)>& op) {
    using Clock = std::chrono::steady_clock;
    std::atomic<bool> go{false};
    std::vector<Clock::time_point> done(static_cast<std::size_t>(threads));
    std::vector<std::thread> workers;
    for (int t = 0; t < threads; ++t) {
        workers.emplace_back([&, t] {
            while (!go.load(std::memory_order_acquire)) std::this_thread::yield();
            for (int i = 0; i < calls; ++i) op(t, i);
            done[static_cast<std::size_t>(t)] = Clock::now();
        });
    }
    const Clock::time_point start = Clock::now();
    go.store(true, std::memory_order_release);
    for (std::thread& w : workers) w.join();
    const Clock::time_point last = *std::max_element(done.begin(), done.end());
    return std::chrono::duration<double, std::nano>(last - start).count() / calls;
}

// Sets "<prefix><op>_ns", "<prefix><base>_ns" and "<prefix><op>_x_<base>": the two times and their ratio.
inline void set_ratio_counters(benchmark::State& state, const std::string& prefix, const std::string& op,
                               double op_ns, const std::string& base, double base_ns) {
    state.counters[prefix + op + "_ns"] = op_ns;
    state.counters[prefix + base + "_ns"] = base_ns;
    state.counters[prefix + op + "_x_" + base] = op_ns / base_ns;
}

// Runs a case's body; one that throws makes the case an error (its message) instead of ending the run.
inline bool guarded(benchmark::State& state, const std::function<void()>& body) {
    try {
        body();
        return true;
    } catch (const std::exception& e) {
        state.SkipWithError(e.what());
    }
    for (auto _ : state) {
    }
    return false;
}

}  // namespace korvel::bench
