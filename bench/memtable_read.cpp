// The REPLACE key index over a 1,000,000-row memtable (INT64 key, one row per key).
// "x_cold_build": a lookup after 10 appended rows against the first lookup, which indexes every row
// (goal: at least 1000). "x_rebuild": the in-place remap after a REPLACE deleted 1% of the rows against
// building the index anew over the remaining rows (goal: at least 5).
// "x_unordered_map": a hot store's `StringPool::intern` of repeated VARCHAR values (1,000 distinct) against
// a `std::unordered_map<std::string, uint32_t>` doing the same job (goal: at least 1.5).

#include <chrono>
#include <string>
#include <tuple>
#include <unordered_map>
#include <vector>

#include <benchmark/benchmark.h>

#include "bench_timing.h"

#include "storage/hot_store/string_pool.h"
#include "storage/memtable/key_index.h"
#include "storage/memtable/memtable.h"
#include "storage/memtable/store.h"
#include "storage/segment/context.h"

namespace {

namespace mt = korvel::storage::memtable;
namespace seg = korvel::storage::segment;
namespace types = korvel::types;
using Clock = std::chrono::steady_clock;

// The memtable benchmarks append keys 0 to 999,999 in order as one batch, so a row's position
// equals its key until rows are deleted, and the list of deleted rows relies on this. Each
// iteration fills a memtable untimed, then times lookups or the remap with its own clock and
// reports them through counters. The string pool benchmark uses none of this and compares two
// passes over one vector of strings.
constexpr std::int64_t kRows = 1'000'000;

std::vector<types::ColumnDef> read_bench_columns() { return {types::ColumnDef::make("id", types::DataType::Int64)}; }

// Holds the keys from first to first + n - 1 without the multiples of skip_every, so it can have
// fewer than n rows: (0, 1,000,000, 100) drops 0, 100, ... 999,900 and leaves 990,000. A
// skip_every of 0 keeps every key and is tested first, because k % 0 is undefined.
types::RecordBatch read_bench_batch(std::int64_t first, std::int64_t n, std::int64_t skip_every = 0) {
    types::Int64Array ids;
    for (std::int64_t k = first; k < first + n; ++k) {
        if (skip_every != 0 && k % skip_every == 0) continue;
        ids.values.push_back(k);
    }
    // Sized by the keys kept, not by n, so that the bitmap matches the column when keys were
    // skipped.
    ids.nulls = types::Bitmap::new_cleared(ids.values.size());
    std::vector<types::ColumnArray> cols;
    cols.emplace_back(std::move(ids));
    return types::RecordBatch::try_new(types::Schema{read_bench_columns()}, std::move(cols));
}

seg::StorageContextPtr read_bench_context() {
    seg::StorageContext::Parts parts = seg::StorageContext::standalone_parts();
    return seg::StorageContext::create(std::move(parts));
}

std::vector<mt::KeyProbe> probe_of(std::int64_t key) {
    mt::KeyProbe p;
    p.key_columns = {0};
    p.key_values.insert(mt::KeyTuple{types::ScalarValue::int64(key)});
    return {std::move(p)};
}

double secs(Clock::time_point a, Clock::time_point b) { return std::chrono::duration<double>(b - a).count(); }

void BM_FindKeyRowsAfterTenAppends(benchmark::State& state) {
    const seg::StorageContextPtr ctx = read_bench_context();
    double cold = 0;
    double warm = 0;
    std::int64_t lookups = 0;
    for (auto _ : state) {
        // A new store per iteration, so that the first lookup has no index to reuse and pays for
        // building it.
        auto store = mt::MemtableStore::create(1u << 30, 30, (1u << 30) - 1, 3600);
        auto m = store->get_or_create("db", "t", "", read_bench_columns(), 0);
        m->append(*ctx, read_bench_batch(0, kRows));
        {
            // Taken before the clock starts, so that only the lookup and the making of its probe
            // are timed.
            auto batch = m->shared_data(*ctx);
            const auto t0 = Clock::now();
            benchmark::DoNotOptimize(store->find_key_rows(*m, probe_of(7), *batch));
            const double took = secs(t0, Clock::now());
            cold += took;
            state.SetIterationTime(took);
        }
        std::int64_t next = kRows;
        for (int round = 0; round < 20; ++round) {
            for (int k = 0; k < 10; ++k) m->append(*ctx, read_bench_batch(next++, 1));
            auto batch = m->shared_data(*ctx);
            const auto t0 = Clock::now();
            // Probes a row appended in this round: after the first round next is 1,000,010 and the
            // key is 1,000,007, which an index of only the first 1,000,000 rows would miss.
            benchmark::DoNotOptimize(store->find_key_rows(*m, probe_of(next - 3), *batch));
            warm += secs(t0, Clock::now());
            ++lookups;
        }
    }
    state.counters["cold_build_ms"] = cold / state.iterations() * 1e3;
    // The mean of 3 cold lookups over the mean of 60 warm ones (20 rounds in each of 3
    // iterations).
    state.counters["x_cold_build"] = (cold / state.iterations()) / (warm / lookups);
}
BENCHMARK(BM_FindKeyRowsAfterTenAppends)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(3);

void BM_RemapKeyIndexAfterDeletingOnePercent(benchmark::State& state) {
    const seg::StorageContextPtr ctx = read_bench_context();
    double remap = 0;
    double rebuild = 0;
    std::vector<std::uint32_t> deleted;
    // Positions 0, 100, ... 999,900, in ascending order: 10,000 rows.
    for (std::uint32_t r = 0; r < kRows; r += 100) deleted.push_back(r);
    for (auto _ : state) {
        auto store = mt::MemtableStore::create(1u << 30, 30, (1u << 30) - 1, 3600);
        auto m = store->get_or_create("db", "t", "", read_bench_columns(), 0);
        m->append(*ctx, read_bench_batch(0, kRows));
        // Builds the index untimed, so that the remap below has one to work on.
        benchmark::DoNotOptimize(store->find_key_rows(*m, probe_of(7), *m->shared_data(*ctx)));
        // Leaves out the keys whose positions are in deleted; the step of 100 must stay the same
        // in both places.
        auto kept = std::make_shared<types::RecordBatch>(read_bench_batch(0, kRows, 100));
        m->replace_pending_batch(*ctx, kept);
        const auto t0 = Clock::now();
        // The count passed is the one before the deletion, since deleted holds positions in the
        // old batch and not in the 990,000 rows of kept.
        store->remap_key_index(*m, deleted, kRows);
        const auto t1 = Clock::now();
        remap += secs(t0, t1);

        auto fresh = mt::MemtableStore::create(1u << 30, 30, (1u << 30) - 1, 3600);
        const auto t2 = Clock::now();
        // This store has not indexed the memtable yet, so the lookup builds the index over kept.
        // Key 7 is no multiple of 100 and is still there.
        benchmark::DoNotOptimize(fresh->find_key_rows(*m, probe_of(7), *kept));
        rebuild += secs(t2, Clock::now());
        state.SetIterationTime(secs(t0, t1));
    }
    state.counters["remap_ms"] = remap / state.iterations() * 1e3;
    state.counters["x_rebuild"] = rebuild / remap;
}
BENCHMARK(BM_RemapKeyIndexAfterDeletingOnePercent)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(3);

void BM_StringPoolInternRepeatedValues(benchmark::State& state) {
    constexpr std::size_t kValues = 4'000'000;
    std::vector<std::string> values;
    // 7919 and 1000 share no factor, so each run of 1000 values holds every string once, in
    // scattered order: sym-0, sym-919, sym-838 and so on.
    for (std::size_t k = 0; k < kValues; ++k) values.push_back("sym-" + std::to_string((k * 7919) % 1000));
    std::uint64_t sum = 0;
    auto pool_pass = [&] {
        korvel::storage::hot_store::StringPool pool;
        for (const std::string& v : values) sum += pool.intern(v);
    };
    auto map_pass = [&] {
        std::unordered_map<std::string, std::uint32_t> map;
        for (const std::string& v : values) {
            // The size is read before the insertion, so a new string gets the next id from 0 up;
            // for a known string the argument is ignored and the stored id is added.
            auto [it, inserted] = map.try_emplace(v, static_cast<std::uint32_t>(map.size()));
            sum += it->second;
        }
    };
    double pool_ns = 0;
    double map_ns = 0;
    for (auto _ : state) {
        std::tie(pool_ns, map_ns) = korvel::bench::compare(5, 1, pool_pass, map_pass);
        state.SetIterationTime(pool_ns / 1e9);
    }
    benchmark::DoNotOptimize(sum);
    state.counters["intern_ns"] = pool_ns / kValues;
    state.counters["x_unordered_map"] = map_ns / pool_ns;
}
BENCHMARK(BM_StringPoolInternRepeatedValues)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(1);

}  // namespace

BENCHMARK_MAIN();
