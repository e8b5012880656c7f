// Timing for benchmarks that report one operation against a baseline measured in the same run.
#pragma once

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <cstdlib>
#include <exception>
#include <functional>
#include <utility>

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
