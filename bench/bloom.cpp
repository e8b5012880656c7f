// Bloom filter inserts of one 16,384-row INT64 chunk: the filter's own insert against the streaming-hasher,
// divide-per-position insert it replaced (same bits, checked), and the writer's whole statistics pass of the
// chunk against the same pass without the filter. "x_streaming" is our insert's time over the old one's,
// "bloom_share" the part of the statistics pass the filter costs.

#include <chrono>
#include <random>
#include <vector>

#include <benchmark/benchmark.h>

#include "common/siphash.h"
#include "storage/segment/bloom.h"
#include "storage/segment/stats.h"
#include "types/column_array.h"

namespace {

namespace seg = korvel::storage::segment;
using Clock = std::chrono::steady_clock;

constexpr std::size_t kChunkRows = 16384;
constexpr std::uint8_t kInt64Tag = 4;

std::vector<std::int64_t> chunk_values(bool distinct) {
    std::mt19937_64 rng(42);
    std::vector<std::int64_t> v(kChunkRows);
    for (std::size_t i = 0; i < v.size(); ++i) {
        v[i] = distinct ? static_cast<std::int64_t>(rng()) : static_cast<std::int64_t>(rng() % 100);
    }
    return v;
}

// The insert as first written: a byte-wise streaming hasher run twice and a 64-bit division per position.
void streaming_insert(seg::BloomFilter& f, std::uint64_t payload) {
    auto hash = [&](std::uint64_t seed) {
        korvel::common::siphash::SipHasher13 h;
        h.write_u64(seed);
        h.write_u8(kInt64Tag);
        std::uint8_t b[8];
        for (unsigned i = 0; i < 8; ++i) b[i] = static_cast<std::uint8_t>(payload >> (8 * i));
        h.write(b, 8);
        return h.finish();
    };
    const std::uint64_t h1 = hash(0), h2 = hash(h1);
    for (std::uint64_t i = 0; i < f.num_hashes; ++i) {
        const std::uint64_t p = (h1 + i * h2) % f.num_bits;
        if (p / 8 < f.bits.size()) f.bits[p / 8] |= static_cast<std::uint8_t>(1u << (p % 8));
    }
}

template <class F>
double best_seconds(int passes, F&& f) {
    double best = 1e30;
    for (int p = 0; p < passes; ++p) {
        const auto t0 = Clock::now();
        f();
        best = std::min(best, std::chrono::duration<double>(Clock::now() - t0).count());
    }
    return best;
}

void BM_BloomInsertInt64Chunk(benchmark::State& state) {
    const std::vector<std::int64_t> v = chunk_values(true);
    seg::BloomFilter ours = seg::BloomFilter::with_default_size();
    seg::BloomFilter old = seg::BloomFilter::with_default_size();
    for (auto _ : state) {
        for (std::int64_t x : v) ours.insert_fixed(kInt64Tag, static_cast<std::uint64_t>(x), 8);
        benchmark::DoNotOptimize(ours.bits.data());
    }
    const double t_ours = best_seconds(50, [&] {
        for (std::int64_t x : v) ours.insert_fixed(kInt64Tag, static_cast<std::uint64_t>(x), 8);
        benchmark::DoNotOptimize(ours.bits.data());
    });
    const double t_old = best_seconds(20, [&] {
        for (std::int64_t x : v) streaming_insert(old, static_cast<std::uint64_t>(x));
        benchmark::DoNotOptimize(old.bits.data());
    });
    if (ours.bits != old.bits) state.SkipWithError("the two inserts set different bits");
    state.counters["ms_per_chunk"] = t_ours * 1e3;
    state.counters["streaming_ms_per_chunk"] = t_old * 1e3;
    state.counters["x_streaming"] = t_ours / t_old;
}
BENCHMARK(BM_BloomInsertInt64Chunk)->Unit(benchmark::kMillisecond);

// The writer's statistics of one chunk (bounds, sum, value set, filter); arg 1: 100 distinct values, so the
// value set stays alive, arg 0: every value distinct.
void BM_ChunkStatsInt64(benchmark::State& state) {
    korvel::types::Int64Array a;
    a.values = chunk_values(state.range(0) == 0);
    a.nulls = korvel::types::Bitmap::new_cleared(a.values.size());
    const korvel::types::ColumnArray col(std::move(a));
    for (auto _ : state) benchmark::DoNotOptimize(seg::writer::compute_column_chunk_stats(col, 0, kChunkRows, true));
    const double with = best_seconds(30, [&] {
        benchmark::DoNotOptimize(seg::writer::compute_column_chunk_stats(col, 0, kChunkRows, true));
    });
    const double without = best_seconds(30, [&] {
        benchmark::DoNotOptimize(seg::writer::compute_column_chunk_stats(col, 0, kChunkRows, false));
    });
    state.counters["ms_per_chunk"] = with * 1e3;
    state.counters["bloom_share"] = (with - without) / with;
}
BENCHMARK(BM_ChunkStatsInt64)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
