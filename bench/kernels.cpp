// Column kernels against a plain loop over the raw values, measured in the same run.
// Each kernel benchmark reports `vs_plain_loop` (median kernel time / median plain-loop time over the
// same rows, both taken inside the benchmark) and its rows per second.

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <memory>
#include <numeric>
#include <random>
#include <vector>

#include <benchmark/benchmark.h>

#include "types/column_array.h"
#include "types/array/analytics/aggregate.h"
#include "types/array/analytics/constant_compare.h"
#include "types/column_views.h"
#include "types/scalar_value.h"

namespace {

using korvel::types::Bitmap;
using korvel::types::ColumnArray;
using korvel::types::DataType;
using korvel::types::GatherChunk;
using korvel::types::Gathered;
using korvel::types::Int64Array;
using korvel::types::ScalarValue;
namespace analytics = korvel::types::analytics;

// One column of random integers is built once and offered in three layouts: plain, gathered in row
// order and gathered in shuffled order. Each kernel benchmark passes one layout to run_lt or
// run_sum, which makes an untimed call, runs the library's own loop, then takes separate medians
// of the kernel and the plain loop for report to turn into counters. The baseline reads the raw
// array in its stored order whatever the layout, so the gathered figures include the cost of going
// through row lists.
constexpr std::size_t kRows = 1'000'000;
constexpr std::size_t kChunkRows = 4096;  // a memtable selection's chunk size
// Values run from 0 to 1,999,999, so about half of the rows pass the comparison.
constexpr std::int64_t kConstant = 1'000'000;

struct Fixture {
    std::shared_ptr<const ColumnArray> plain;
    ColumnArray sequential;  // gathered view: chunks of consecutive rows
    ColumnArray shuffled;    // gathered view: the same rows in random order
    // Points into the array owned by plain and stays valid as long as that array lives.
    const std::vector<std::int64_t>* raw = nullptr;
};

// Cuts the row list into chunks that share one source column, each with its own copy of its part
// of the list. A million rows make 244 chunks of 4096 and a last one of 576.
ColumnArray gathered_of(std::shared_ptr<const ColumnArray> source, const std::vector<std::uint32_t>& rows) {
    auto chunks = std::make_shared<std::vector<GatherChunk>>();
    for (std::size_t i = 0; i < rows.size(); i += kChunkRows) {
        const std::size_t end = std::min(rows.size(), i + kChunkRows);
        chunks->push_back({source, std::make_shared<const std::vector<std::uint32_t>>(rows.begin() + i,
                                                                                      rows.begin() + end)});
    }
    Gathered g;
    g.chunks = std::move(chunks);
    // The total must equal the sum of the chunk lengths, as the view is put together by hand here.
    g.row_count = rows.size();
    g.data_type = DataType::Int64;
    return ColumnArray(std::move(g));
}

const Fixture& fixture() {
    static const Fixture f = [] {
        // A fixed seed gives the same values in each run, so figures from different runs rest on
        // the same data.
        std::mt19937_64 rng(42);
        Int64Array arr;
        arr.values.resize(kRows);
        for (auto& v : arr.values) v = static_cast<std::int64_t>(rng() % 2'000'000);
        arr.nulls = Bitmap::new_cleared(kRows);
        Fixture out;
        out.plain = std::make_shared<const ColumnArray>(std::move(arr));
        // Taken only after arr has been moved into the shared column. Returning out moves the
        // pointer to that column, not the column itself, so this address holds.
        out.raw = &out.plain->as<Int64Array>().values;
        std::vector<std::uint32_t> rows(kRows);
        std::iota(rows.begin(), rows.end(), 0u);
        out.sequential = gathered_of(out.plain, rows);
        std::shuffle(rows.begin(), rows.end(), rng);
        out.shuffled = gathered_of(out.plain, rows);
        return out;
    }();
    return f;
}

template <class F>
double median_ns(F&& f) {
    std::vector<double> times;
    for (int rep = 0; rep < 31; ++rep) {
        const auto start = std::chrono::steady_clock::now();
        f();
        const auto stop = std::chrono::steady_clock::now();
        times.push_back(std::chrono::duration<double, std::nano>(stop - start).count());
    }
    // Only the middle element has to be in its sorted place. With 31 times that is index 15, with
    // 15 times on either side, so a few slow rounds do not shift the result.
    std::nth_element(times.begin(), times.begin() + times.size() / 2, times.end());
    return times[times.size() / 2];
}

// The baselines: what a hand-written loop over the raw array does, result allocated the same way.
void plain_lt_loop(const std::vector<std::int64_t>& v) {
    // Allocated inside the timed call, one byte per row, because the kernel also produces a fresh
    // mask on each call.
    std::vector<std::uint8_t> out(v.size());
    for (std::size_t i = 0; i < v.size(); ++i) out[i] = v[i] < kConstant;
    benchmark::DoNotOptimize(out.data());
    // Together with the line above, this makes the compiler treat the written bytes as read, so it
    // cannot drop the loop.
    benchmark::ClobberMemory();
}
void plain_sum_loop(const std::vector<std::int64_t>& v) {
    std::int64_t s = 0;
    for (std::size_t i = 0; i < v.size(); ++i) s += v[i];
    benchmark::DoNotOptimize(s);
}

void report(benchmark::State& state, double kernel_ns, double baseline_ns) {
    // Below 1 the kernel beats the loop. A kernel at 400,000 ns against a loop at 200,000 ns gives
    // 2, with 2.5 and 5 billion rows per second.
    state.counters["vs_plain_loop"] = kernel_ns / baseline_ns;
    state.counters["rows_per_s"] = static_cast<double>(kRows) / (kernel_ns * 1e-9);
    state.counters["plain_loop_rows_per_s"] = static_cast<double>(kRows) / (baseline_ns * 1e-9);
    // Counts the rows of the library's own loop, not those of the median rounds, so it must be
    // called after that loop has ended.
    state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * kRows));
}

