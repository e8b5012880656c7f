// Partition routing of an insert batch of 1,000,000 rows (id INT64, p INT64, partitioned by the value of
// p), against baselines measured in the same run (sides alternating, best of 9):
// - "one_key_x_key_loop": every row in one partition, routed (the batch goes on whole) over a bare loop of
//   `PartitionRouter::key_for_row` over the rows (goal: at most 1.2);
// - "interleaved_x_take": 100 keys in turn (row i in partition i mod 100), routed into 100 gathered
//   batches over `ColumnArray::take` of both columns by the same row lists computed beforehand (goal: at
//   most 3).
// KORVEL_BENCH_SCALE (default 1) divides the row count for quick runs. The heap keeps what it frees (no
// trimming, no separate mappings): otherwise each side's figure is mostly the page faults of memory the
// allocator gave back and takes again, which differ between the sides by the allocator's thresholds.


#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <functional>
#include <vector>

#include <benchmark/benchmark.h>

#include "bench_main.h"
#include "bench_timing.h"
#include "sql/execution/dml_insert/partition_route.h"
#include "storage/partition/partition_function.h"
#include "types/record_batch.h"

namespace {

namespace pf = korvel::storage::partition_function;
namespace schema = korvel::storage::catalog::schema;
using korvel::types::ColumnArray;
using korvel::types::RecordBatch;

RecordBatch route_bench_batch(std::size_t rows, std::int64_t keys) {
    korvel::types::Int64Array id, p;
    id.values.resize(rows);
    p.values.resize(rows);
    for (std::size_t i = 0; i < rows; ++i) {
        id.values[i] = static_cast<std::int64_t>(i);
        p.values[i] = static_cast<std::int64_t>(i) % keys;
    }
    std::vector<korvel::types::ColumnDef> defs{korvel::types::ColumnDef::make("id", korvel::types::DataType::Int64),
                                               korvel::types::ColumnDef::make("p", korvel::types::DataType::Int64)};
    return RecordBatch::try_new(korvel::types::Schema{defs}, {ColumnArray(std::move(id)), ColumnArray(std::move(p))});
}

schema::TableMeta route_bench_meta() {
    schema::TableMeta meta;
    meta.name = "t";
    meta.partition_key = "p";
    meta.partition_key_idx = 1;
    meta.partition_type = schema::PartitionType::Value;
    return meta;
}

double ns_of(const std::function<void()>& f) {
    const auto t0 = std::chrono::steady_clock::now();
    f();
    return std::chrono::duration<double, std::nano>(std::chrono::steady_clock::now() - t0).count();
}

// Routing takes its batch: each timed call gets a fresh copy made before the clock starts, and the parts
// it hands on are released after the clock stops (as the baselines' results are).
double route_ns(const schema::TableMeta& meta, const RecordBatch& batch) {
    RecordBatch copy = batch;
    std::vector<RecordBatch> parts;
    parts.reserve(128);
    const double ns = ns_of([&] {
        korvel::sql::execution::dml_insert::write::partition_route(
            meta, std::move(copy), [&](std::string_view, RecordBatch part) { parts.push_back(std::move(part)); });
    });
    benchmark::DoNotOptimize(parts);
    return ns;
}

// Best of 9 of each side, alternating: (ours, baseline) in nanoseconds.
std::pair<double, double> best_of(const std::function<double()>& ours, const std::function<double()>& baseline) {
    double a = 1e300, b = 1e300;
    for (int round = 0; round < 9; ++round) {
        b = std::min(b, baseline());
        a = std::min(a, ours());
    }
    return {a, b};
}

void BM_RouteOneKey(benchmark::State& state) {
    const RecordBatch batch = route_bench_batch(korvel::bench::scaled(1'000'000), 1);
    const schema::TableMeta meta = route_bench_meta();
    const pf::PartitionFunction value{pf::PartitionFunction::Kind::Value, 0};
    // Over a fresh copy too, so that both sides read memory as recently written.
    const auto key_loop = [&] {
        const RecordBatch copy = batch;
        return ns_of([&] {
            pf::PartitionRouter router(value, copy.columns()[1]);
            std::size_t total = 0;
            for (std::size_t r = 0; r < copy.num_rows(); ++r) total += router.key_for_row(r).size();
            benchmark::DoNotOptimize(total);
        });
    };
    std::pair<double, double> ns;
    for (auto _ : state) ns = best_of([&] { return route_ns(meta, batch); }, key_loop);
    state.counters["one_key_x_key_loop"] = ns.first / ns.second;
    state.counters["route_ms"] = ns.first / 1e6;
    state.counters["baseline_ms"] = ns.second / 1e6;
}
BENCHMARK(BM_RouteOneKey)->Iterations(1)->Unit(benchmark::kMillisecond);

void BM_RouteInterleavedKeys(benchmark::State& state) {
    constexpr std::int64_t kKeys = 100;
    const RecordBatch batch = route_bench_batch(korvel::bench::scaled(1'000'000), kKeys);
    const schema::TableMeta meta = route_bench_meta();
    std::vector<std::vector<std::uint32_t>> lists(kKeys);
    for (std::size_t i = 0; i < batch.num_rows(); ++i) lists[i % kKeys].push_back(static_cast<std::uint32_t>(i));
    const auto takes = [&] {
        std::vector<ColumnArray> parts;
        parts.reserve(2 * kKeys);
        const double ns = ns_of([&] {
            for (const std::vector<std::uint32_t>& rows : lists) {
                for (const ColumnArray& c : batch.columns()) parts.push_back(c.take(rows));
            }
        });
        benchmark::DoNotOptimize(parts);
        return ns;
    };
    std::pair<double, double> ns;
    for (auto _ : state) ns = best_of([&] { return route_ns(meta, batch); }, takes);
    state.counters["interleaved_x_take"] = ns.first / ns.second;
    state.counters["route_ms"] = ns.first / 1e6;
    state.counters["baseline_ms"] = ns.second / 1e6;
}
BENCHMARK(BM_RouteInterleavedKeys)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace

KORVEL_BENCHMARK_MAIN_KEEPING_MEMORY()
