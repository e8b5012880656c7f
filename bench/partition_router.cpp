// The partition router on the insert path, against baselines measured in the same run:
// - "day_ts_x_compare_loop": DAY keys of 1,000,000 TIMESTAMP rows one second apart, taken as the
//   partitioned append takes them (a key, then the run of rows in its day), over a loop that compares each
//   value with the previous one (goal: at most 2); "day_ts_per_row_call_x_compare_loop" calls the router
//   once per row instead;
// - "yyyymmdd_x_to_chars": DAY keys of 1,000,000 INT64 YYYYMMDD values, each a new day, over
//   std::to_chars of the same values into a reused buffer (goal: at most 3).
// "allocs_per_row" counts heap requests per row while routing (goal: 0). KORVEL_BENCH_SCALE (default 1)
// divides the row counts for quick runs.

#include <algorithm>
#include <atomic>
#include <charconv>
#include <cstdlib>
#include <new>
#include <vector>

#include <benchmark/benchmark.h>

#include "bench_timing.h"
#include "base/civil_date.h"
#include "storage/partition/partition_function.h"
#include "types/column_array.h"

namespace {

using korvel::bench::scaled;

namespace pf = korvel::storage::partition_function;
using korvel::types::ColumnArray;

std::atomic<std::uint64_t> g_router_bench_allocs{0};

ColumnArray timestamp_column(std::size_t n) {
    korvel::types::TimestampArray a;
    a.values.resize(n);
    const std::int64_t start = 1'700'000'000'000'000;  // 2023-11-14, microseconds
    for (std::size_t i = 0; i < n; ++i) a.values[i] = start + static_cast<std::int64_t>(i) * 1'000'000;
    return ColumnArray(std::move(a));
}

ColumnArray yyyymmdd_column(std::size_t n) {
    korvel::types::Int64Array a;
    a.values.resize(n);
    const std::int64_t first = korvel::base::civil::days_from_civil(1900, 1, 1);
    for (std::size_t i = 0; i < n; ++i) {
        const auto d = korvel::base::civil::civil_from_days(first + static_cast<std::int64_t>(i));
        a.values[i] = d.year * 10000 + d.month * 100 + d.day;
    }
    return ColumnArray(std::move(a));
}

// The keys of every row, one call per row, their lengths summed so nothing is optimised away.
std::size_t route_all(const pf::PartitionFunction& f, const ColumnArray& column) {
    pf::PartitionRouter router(f, column);
    std::size_t total = 0;
    for (std::size_t r = 0; r < column.len(); ++r) total += router.key_for_row(r).size();
    return total;
}

// The same keys the way the partitioned append takes them: a key, then the run of rows that share it.
std::size_t route_runs(const pf::PartitionFunction& f, const ColumnArray& column) {
    pf::PartitionRouter router(f, column);
    std::size_t total = 0;
    const std::size_t n = column.len();
    for (std::size_t r = 0; r < n;) {
        const std::size_t size = router.key_for_row(r).size();
        const std::size_t end = std::max(router.same_key_until(r + 1, n), r + 1);
        total += size * (end - r);
        r = end;
    }
    return total;
}

void BM_DayOverTimestamps(benchmark::State& state) {
    const ColumnArray column = timestamp_column(scaled(1'000'000));
    const std::vector<std::int64_t>& values = column.as<korvel::types::TimestampArray>().values;
    const pf::PartitionFunction day{pf::PartitionFunction::Kind::Day, 0};
    auto ours = [&] { benchmark::DoNotOptimize(route_runs(day, column)); };
    auto per_row = [&] { benchmark::DoNotOptimize(route_all(day, column)); };
    auto baseline = [&] {
        std::size_t changes = 0;
        for (std::size_t r = 1; r < values.size(); ++r) {
            changes += values[r] != values[r - 1];
            benchmark::DoNotOptimize(changes);
        }
    };
    double ratio = 0;
    for (auto _ : state) {
        const auto [op, base] = korvel::bench::compare(5, 3, ours, baseline);
        ratio = op / base;
    }
    state.counters["day_ts_x_compare_loop"] = ratio;
    const auto [row_op, row_base] = korvel::bench::compare(5, 3, per_row, baseline);
    state.counters["day_ts_per_row_call_x_compare_loop"] = row_op / row_base;
}
BENCHMARK(BM_DayOverTimestamps)->Iterations(1)->Unit(benchmark::kMillisecond);

void BM_DayOverYyyymmdd(benchmark::State& state) {
    const ColumnArray column = yyyymmdd_column(scaled(1'000'000));
    const std::vector<std::int64_t>& values = column.as<korvel::types::Int64Array>().values;
    const pf::PartitionFunction day{pf::PartitionFunction::Kind::Day, 0};
    auto ours = [&] { benchmark::DoNotOptimize(route_all(day, column)); };
    auto baseline = [&] {
        char buf[24];
        std::size_t total = 0;
        for (const std::int64_t v : values) {
            const auto res = std::to_chars(buf, buf + sizeof buf, v);
            total += static_cast<std::size_t>(res.ptr - buf);
            benchmark::DoNotOptimize(buf);
        }
        benchmark::DoNotOptimize(total);
    };
    double ratio = 0;
    for (auto _ : state) {
        const auto [op, base] = korvel::bench::compare(5, 3, ours, baseline);
        ratio = op / base;
    }
    state.counters["yyyymmdd_x_to_chars"] = ratio;
    // The router's own buffers grow once; counted over a second routing of every row.
    g_router_bench_allocs = 0;
    benchmark::DoNotOptimize(route_all(day, column));
    state.counters["allocs_per_row"] =
        static_cast<double>(g_router_bench_allocs.load()) / static_cast<double>(column.len());
}
BENCHMARK(BM_DayOverYyyymmdd)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace

// Counts every heap request of the process (only read around one routing above).
void* operator new(std::size_t n) {
    g_router_bench_allocs.fetch_add(1, std::memory_order_relaxed);
    if (void* p = std::malloc(n == 0 ? 1 : n)) return p;
    throw std::bad_alloc();
}
// The replaced operator new above takes from malloc, so free is the matching release; GCC cannot see that.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
#pragma GCC diagnostic pop

BENCHMARK_MAIN();
