// Partition routing of an insert batch of 1,000,000 rows (id INT64, p INT64, partitioned by the value of
// p), against baselines measured in the same run (sides alternating, best of 5):
// - "one_key_x_key_loop": every row in one partition, routed (the batch goes on whole) over a bare loop of
//   `PartitionRouter::key_for_row` over the rows (goal: at most 1.2);
// - "interleaved_x_take": 100 keys in turn (row i in partition i mod 100), routed into 100 gathered
//   batches over `ColumnArray::take` of both columns by the same row lists computed beforehand (goal: at
//   most 3).
// KORVEL_BENCH_SCALE (default 1) divides the row count for quick runs.

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <functional>
#include <vector>

#include <benchmark/benchmark.h>

#include "sql/execution/dml_insert/partition_route.h"
#include "storage/partition/partition_function.h"
#include "types/record_batch.h"

namespace {

namespace pf = korvel::storage::partition_function;
namespace schema = korvel::storage::catalog::schema;
using korvel::types::ColumnArray;
using korvel::types::RecordBatch;

std::size_t route_bench_rows() {
    const char* s = std::getenv("KORVEL_BENCH_SCALE");
    const std::size_t d = s ? static_cast<std::size_t>(std::max(1, std::atoi(s))) : 1;
    return 1'000'000 / d;
}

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

// Routing takes its batch: each timed call gets a fresh copy made before the clock starts.
double route_ns(const schema::TableMeta& meta, const RecordBatch& batch) {
    RecordBatch copy = batch;
    std::size_t parts = 0;
    const double ns = ns_of([&] {
        korvel::sql::execution::dml_insert::write::partition_route(meta, std::move(copy),
                                                                   [&](std::string_view, RecordBatch part) {
                                                                       parts += part.num_rows();
                                                                       benchmark::DoNotOptimize(part);
                                                                   });
    });
    benchmark::DoNotOptimize(parts);
    return ns;
}

// Best of 5 of each side, alternating.
double ratio_of(const std::function<double()>& ours, const std::function<double()>& baseline) {
    double a = 1e300, b = 1e300;
    for (int round = 0; round < 5; ++round) {
        b = std::min(b, baseline());
        a = std::min(a, ours());
    }
    return a / b;
}

void BM_RouteOneKey(benchmark::State& state) {
    const RecordBatch batch = route_bench_batch(route_bench_rows(), 1);
    const schema::TableMeta meta = route_bench_meta();
    const pf::PartitionFunction value{pf::PartitionFunction::Kind::Value, 0};
    const auto key_loop = [&] {
        return ns_of([&] {
            pf::PartitionRouter router(value, batch.columns()[1]);
            std::size_t total = 0;
            for (std::size_t r = 0; r < batch.num_rows(); ++r) total += router.key_for_row(r).size();
            benchmark::DoNotOptimize(total);
        });
    };
    double ratio = 0;
    for (auto _ : state) ratio = ratio_of([&] { return route_ns(meta, batch); }, key_loop);
    state.counters["one_key_x_key_loop"] = ratio;
}
BENCHMARK(BM_RouteOneKey)->Iterations(1)->Unit(benchmark::kMillisecond);

void BM_RouteInterleavedKeys(benchmark::State& state) {
    constexpr std::int64_t kKeys = 100;
    const RecordBatch batch = route_bench_batch(route_bench_rows(), kKeys);
    const schema::TableMeta meta = route_bench_meta();
    std::vector<std::vector<std::uint32_t>> lists(kKeys);
    for (std::size_t i = 0; i < batch.num_rows(); ++i) lists[i % kKeys].push_back(static_cast<std::uint32_t>(i));
    const auto takes = [&] {
        return ns_of([&] {
            for (const std::vector<std::uint32_t>& rows : lists) {
                for (const ColumnArray& c : batch.columns()) {
                    ColumnArray part = c.take(rows);
                    benchmark::DoNotOptimize(part);
                }
            }
        });
    };
    double ratio = 0;
    for (auto _ : state) ratio = ratio_of([&] { return route_ns(meta, batch); }, takes);
    state.counters["interleaved_x_take"] = ratio;
}
BENCHMARK(BM_RouteInterleavedKeys)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
