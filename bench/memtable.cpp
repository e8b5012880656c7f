// Appends of 8192-row batches (INT64, FLOAT64, VARCHAR), against a memcpy of the same value, offset and
// null-bitmap bytes into one buffer that stays allocated. "x_memcpy" is the memcpy's time over the
// appends' (goal: at least 0.5). Two shapes: 16 batches grown into one memtable (a store whose `max_rows`
// is far above a batch), and the insert path of the default store (`max_rows` 8192), where each batch
// finds its memtable and is adopted by it.
//
// Inserts beside a reader: 1,000 inserts of 1,000 rows (INT64, FLOAT64, 20-byte VARCHAR, TIMESTAMP) into a
// memtable of 1,000,000 rows, once with a reader that takes a snapshot after every insert and holds it
// until its next one, once without a reader (the rows folded by one read at the end, so both leave the
// same readable memtable). "x_no_reader" is the time without the reader over the time with it (goal: at
// least 0.8).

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

std::vector<types::ColumnDef> reader_columns() {
    return {types::ColumnDef::make("id", types::DataType::Int64), types::ColumnDef::make("v", types::DataType::Float64),
            types::ColumnDef::make("s", types::DataType::VarChar), types::ColumnDef::make("at", types::DataType::Timestamp)};
}

types::RecordBatch reader_batch(std::size_t first, std::size_t rows) {
    types::Int64Array ids;
    types::Float64Array vs;
    types::VarCharArray ss;
    types::TimestampArray ts;
    char text[21];
    for (std::size_t k = 0; k < rows; ++k) {
        const std::size_t r = first + k;
        ids.values.push_back(static_cast<std::int64_t>(r));
        vs.values.push_back(static_cast<double>(r % 1000) * 0.5);
        std::snprintf(text, sizeof text, "value-%014zu", r);
        ss.data.push_str(std::string_view(text, 20));
        ts.values.push_back(1'700'000'000'000'000 + static_cast<std::int64_t>(r));
    }
    ids.nulls = types::Bitmap::new_cleared(rows);
    vs.nulls = types::Bitmap::new_cleared(rows);
    ss.nulls = types::Bitmap::new_cleared(rows);
    ts.nulls = types::Bitmap::new_cleared(rows);
    std::vector<types::ColumnArray> cols;
    cols.emplace_back(std::move(ids));
    cols.emplace_back(std::move(vs));
    cols.emplace_back(std::move(ss));
    cols.emplace_back(std::move(ts));
    return types::RecordBatch::try_new(types::Schema{reader_columns()}, std::move(cols));
}

void BM_MemtableInsertsBesideAReader(benchmark::State& state) {
    constexpr std::size_t kBase = 1'000'000;
    constexpr std::size_t kInsertRows = 1000;
    const std::size_t inserts = static_cast<std::size_t>(state.range(0));
    const seg::StorageContextPtr ctx = bench_context();
    const types::RecordBatch base = reader_batch(0, kBase);
    std::vector<types::RecordBatch> protos;
    for (std::size_t k = 0; k < inserts; ++k) protos.push_back(reader_batch(kBase + k * kInsertRows, kInsertRows));

    // Seconds for the inserts into a fresh memtable of `kBase` rows, with or without the reader.
    auto run = [&](bool reader) {
        auto m = mt::Memtable::create("db", "t", "", reader_columns());
        m->append(*ctx, types::RecordBatch(base));
        mt::Memtable::BatchPtr held = m->pending_snapshot();
        if (!reader) held.reset();
        std::vector<types::RecordBatch> batches = protos;  // copies made outside the timing
        const auto t0 = Clock::now();
        for (types::RecordBatch& b : batches) {
            m->append(*ctx, std::move(b));
            if (reader) held = m->pending_snapshot();
        }
        if (!reader) held = m->pending_snapshot();
        const auto t1 = Clock::now();
        if (held->num_rows() != kBase + inserts * kInsertRows) state.SkipWithError("rows lost");
        return std::chrono::duration<double>(t1 - t0).count();
    };
    double with_best = 1e300;
    double without_best = 1e300;
    for (auto _ : state) {
        without_best = std::min(without_best, run(false));
        with_best = std::min(with_best, run(true));
        state.SetIterationTime(with_best);
    }
    state.counters["inserts_per_s_reader"] = static_cast<double>(inserts) / with_best;
    state.counters["inserts_per_s_no_reader"] = static_cast<double>(inserts) / without_best;
    state.counters["x_no_reader"] = without_best / with_best;
}
BENCHMARK(BM_MemtableInsertsBesideAReader)->Arg(1000)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace

BENCHMARK_MAIN();
