// The in-batch key tests of an INSERT batch against a plain hash-set insert loop over the same keys, and an
// uncontended constraint insert lock stripe against a bare mutex. Each figure is a ratio of the same run.

#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_set>
#include <vector>

#include <benchmark/benchmark.h>

#include "bench_timing.h"
#include "sql/execution/dml_insert/constraint_lock.h"
#include "sql/execution/dml_insert/constraints.h"
#include "storage/index/codec.h"
#include "types/column_array.h"
#include "types/record_batch.h"

namespace {

namespace constraints = korvel::sql::execution::dml_insert::constraints;
using korvel::types::ColumnArray;
using korvel::types::ColumnDef;
using korvel::types::DataType;
using korvel::types::ScalarValue;

// Two benchmarks publish their results as counters. The key test draws on data that key_data
// builds once: two batches, plus the same keys as raw integers and as encoded strings, so the set
// loops pay for no key encoding while the clock runs. compare times both sides and hands back
// nanoseconds for each, from which the ratios are formed. The lock benchmark needs no such data:
// one thread takes and releases the same stripe over and over, and does the same with a local
// mutex.
constexpr std::size_t kRows = 8192;
std::uint64_t g_sink = 0;

// Spreads the row numbers over 1 to 1000003, out of order and without repeats: 1000003 is prime
// and does not divide the multiplier, so two row numbers below it cannot share a remainder. Rows
// 0, 1, 2 and 3 give 1, 427800, 855599 and 283395.
std::int64_t spread_id(std::size_t i) { return static_cast<std::int64_t>(i * 2654435761u % 1000003u) + 1; }

ColumnDef bench_key(std::string name, DataType t) {
    ColumnDef c = ColumnDef::make(std::move(name), t);
    c.primary_key = true;
    return c;
}

struct KeyData {
    std::vector<ColumnDef> defs = {bench_key("id", DataType::Int64), bench_key("name", DataType::VarChar)};
    std::optional<korvel::types::RecordBatch> ints;
    std::optional<korvel::types::RecordBatch> pairs;
    std::vector<std::int64_t> raw_ints;
    std::vector<std::string> pair_bytes;  // the encoded key of each (id, name) row
};

const KeyData& key_data() {
    static const KeyData d = [] {
        KeyData out;
        ColumnArray ids = ColumnArray::new_empty(DataType::Int64);
        // A second copy of the ids, because ids itself is moved into the single-column batch
        // below.
        ColumnArray ids2 = ColumnArray::new_empty(DataType::Int64);
        ColumnArray names = ColumnArray::new_empty(DataType::VarChar);
        for (std::size_t i = 0; i < kRows; ++i) {
            const std::int64_t id = spread_id(i);
            // Names repeat every 97 rows, so row 97 is user-0 again; a pair is unique through its
            // id alone.
            const std::string name = "user-" + std::to_string(i % 97);
            ids.push_scalar(ScalarValue::int64(id));
            ids2.push_scalar(ScalarValue::int64(id));
            names.push_scalar(ScalarValue::varchar(name));
            out.raw_ints.push_back(id);
            out.pair_bytes.push_back(korvel::storage::index::index_codec::encode_key(
                std::vector<ScalarValue>{ScalarValue::int64(id), ScalarValue::varchar(name)}));
        }
        out.ints = korvel::types::RecordBatch::try_new(korvel::types::Schema{{out.defs[0]}}, {std::move(ids)});
        out.pairs = korvel::types::RecordBatch::try_new(korvel::types::Schema{out.defs},
                                                        {std::move(ids2), std::move(names)});
        return out;
    }();
    return d;
}

void BM_InBatchKeyTests(benchmark::State& state) {
    const KeyData& d = key_data();
    const std::vector<std::size_t> one = {0};
    const std::vector<std::size_t> two = {0, 1};
    for (auto _ : state) {
        const auto [int_ns, int_base_ns] = korvel::bench::compare(
            15, 20,
            [&] { constraints::check_primary_key_in_batch("t", *d.ints, d.defs, one); },
            [&] {
                std::unordered_set<std::int64_t> seen;
                // Reserved up front so that the inserts cause no rehash; building and destroying
                // the set still counts in each timed call.
                seen.reserve(kRows);
                // No id repeats, so each insert reports true and one pass adds 8192 to g_sink,
                // which keeps the results in use.
                for (const std::int64_t v : d.raw_ints) g_sink += seen.insert(v).second;
            });
        const auto [pair_ns, pair_base_ns] = korvel::bench::compare(
            15, 20,
            [&] { constraints::check_primary_key_in_batch("t", *d.pairs, d.defs, two); },
            [&] {
                std::unordered_set<std::string> seen;
                seen.reserve(kRows);
                for (const std::string& k : d.pair_bytes) g_sink += seen.insert(k).second;
            });
        state.counters["int64_x_unordered_set"] = int_ns / int_base_ns;
        state.counters["pair_x_unordered_set_string"] = pair_ns / pair_base_ns;
        state.counters["int64_batch_us"] = int_ns / 1e3;
        state.counters["pair_batch_us"] = pair_ns / 1e3;
    }
    benchmark::DoNotOptimize(g_sink);
}
BENCHMARK(BM_InBatchKeyTests)->Unit(benchmark::kMillisecond)->Iterations(1);

void BM_UncontendedStripe(benchmark::State& state) {
    std::mutex mu;
    constexpr int kTimes = 100000;
    for (auto _ : state) {
        const auto [stripe_ns, mutex_ns] = korvel::bench::compare(
            9, 1,
            [&] {
                for (int i = 0; i < kTimes; ++i) {
                    // The guard is destroyed at the end of each turn, before the next call asks
                    // for the same table's lock.
                    auto guard = korvel::sql::execution::dml_insert::constraint_insert_lock("main", "orders");
                    benchmark::DoNotOptimize(guard);
                }
            },
            [&] {
                for (int i = 0; i < kTimes; ++i) {
                    mu.lock();
                    benchmark::DoNotOptimize(mu);
                    mu.unlock();
                }
            });
        state.counters["stripe_x_mutex"] = stripe_ns / mutex_ns;
        // One timed call holds 100000 acquisitions, so its time is divided down to one: 2,000,000
        // ns would read as 20 ns.
        state.counters["stripe_ns"] = stripe_ns / kTimes;
        state.counters["mutex_ns"] = mutex_ns / kTimes;
    }
}
BENCHMARK(BM_UncontendedStripe)->Unit(benchmark::kMillisecond)->Iterations(1);

}  // namespace

BENCHMARK_MAIN();
