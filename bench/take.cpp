// Taking and gathering 1,000,000 rows of a 1,000,000-row INT64 column, against a memcpy of the same bytes
// measured in the same run ("x_memcpy" is the operation's time divided by the memcpy's).

#include <algorithm>
#include <chrono>
#include <cstring>
#include <memory>
#include <numeric>
#include <random>
#include <utility>
#include <vector>

#include <benchmark/benchmark.h>

#include "types/column_array.h"

namespace {

using korvel::types::ColumnArray;
using korvel::types::DataType;
using korvel::types::Int64Array;

constexpr std::size_t kRows = 1'000'000;
using Clock = std::chrono::steady_clock;

enum class Order { Contiguous, Sorted, Random };

ColumnArray source(bool with_nulls) {
    Int64Array a;
    a.values.resize(kRows);
    std::iota(a.values.begin(), a.values.end(), 0);
    a.nulls = korvel::types::Bitmap::new_cleared(kRows);
    if (with_nulls) {
        for (std::size_t r = 0; r < kRows; r += 10) a.nulls.set(r);
    }
    return ColumnArray(std::move(a));
}

// Sorted is the random list put in order (duplicates and short ascending runs, like a join's selection).
std::vector<std::uint32_t> indices(Order order) {
    std::vector<std::uint32_t> idx(kRows);
    if (order == Order::Contiguous) {
        std::iota(idx.begin(), idx.end(), 0u);
        return idx;
    }
    std::mt19937 rng(42);
    for (auto& i : idx) i = static_cast<std::uint32_t>(rng() % kRows);
    if (order == Order::Sorted) std::sort(idx.begin(), idx.end());
    return idx;
}

// Mean nanoseconds of a memcpy of the bytes one gather writes: into a fresh allocation (what `take` pays,
// page faults included) or into a buffer already written (what a reused destination pays).
double memcpy_ns(bool fresh) {
    std::vector<std::int64_t> from(kRows, 1), warm(kRows);
    constexpr int kReps = 30;
    double total = 0;
    for (int r = 0; r <= kReps; ++r) {
        std::unique_ptr<std::int64_t[]> fresh_buf;
        std::int64_t* to = warm.data();
        if (fresh) {
            fresh_buf.reset(new std::int64_t[kRows]);
            to = fresh_buf.get();
        }
        const auto t0 = Clock::now();
        std::memcpy(to, from.data(), kRows * sizeof(std::int64_t));
        benchmark::DoNotOptimize(to);
        benchmark::ClobberMemory();
        if (r > 0) total += std::chrono::duration<double, std::nano>(Clock::now() - t0).count();
    }
    return total / kReps;
}

void report(benchmark::State& state, double op_ns_total, double baseline_ns) {
    const double per_iter = op_ns_total / static_cast<double>(state.iterations());
    state.counters["memcpy_us"] = baseline_ns / 1000.0;
    state.counters["op_us"] = per_iter / 1000.0;
    state.counters["x_memcpy"] = per_iter / baseline_ns;
    state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * kRows));
}

// A fresh result column per call, against a memcpy into fresh memory.
void BM_Take(benchmark::State& state) {
    const auto order = static_cast<Order>(state.range(0));
    const ColumnArray src = source(state.range(1) != 0);
    const std::vector<std::uint32_t> idx = indices(order);
    const double baseline = memcpy_ns(true);
    double total = 0;
    for (auto _ : state) {
        const auto t0 = Clock::now();
        ColumnArray out = src.take(idx);
        benchmark::DoNotOptimize(out);
        total += std::chrono::duration<double, std::nano>(Clock::now() - t0).count();
    }
    report(state, total, baseline);
}

// Into a reused destination whose room was written before, against a memcpy into a written buffer.
void BM_GatherInto(benchmark::State& state) {
    const auto order = static_cast<Order>(state.range(0));
    const ColumnArray src = source(state.range(1) != 0);
    const std::vector<std::uint32_t> idx = indices(order);
    const double baseline = memcpy_ns(false);
    ColumnArray dest = ColumnArray::with_capacity(DataType::Int64, kRows);
    src.gather_into(dest, idx);
    double total = 0;
    for (auto _ : state) {
        state.PauseTiming();
        auto& d = dest.as<Int64Array>();
        d.values.clear();
        d.nulls = korvel::types::Bitmap::with_capacity(kRows);
        state.ResumeTiming();
        const auto t0 = Clock::now();
        src.gather_into(dest, idx);
        total += std::chrono::duration<double, std::nano>(Clock::now() - t0).count();
        benchmark::DoNotOptimize(dest);
    }
    report(state, total, baseline);
}

// Index order (0 contiguous, 1 sorted, 2 random) and whether every 10th source row is NULL.
void take_args(benchmark::internal::Benchmark* b) {
    b->ArgNames({"order", "nulls"});
    for (auto [order, nulls] : {std::pair{0, 0}, {1, 0}, {2, 0}, {1, 1}, {2, 1}}) b->Args({order, nulls});
    b->Unit(benchmark::kMicrosecond);
}

BENCHMARK(BM_Take)->Apply(take_args);
BENCHMARK(BM_GatherInto)->Apply(take_args);

}  // namespace

BENCHMARK_MAIN();
