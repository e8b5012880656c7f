// The column model's per-row paths against their plain equivalents, measured in the same run:
// - sorting 1M INT64 row indices through the per-key comparator (typed, and type-erased for multi-key
//   sorts) against std::sort with a typed lambda over the same values, and the row comparison called per
//   pair as sorts did before;
// - `take` and `append_key_bytes` over a 64-chunk gathered column against the same on a plain column;
// - filtering a VARCHAR column, in nanoseconds per row.
// Each reports `ratio` (median time / median baseline time).

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <memory>
#include <numeric>
#include <random>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "types/column_array.h"
#include "types/column_views.h"
#include "types/row_comparator.h"

namespace {

using korvel::types::Bitmap;
using korvel::types::ColumnArray;
using korvel::types::DataType;
using korvel::types::GatherChunk;
using korvel::types::Gathered;
using korvel::types::Int64Array;
using korvel::types::RowComparator;
using korvel::types::VarCharArray;

// Builds random columns of one fixed size and compares ways of sorting, gathering, keying and
// filtering their rows. Each case prepares its data from a fixed seed, wraps the competing paths
// in lambdas, runs the main one in the library's loop, and then times the lambdas separately with
// median_ns for its counters. The gathered cases get from gathered_of both a chunked view and the
// matching source row list, so the view and the plain column deliver the same rows in the same
// order.
constexpr std::size_t kRows = 1'000'000;
// 1,000,000 / 64 is exactly 15,625 rows per chunk.
constexpr std::size_t kChunks = 64;

template <class F>
double median_ns(F&& f, int reps = 11) {
    // At least one repetition is needed, since the middle element is read unconditionally at the
    // end.
    std::vector<double> times;
    for (int rep = 0; rep < reps; ++rep) {
        const auto start = std::chrono::steady_clock::now();
        f();
        const auto stop = std::chrono::steady_clock::now();
        times.push_back(std::chrono::duration<double, std::nano>(stop - start).count());
    }
    // Only the middle element has to be in its sorted place, so a full sort is unnecessary. With
    // 11 repetitions that is index 5, with 3 it is index 1; an even count would give the upper of
    // the two middle times.
    std::nth_element(times.begin(), times.begin() + times.size() / 2, times.end());
    return times[times.size() / 2];
}

ColumnArray int64_column(std::mt19937_64& rng) {
    Int64Array a;
    a.values.resize(kRows);
    for (auto& v : a.values) v = static_cast<std::int64_t>(rng());
    a.nulls = Bitmap::new_cleared(kRows);
    return ColumnArray(std::move(a));
}

ColumnArray varchar_column(std::mt19937_64& rng) {
    VarCharArray a;
    // Twelve bytes per row cover the longest value, "value-99999" with 11 bytes.
    a.data.reserve(kRows, kRows * 12);
    for (std::size_t i = 0; i < kRows; ++i) a.data.push_str("value-" + std::to_string(rng() % 100000));
    a.nulls = Bitmap::new_cleared(kRows);
    return ColumnArray(std::move(a));
}

// A view of every row of `source` in 64 chunks, each a run of the shuffled row list, so consecutive view
// rows come from scattered source rows; `plain_rows` gets the source row of every view row.
ColumnArray gathered_of(const ColumnArray& source, std::mt19937_64& rng, std::vector<std::uint32_t>& plain_rows) {
    // All chunks point to this one shared column, which keeps the source rows alive for as long as
    // the view exists.
    auto shared = std::make_shared<const ColumnArray>(source);
    plain_rows.resize(kRows);
    std::iota(plain_rows.begin(), plain_rows.end(), 0u);
    std::shuffle(plain_rows.begin(), plain_rows.end(), rng);
    auto chunks = std::make_shared<std::vector<GatherChunk>>();
    const std::size_t per = kRows / kChunks;
    for (std::size_t k = 0; k < kChunks; ++k) {
        // The last chunk runs to kRows and so takes any remainder if the constants stop dividing
        // evenly. Chunk 1 covers view rows 15,625 up to but not including 31,250.
        const std::size_t end = k + 1 == kChunks ? kRows : (k + 1) * per;
        // Each chunk gets its own copy of its row numbers, so the view does not depend on the
        // caller's plain_rows vector.
        chunks->push_back({shared, std::make_shared<const std::vector<std::uint32_t>>(
                                       plain_rows.begin() + k * per, plain_rows.begin() + end)});
    }
    Gathered g;
    g.chunks = std::move(chunks);
    // This total has to match the summed lengths of the chunks, which the end rule above
    // guarantees.
    g.row_count = kRows;
    g.data_type = source.data_type();
    return ColumnArray(std::move(g));
}

void BM_SortInt64RowsThroughComparator(benchmark::State& state) {
    std::mt19937_64 rng(7);
    const ColumnArray c = int64_column(rng);
    // A reference into the column's own storage, so the typed lambda reads the same values as the
    // other three paths.
    const auto& v = c.as<Int64Array>().values;
    std::vector<std::uint32_t> base(kRows);
    std::iota(base.begin(), base.end(), 0u);
    std::shuffle(base.begin(), base.end(), rng);
    std::vector<std::uint32_t> idx;
    auto typed = [&] {
        // Every path starts by restoring the same shuffled order; without this, later repetitions
        // would sort rows that are already in order. The copy is part of the time on all sides.
        idx = base;
        std::sort(idx.begin(), idx.end(), [&](std::uint32_t a, std::uint32_t b) { return v[a] < v[b]; });
        benchmark::DoNotOptimize(idx.data());
    };
    auto comparator = [&] {
        idx = base;
        // The inner lambda is generic, so std::sort is instantiated for the concrete order type it
        // receives and the type is chosen once per sort, not per comparison.
        korvel::types::visit_row_order(c, [&](const auto& order) {
            std::sort(idx.begin(), idx.end(), [&](std::uint32_t a, std::uint32_t b) { return order.less(a, b); });
        });
        benchmark::DoNotOptimize(idx.data());
    };
    auto type_erased = [&] {
        idx = base;
        // Built once per sort and reused for all its comparisons, unlike the per-pair path, which
        // goes through the column itself each time.
        const RowComparator order(c);
        std::sort(idx.begin(), idx.end(), [&](std::uint32_t a, std::uint32_t b) { return order.less(a, b); });
        benchmark::DoNotOptimize(idx.data());
    };
    auto per_pair = [&] {
        idx = base;
        std::sort(idx.begin(), idx.end(),
                  [&](std::uint32_t a, std::uint32_t b) { return c.compare_rows(a, b) < 0; });
        benchmark::DoNotOptimize(idx.data());
    };
    // This loop feeds the library's own time column; the counters come from the separate median_ns
    // runs below.
    for (auto _ : state) comparator();
    const double t_typed = median_ns(typed, 5);
    const double t_cmp = median_ns(comparator, 5);
    state.counters["ratio"] = t_cmp / t_typed;
    state.counters["type_erased_ratio"] = median_ns(type_erased, 5) / t_typed;
    state.counters["per_pair_ratio"] = median_ns(per_pair, 3) / t_typed;
}

void BM_TakeGatheredVarChar(benchmark::State& state) {
    std::mt19937_64 rng(11);
    const ColumnArray plain = varchar_column(rng);
    std::vector<std::uint32_t> source_rows;
    const ColumnArray view = gathered_of(plain, rng, source_rows);
    // The same rows: every view row, and every source row in the view's order.
    std::vector<std::uint32_t> all(kRows);
    std::iota(all.begin(), all.end(), 0u);
    auto gathered = [&] { benchmark::DoNotOptimize(view.take(all)); };
    // Entry i of source_rows is the source row behind view row i, so both takes produce equal
    // columns from equally scattered reads.
    auto flat = [&] { benchmark::DoNotOptimize(plain.take(source_rows)); };
    for (auto _ : state) gathered();
    state.counters["ratio"] = median_ns(gathered) / median_ns(flat);
}

void BM_KeyBytesGathered(benchmark::State& state) {
    std::mt19937_64 rng(13);
    const ColumnArray plain = int64_column(rng);
    std::vector<std::uint32_t> source_rows;
    const ColumnArray view = gathered_of(plain, rng, source_rows);
    std::vector<std::uint8_t> key;
    key.reserve(64);
    auto gathered = [&] {
        std::size_t total = 0;
        for (std::size_t i = 0; i < kRows; ++i) {
            key.clear();
            view.append_key_bytes(i, key);
            total += key.size();
        }
        benchmark::DoNotOptimize(total);
    };
    auto flat = [&] {
        std::size_t total = 0;
        for (std::size_t i = 0; i < kRows; ++i) {
            // The key is emptied for each row but keeps its capacity, so the loop measures
            // appending and not allocation.
            key.clear();
            plain.append_key_bytes(source_rows[i], key);
            total += key.size();
        }
        benchmark::DoNotOptimize(total);
    };
    for (auto _ : state) gathered();
    state.counters["ratio"] = median_ns(gathered) / median_ns(flat);
}

void BM_FilterVarChar(benchmark::State& state) {
    std::mt19937_64 rng(17);
    const ColumnArray c = varchar_column(rng);
    std::vector<std::uint8_t> mask(kRows);
    std::size_t kept = 0;
    for (auto& m : mask) {
        m = static_cast<std::uint8_t>(rng() % 2);
        // kept must equal the number of ones in the mask because both go to filter together, so
        // the mask may hold only 0 and 1.
        kept += m;
    }
    auto run = [&] { benchmark::DoNotOptimize(c.filter(mask, kept)); };
    for (auto _ : state) run();
    // Divides by all input rows, not just the kept ones: 5 ms over 1,000,000 rows is 5 ns per row.
    state.counters["ns_per_row"] = median_ns(run) / static_cast<double>(kRows);
}

BENCHMARK(BM_SortInt64RowsThroughComparator)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_TakeGatheredVarChar)->Unit(benchmark::kMillisecond)->Iterations(5);
BENCHMARK(BM_KeyBytesGathered)->Unit(benchmark::kMillisecond)->Iterations(5);
BENCHMARK(BM_FilterVarChar)->Unit(benchmark::kMillisecond)->Iterations(5);

}  // namespace

BENCHMARK_MAIN();
