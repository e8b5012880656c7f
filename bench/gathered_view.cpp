// Sequential reads of a `Gathered` view of many chunks, against the same work on its plain copy measured
// in the same run ("x_plain" is the view's time divided by the plain column's). With a chunk cursor the
// ratio stays flat as chunks multiply; a per-row chunk search would grow with the chunk count.

#include <chrono>
#include <memory>
#include <numeric>
#include <vector>

#include <benchmark/benchmark.h>

#include "types/column_array.h"
#include "types/gathered_view.h"
#include "types/column_views.h"
#include "types/scalar_value.h"

namespace {

using korvel::types::ColumnArray;
using korvel::types::DataType;
using korvel::types::GatherChunk;
using korvel::types::Gathered;
using korvel::types::Int64Array;
using Clock = std::chrono::steady_clock;

constexpr std::size_t kRows = 1'000'000;

// Row i holds the value i and no row is NULL, so a view that lists the rows in order reads exactly
// like this column.
ColumnArray source() {
    Int64Array a;
    a.values.resize(kRows);
    std::iota(a.values.begin(), a.values.end(), 0);
    a.nulls = korvel::types::Bitmap::new_cleared(kRows);
    return ColumnArray(std::move(a));
}

// kRows rows in chunks of `chunk_rows` consecutive source rows.
ColumnArray view(std::shared_ptr<const ColumnArray> src, std::size_t chunk_rows) {
    auto chunks = std::make_shared<std::vector<GatherChunk>>();
    for (std::size_t start = 0; start < kRows; start += chunk_rows) {
        // Each chunk gets a full `chunk_rows` row numbers, so `chunk_rows` must divide kRows;
        // otherwise the last chunk would name rows past the end of the source. With 1000, the
        // chunk starting at 2000 lists rows 2000 to 2999.
        auto rows = std::make_shared<std::vector<std::uint32_t>>(chunk_rows);
        std::iota(rows->begin(), rows->end(), static_cast<std::uint32_t>(start));
        // The chunks all share the one source column; only the row lists are their own.
        chunks->push_back(GatherChunk{src, std::move(rows)});
    }
    Gathered g;
    g.chunks = std::move(chunks);
    // Must equal the summed lengths of the chunks' row lists, which holds while `chunk_rows`
    // divides kRows.
    g.row_count = kRows;
    g.data_type = DataType::Int64;
    return ColumnArray(std::move(g));
}

// Mean wall time of `reps` calls, in nanoseconds; `reps` must be above zero, as it is the divisor.
template <class F>
double mean_ns(F&& f, int reps) {
    double total = 0;
    for (int r = 0; r < reps; ++r) {
        const auto t0 = Clock::now();
        f();
        total += std::chrono::duration<double, std::nano>(Clock::now() - t0).count();
    }
    return total / reps;
}

void BM_FilterGathered(benchmark::State& state) {
    const auto src = std::make_shared<const ColumnArray>(source());
    const ColumnArray v = view(src, static_cast<std::size_t>(state.range(0)));
    std::vector<std::uint8_t> mask(kRows);
    // Keeps the odd rows, so exactly kRows / 2 = 500,000 are set, the count handed to `filter`
    // below.
    for (std::size_t i = 0; i < kRows; ++i) mask[i] = i % 2;
    // Taken once, before the measured loop, so the baseline adds nothing to the benchmark's own
    // time.
    const double plain_ns = mean_ns([&] { benchmark::DoNotOptimize(src->filter(mask, kRows / 2)); }, 5);
    double view_ns = 0;
    std::int64_t iters = 0;
    for (auto _ : state) {
        const auto t0 = Clock::now();
        benchmark::DoNotOptimize(v.filter(mask, kRows / 2));
        view_ns += std::chrono::duration<double, std::nano>(Clock::now() - t0).count();
        ++iters;
    }
    state.counters["x_plain"] = view_ns / static_cast<double>(iters) / plain_ns;
}
// 1,000, then 100,000, then 1,000,000 chunks over the same rows.
BENCHMARK(BM_FilterGathered)->Arg(1000)->Arg(10)->Arg(1)->Unit(benchmark::kMillisecond);

// The alternating mask changes at every row, so no two neighbouring rows are assigned together.
// The yardstick is a plain clone of the column.
void BM_AssignScalarWhereAlternating(benchmark::State& state) {
    const ColumnArray c = source();
    std::vector<std::uint8_t> mask(kRows);
    for (std::size_t i = 0; i < kRows; ++i) mask[i] = i % 2;
    const auto v = korvel::types::ScalarValue::int64(-1);
    const double copy_ns = mean_ns([&] { benchmark::DoNotOptimize(c.clone()); }, 5);
    double ns = 0;
    std::int64_t iters = 0;
    for (auto _ : state) {
        const auto t0 = Clock::now();
        // Found through its argument's namespace, korvel::types, as no using-declaration names it.
        benchmark::DoNotOptimize(assign_scalar_where(c, mask, v));
        ns += std::chrono::duration<double, std::nano>(Clock::now() - t0).count();
        ++iters;
    }
    state.counters["x_clone"] = ns / static_cast<double>(iters) / copy_ns;
}
BENCHMARK(BM_AssignScalarWhereAlternating)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
