// The resident hot store, each figure a ratio against a baseline measured in the same run.
// 4,000,000 rows: k INT64 (40,000 values, 100 rows each), ts TIMESTAMP, v FLOAT64, s VARCHAR (1,000 values).
// "x_extend": append rows/s against `ColumnArray::extend` of the same columns (goal: at least 0.3).
// "x_eq_scalar": a point read of one 100-row key against `eq_scalar` over the resident key column and a
// filter of the resident rows (goal: at least 300); "x_eq_scalar_newest3": the same read newest first
// with limit 3 (goal: at least 2000).
// "x_sequential": a 1,000,000-row key over 16 chunks with one FLOAT64 comparison, the parallel read
// against the same read kept sequential by a limit (goal: at least 2 on 8 cores).


#include <cstdint>
#include <limits>
#include <memory>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "bench_main.h"
#include "bench_timing.h"
#include "common/exec_pool.h"
#include "storage/hot_store/read.h"
#include "storage/hot_store/store.h"
#include "types/array/analytics/constant_compare.h"
#include "types/record_batch.h"

namespace {

namespace hs = korvel::storage::hot_store;
namespace types = korvel::types;
namespace kb = korvel::bench;

constexpr std::size_t kResident = 4'000'000;
constexpr std::size_t kBatchRows = 10'000;

std::vector<types::ColumnDef> hsb_schema() {
    return {types::ColumnDef::make("k", types::DataType::Int64), types::ColumnDef::make("ts", types::DataType::Timestamp),
            types::ColumnDef::make("v", types::DataType::Float64), types::ColumnDef::make("s", types::DataType::VarChar)};
}

// Rows [first, first + n): key row % keys, ts = row, v = row % 1000, s = "sym-<row % 1000>".
types::RecordBatch hsb_batch(std::size_t first, std::size_t n, std::size_t keys) {
    types::Int64Array k;
    types::TimestampArray ts;
    types::Float64Array v;
    types::VarCharArray s;
    for (std::size_t r = first; r < first + n; ++r) {
        k.values.push_back(static_cast<std::int64_t>(r % keys));
        ts.values.push_back(static_cast<std::int64_t>(r));
        v.values.push_back(static_cast<double>(r % 1000));
        s.data.push_str("sym-" + std::to_string(r % 1000));
    }
    k.nulls = types::Bitmap::new_cleared(n);
    ts.nulls = types::Bitmap::new_cleared(n);
    v.nulls = types::Bitmap::new_cleared(n);
    s.nulls = types::Bitmap::new_cleared(n);
    std::vector<types::ColumnArray> cols;
    cols.emplace_back(std::move(k));
    cols.emplace_back(std::move(ts));
    cols.emplace_back(std::move(v));
    cols.emplace_back(std::move(s));
    return types::RecordBatch::try_new(types::Schema{hsb_schema()}, std::move(cols));
}

std::vector<types::RecordBatch> hsb_batches(std::size_t keys) {
    std::vector<types::RecordBatch> out;
    for (std::size_t first = 0; first < kResident; first += kBatchRows) out.push_back(hsb_batch(first, kBatchRows, keys));
    return out;
}

std::unique_ptr<hs::HotStore> hsb_store(const std::vector<types::RecordBatch>& batches) {
    auto store = std::make_unique<hs::HotStore>(hsb_schema(), 0, std::nullopt, std::numeric_limits<std::uint64_t>::max());
    for (const auto& b : batches) store->append_batch(b);
    return store;
}

void BM_HotStoreAppend(benchmark::State& state) {
    const std::vector<types::RecordBatch> batches = hsb_batches(40'000);
    double append_ns = 1e300;
    double extend_ns = 1e300;
    for (auto _ : state) {
        // Only the appends are timed; both sides free their memory afterwards.
        std::vector<types::ColumnArray> cols;
        extend_ns = std::min(extend_ns, kb::batch_ns(1, [&] {
            for (const auto& def : hsb_schema()) cols.push_back(types::ColumnArray::with_capacity(def.data_type, 65536));
            for (const auto& b : batches) {
                for (std::size_t i = 0; i < cols.size(); ++i) cols[i].extend(b.columns()[i]);
            }
        }));
        benchmark::DoNotOptimize(cols);
        auto store = std::make_unique<hs::HotStore>(hsb_schema(), 0, std::nullopt,
                                                    std::numeric_limits<std::uint64_t>::max());
        append_ns = std::min(append_ns, kb::batch_ns(1, [&] {
            for (const auto& b : batches) store->append_batch(b);
        }));
        state.SetIterationTime(append_ns / 1e9);
    }
    state.counters["rows_per_s"] = kResident / (append_ns / 1e9);
    state.counters["x_extend"] = extend_ns / append_ns;
}
BENCHMARK(BM_HotStoreAppend)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(3);

void BM_HotStorePointRead(benchmark::State& state) {
    const std::vector<types::RecordBatch> batches = hsb_batches(40'000);
    const std::unique_ptr<hs::HotStore> store = hsb_store(batches);
    // The baseline's resident rows as one batch.
    std::vector<types::ColumnArray> cols;
    for (const auto& def : hsb_schema()) cols.push_back(types::ColumnArray::with_capacity(def.data_type, kResident));
    for (const auto& b : batches) {
        for (std::size_t i = 0; i < cols.size(); ++i) cols[i].extend(b.columns()[i]);
    }
    const types::RecordBatch resident = types::RecordBatch::try_new(types::Schema{hsb_schema()}, std::move(cols));
    const types::ScalarValue key = types::ScalarValue::int64(12'345);

    hs::HotReadRequest all;
    all.key_value = key;
    hs::HotReadRequest newest = all;
    newest.newest_first = true;
    newest.limit = 3;
    std::size_t rows = 0;
    auto scan = [&] {
        const std::vector<std::uint8_t> mask = types::analytics::eq_scalar(resident.columns()[0], key);
        rows = resident.filter(mask).num_rows();
    };
    double read_ns = 0, read3_ns = 0, scan_ns = 0;
    for (auto _ : state) {
        std::tie(read_ns, scan_ns) =
            kb::compare(3, 1, [&] { benchmark::DoNotOptimize(hs::read_hot_store(*store, all)); }, scan);
        read_ns = kb::batch_ns(200, [&] { benchmark::DoNotOptimize(hs::read_hot_store(*store, all)); });
        read3_ns = kb::batch_ns(2000, [&] { benchmark::DoNotOptimize(hs::read_hot_store(*store, newest)); });
        state.SetIterationTime(read_ns / 1e9);
    }
    state.counters["rows"] = static_cast<double>(rows);
    state.counters["read_us"] = read_ns / 1e3;
    state.counters["x_eq_scalar"] = scan_ns / read_ns;
    state.counters["x_eq_scalar_newest3"] = scan_ns / read3_ns;
}
BENCHMARK(BM_HotStorePointRead)->UseManualTime()->Unit(benchmark::kMicrosecond)->Iterations(1);

void BM_HotStoreParallelRead(benchmark::State& state) {
    // 16 chunks; key 1 on all but every 22nd row (about 1,000,000 rows).
    constexpr std::size_t kRows = 16 * 65536;
    auto store = std::make_unique<hs::HotStore>(hsb_schema(), 0, std::nullopt, std::numeric_limits<std::uint64_t>::max());
    for (std::size_t first = 0; first < kRows; first += 65536) {
        types::RecordBatch b = hsb_batch(first, 65536, 1);
        std::vector<types::ColumnArray> cols = std::move(b).into_columns();
        auto& k = cols[0].as<types::Int64Array>();
        for (std::size_t i = 0; i < k.values.size(); ++i) k.values[i] = (first + i) % 22 == 0 ? 2 : 1;
        store->append_batch(types::RecordBatch::try_new(types::Schema{hsb_schema()}, std::move(cols)));
    }
    hs::HotReadRequest par;
    par.key_value = types::ScalarValue::int64(1);
    par.comparison_conditions.push_back({types::ScalarValue::float64(10.0), 2, hs::ComparisonOp::GreaterEqual});
    hs::HotReadRequest seq = par;
    seq.limit = std::numeric_limits<std::uint64_t>::max();
    std::size_t rows = 0;
    double par_ns = 0, seq_ns = 0;
    for (auto _ : state) {
        std::tie(par_ns, seq_ns) = kb::compare(
            20, 1, [&] { rows = hs::read_hot_store(*store, par)->num_rows(); },
            [&] { benchmark::DoNotOptimize(hs::read_hot_store(*store, seq)); });
        state.SetIterationTime(par_ns / 1e9);
    }
    state.counters["rows"] = static_cast<double>(rows);
    state.counters["threads"] = static_cast<double>(korvel::common::exec_pool::concurrency());
    state.counters["x_sequential"] = seq_ns / par_ns;
}
BENCHMARK(BM_HotStoreParallelRead)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(1);

}  // namespace

KORVEL_BENCHMARK_MAIN_KEEPING_MEMORY()