void run_lt(benchmark::State& state, const ColumnArray& column) {
    const Fixture& f = fixture();
    const ScalarValue c = ScalarValue::int64(kConstant);
    auto kernel = [&] {
        auto mask = analytics::lt_scalar(column, c);
        benchmark::DoNotOptimize(mask.data());
        benchmark::ClobberMemory();
    };
    kernel();  // builds nothing for these columns, but warms the pages
    for (auto _ : state) kernel();
    // Measured in the same benchmark as the kernel, so both sides of the ratio see the same
    // machine state as nearly as possible.
    const double base = median_ns([&] { plain_lt_loop(*f.raw); });
    report(state, median_ns(kernel), base);
}

void run_sum(benchmark::State& state, const ColumnArray& column) {
    const Fixture& f = fixture();
    auto kernel = [&] {
        // The sum cannot overflow: a million values below 2,000,000 stay under 2 * 10^12.
        auto s = analytics::sum_int(column);
        benchmark::DoNotOptimize(s);
    };
    kernel();
    for (auto _ : state) kernel();
    const double base = median_ns([&] { plain_sum_loop(*f.raw); });
    report(state, median_ns(kernel), base);
}

// The baseline under the library's own timing, to set beside the kernels' items per second; it
// reports no ratio.
void BM_PlainLoopLt(benchmark::State& state) {
    for (auto _ : state) plain_lt_loop(*fixture().raw);
    state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * kRows));
}
void BM_PlainLoopSum(benchmark::State& state) {
    for (auto _ : state) plain_sum_loop(*fixture().raw);
    state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * kRows));
}
void BM_LtScalarInt64(benchmark::State& state) {
    run_lt(state, *fixture().plain);
}
void BM_LtScalarInt64Gathered(benchmark::State& state) {
    run_lt(state, fixture().sequential);
}
void BM_LtScalarInt64GatheredShuffled(benchmark::State& state) {
    run_lt(state, fixture().shuffled);
}
void BM_SumIntInt64(benchmark::State& state) {
    run_sum(state, *fixture().plain);
}
void BM_SumIntInt64Gathered(benchmark::State& state) {
    run_sum(state, fixture().sequential);
}
void BM_SumIntInt64GatheredShuffled(benchmark::State& state) {
    run_sum(state, fixture().shuffled);
}

// No iteration count is fixed here, so the library picks one; the ratios do not depend on it, as
// median_ns runs its own 31 rounds.
BENCHMARK(BM_PlainLoopLt)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_LtScalarInt64)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_LtScalarInt64Gathered)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_LtScalarInt64GatheredShuffled)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_PlainLoopSum)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_SumIntInt64)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_SumIntInt64Gathered)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_SumIntInt64GatheredShuffled)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
