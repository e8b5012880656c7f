// Appends of 8192-row batches (INT64, FLOAT64, VARCHAR), against a memcpy of the same value, offset and
// null-bitmap bytes into one buffer that stays allocated. "x_memcpy" is the memcpy's time over the
// appends' (goal: at least 0.5). Two shapes: 16 batches grown into one memtable (a store whose `max_rows`
// is far above a batch), and the insert path of the default store (`max_rows` 8192), where each batch
// finds its memtable and is adopted by it.

#include <chrono>
#include <cstring>
#include <vector>

#include <benchmark/benchmark.h>

#include "storage/memtable/memtable.h"
#include "storage/memtable/store.h"
#include "storage/segment/context.h"

namespace {

namespace mt = korvel::storage::memtable;
namespace seg = korvel::storage::segment;
namespace types = korvel::types;
using Clock = std::chrono::steady_clock;

constexpr std::size_t kRows = 8192;
constexpr std::size_t kBatches = 16;

std::vector<types::ColumnDef> bench_columns() {
    return {types::ColumnDef::make("id", types::DataType::Int64), types::ColumnDef::make("v", types::DataType::Float64),
            types::ColumnDef::make("s", types::DataType::VarChar)};
}

types::RecordBatch bench_batch(std::size_t first) {
    types::Int64Array ids;
    types::Float64Array vs;
    types::VarCharArray ss;
    for (std::size_t k = 0; k < kRows; ++k) {
        ids.values.push_back(static_cast<std::int64_t>(first + k));
        vs.values.push_back(static_cast<double>(k) * 0.5);
        ss.data.push_str("row-text-" + std::to_string((first + k) % 1000));
    }
    ids.nulls = types::Bitmap::new_cleared(kRows);
    vs.nulls = types::Bitmap::new_cleared(kRows);
    ss.nulls = types::Bitmap::new_cleared(kRows);
    std::vector<types::ColumnArray> cols;
    cols.emplace_back(std::move(ids));
    cols.emplace_back(std::move(vs));
    cols.emplace_back(std::move(ss));
    return types::RecordBatch::try_new(types::Schema{bench_columns()}, std::move(cols));
}

// The bytes an append moves: values, offsets, text and null words of every column.
std::size_t batch_bytes(const types::RecordBatch& b) {
    std::size_t n = 0;
    n += b.columns()[0].as<types::Int64Array>().values.size() * 8;
    n += b.columns()[1].as<types::Float64Array>().values.size() * 8;
    const auto& s = b.columns()[2].as<types::VarCharArray>();
    n += s.data.offsets.size() * 4 + s.data.bytes.size();
    n += 3 * ((kRows + 63) / 64) * 8;
    return n;
}

seg::StorageContextPtr bench_context() {
    seg::StorageContext::Parts parts = seg::StorageContext::standalone_parts();
    return seg::StorageContext::create(std::move(parts));
}

// The baseline: the same bytes copied batch by batch into a buffer that stays allocated.
double memcpy_batches_secs(std::vector<std::uint8_t>& dst, const std::vector<std::uint8_t>& src) {
    const std::size_t part = src.size() / kBatches;
    const auto t0 = Clock::now();
    for (std::size_t k = 0; k < kBatches; ++k) std::memcpy(dst.data() + k * part, src.data() + k * part, part);
    benchmark::DoNotOptimize(dst.data());
    benchmark::ClobberMemory();
    return std::chrono::duration<double>(Clock::now() - t0).count();
}

void BM_MemtableAppend8192RowBatches(benchmark::State& state) {
    const seg::StorageContextPtr ctx = bench_context();
    const types::RecordBatch proto = bench_batch(0);
    const std::size_t bytes = batch_bytes(proto) * kBatches;
    std::vector<std::uint8_t> src(bytes, 7);
    std::vector<std::uint8_t> dst(bytes);

    double append_secs = 0;
    double memcpy_secs = 0;
    for (auto _ : state) {
        std::vector<types::RecordBatch> batches(kBatches, proto);  // copies made outside the timing
        auto m = mt::Memtable::create("db", "t", "", bench_columns());
        const auto t0 = Clock::now();
        for (types::RecordBatch& b : batches) m->append(*ctx, std::move(b));
        const auto t1 = Clock::now();
        benchmark::DoNotOptimize(m->row_count());

        append_secs += std::chrono::duration<double>(t1 - t0).count();
        memcpy_secs += memcpy_batches_secs(dst, src);
        state.SetIterationTime(std::chrono::duration<double>(t1 - t0).count());
    }
    state.counters["MiB_per_memtable"] = static_cast<double>(bytes) / (1024.0 * 1024.0);
    state.counters["append_GBps"] = static_cast<double>(bytes) * state.iterations() / append_secs / 1e9;
    state.counters["memcpy_GBps"] = static_cast<double>(bytes) * state.iterations() / memcpy_secs / 1e9;
    state.counters["x_memcpy"] = memcpy_secs / append_secs;
}
BENCHMARK(BM_MemtableAppend8192RowBatches)->UseManualTime()->Unit(benchmark::kMillisecond)->MinTime(1.0);

void BM_MemtableInsertPathDefaultStore(benchmark::State& state) {
    const seg::StorageContextPtr ctx = bench_context();
    const types::RecordBatch proto = bench_batch(0);
    const std::size_t bytes = batch_bytes(proto) * kBatches;
    std::vector<std::uint8_t> src(bytes, 7);
    std::vector<std::uint8_t> dst(bytes);
    const std::vector<types::ColumnDef> columns = bench_columns();

    double append_secs = 0;
    double memcpy_secs = 0;
    for (auto _ : state) {
        std::vector<types::RecordBatch> batches(kBatches, proto);
        auto store = mt::MemtableStore::create(8192, 30, 8191, 3600);
        const auto t0 = Clock::now();
        for (types::RecordBatch& b : batches) store->get_or_create("db", "t", "", columns, 0)->append(*ctx, std::move(b));
        const auto t1 = Clock::now();
        benchmark::DoNotOptimize(store->all_memtables().size());

        append_secs += std::chrono::duration<double>(t1 - t0).count();
        memcpy_secs += memcpy_batches_secs(dst, src);
        state.SetIterationTime(std::chrono::duration<double>(t1 - t0).count());
    }
    state.counters["x_memcpy"] = memcpy_secs / append_secs;
}
BENCHMARK(BM_MemtableInsertPathDefaultStore)->UseManualTime()->Unit(benchmark::kMillisecond)->MinTime(1.0);

}  // namespace

BENCHMARK_MAIN();
