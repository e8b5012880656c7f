// A log call at a level the installed sink does not take, with a message and two fields, against a plain
// loop of the same length and against the former call, which formatted the fields before the level test.
// "ns_per_call" is the disabled call's cost above the plain loop.

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "base/log.h"

namespace {

namespace log = korvel::common::log;
using Clock = std::chrono::steady_clock;

constexpr int kCalls = 1'000'000;
constexpr std::string_view kTarget = "korvel::bench::log";

template <class F>
double best_ns_per_call(F&& body) {
    double best = 1e30;
    for (int pass = 0; pass < 7; ++pass) {
        const auto t0 = Clock::now();
        for (int i = 0; i < kCalls; ++i) body(i);
        best = std::min(best, std::chrono::duration<double, std::nano>(Clock::now() - t0).count() / kCalls);
    }
    return best;
}

void BM_DisabledLogCall(benchmark::State& state) {
    auto previous = log::set_sink(std::make_shared<log::StderrSink>(log::Level::Info));
    const std::string path = "/data/db/t/seg_00001.dat";
    std::uint64_t rows = 0;
    auto disabled = [&](int i) {
        rows += static_cast<std::uint64_t>(i);
        log::debug(kTarget, "segment sealed", {{"path", path}, {"rows", rows}});
        benchmark::DoNotOptimize(rows);
    };
    auto plain = [&](int i) {
        rows += static_cast<std::uint64_t>(i);
        benchmark::DoNotOptimize(rows);
    };
    // The former call: the fields formatted into owned strings, then the level test.
    auto formatted_first = [&](int i) {
        rows += static_cast<std::uint64_t>(i);
        std::vector<log::Field> fields{{"path", path}, {"rows", rows}};
        if (log::level_passes(log::Level::Debug)) benchmark::DoNotOptimize(fields.data());
        benchmark::DoNotOptimize(rows);
    };
    for (auto _ : state) disabled(1);
    const double t_disabled = best_ns_per_call(disabled);
    const double t_plain = best_ns_per_call(plain);
    const double t_former = best_ns_per_call(formatted_first);
    log::set_sink(std::move(previous));
    state.counters["ns_per_call"] = t_disabled - t_plain;
    state.counters["x_plain_loop"] = t_disabled / t_plain;
    state.counters["former_ns_per_call"] = t_former - t_plain;
}
BENCHMARK(BM_DisabledLogCall);

}  // namespace

BENCHMARK_MAIN();
