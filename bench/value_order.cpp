// The fast loops that follow the value order, on FLOAT64 keys holding both zeros and NaNs of several
// payloads, against baselines measured in the same run:
// - "image_x_previous": value_order::order_image over 4,000,000 keys against the compaction sort's former
//   hand-written image (zeros folded by a compare), the loop the radix sort and the merge heads run;
// - "sort_x_std_sort_1core": the clustered sort of 1,500,000 such keys on one core over std::sort of
//   (key, row) pairs by value_order::float_total_order.
// KORVEL_BENCH_SCALE (default 1) divides the row counts for quick runs.

#include <algorithm>
#include <bit>
#include <cstdlib>
#include <numeric>
#include <random>
#include <vector>

#include <benchmark/benchmark.h>
#include <tbb/global_control.h>

#include "bench_timing.h"
#include "storage/compaction/clustered_sort.h"
#include "types/record_batch.h"
#include "types/value_order.h"

namespace {

using korvel::bench::scaled;

using korvel::types::ColumnArray;
using korvel::types::ColumnDef;
using korvel::types::DataType;
using korvel::types::RecordBatch;
namespace vo = korvel::types::value_order;

// Random doubles with one in 64 a zero of either sign and one in 128 a NaN of a random payload.
std::vector<double> awkward_doubles(std::size_t n) {
    std::mt19937_64 rng(3);
    std::vector<double> out(n);
    for (double& d : out) {
        const std::uint64_t r = rng();
        if (r % 64 == 0) {
            d = (r & 64) ? -0.0 : 0.0;
        } else if (r % 128 == 1) {
            d = std::bit_cast<double>(0x7FF0000000000001ull | (r & 0x800FFFFFFFFFFFFFull));
        } else {
            d = std::bit_cast<double>(r & 0xBFEFFFFFFFFFFFFFull);
        }
    }
    return out;
}

// The compaction sort's image before it moved to value_order.
std::uint64_t previous_image(double d) {
    if (d != d) return UINT64_MAX;
    const double z = d == 0.0 ? 0.0 : d;
    const auto bits = std::bit_cast<std::uint64_t>(z);
    return (bits >> 63) != 0 ? ~bits : bits | (std::uint64_t{1} << 63);
}

void BM_OrderImage(benchmark::State& state) {
    const std::vector<double> keys = awkward_doubles(scaled(4'000'000));
    std::vector<std::uint64_t> out(keys.size());
    auto ours = [&] {
        for (std::size_t i = 0; i < keys.size(); ++i) out[i] = vo::order_image(keys[i]);
        benchmark::DoNotOptimize(out.data());
    };
    auto previous = [&] {
        for (std::size_t i = 0; i < keys.size(); ++i) out[i] = previous_image(keys[i]);
        benchmark::DoNotOptimize(out.data());
    };
    double ratio = 0;
    for (auto _ : state) {
        auto [op, base] = korvel::bench::compare(5, 3, ours, previous);
        ratio = base / op;
    }
    state.counters["image_x_previous"] = ratio;
}
BENCHMARK(BM_OrderImage)->Unit(benchmark::kMillisecond)->Iterations(1);

void BM_FloatClusteredSort(benchmark::State& state) {
    const std::vector<double> keys = awkward_doubles(scaled(1'500'000));
    const std::size_t n = keys.size();
    korvel::types::Float64Array col;
    col.values = keys;
    col.nulls = korvel::types::Bitmap::new_cleared(n);
    std::vector<ColumnArray> cols;
    cols.emplace_back(std::move(col));
    const RecordBatch batch =
        RecordBatch::try_new(korvel::types::Schema{{ColumnDef::make("k", DataType::Float64)}}, std::move(cols));
    const std::vector<std::uint64_t> key{0};
    auto ours = [&] {
        std::vector<std::uint32_t> order(n);
        std::iota(order.begin(), order.end(), 0u);
        korvel::storage::compaction::clustered::sort_by_cluster_key(order, batch, key);
        benchmark::DoNotOptimize(order.data());
    };
    auto baseline = [&] {
        std::vector<std::pair<double, std::uint32_t>> pairs(n);
        for (std::uint32_t i = 0; i < n; ++i) pairs[i] = {keys[i], i};
        std::sort(pairs.begin(), pairs.end(), [](const auto& a, const auto& b) {
            const auto o = vo::float_total_order(a.first, b.first);
            return o < 0 || (o == 0 && a.second < b.second);
        });
        benchmark::DoNotOptimize(pairs.data());
    };
    double ratio = 0;
    for (auto _ : state) {
        tbb::global_control single(tbb::global_control::max_allowed_parallelism, 1);
        auto [op, base] = korvel::bench::compare(3, 1, ours, baseline);
        ratio = base / op;
    }
    state.counters["sort_x_std_sort_1core"] = ratio;
}
BENCHMARK(BM_FloatClusteredSort)->Unit(benchmark::kMillisecond)->Iterations(1);

}  // namespace

BENCHMARK_MAIN();
