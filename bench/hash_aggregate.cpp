// The hash aggregate on 10,000,000 rows in 1,000 groups, SUM, COUNT and AVG of an INT64, against baselines
// measured in the same run:
// - "ratio" of each key shape: the aggregate over a hand-written loop that adds the same rows into flat
//   arrays indexed by a precomputed group id (INT64 keys in [0, 1000), INT64 keys spread over the 64-bit
//   range, VARCHAR keys of 8 to 16 bytes plain and dictionary-coded);
// - "scaling_8_over_1": rows/s of the fast path with 8 partitions over 1 partition, in batches of 65,536
//   rows (8,192 a partition) and of 8 x 65,536 rows (65,536 a partition); "loop_scaling_8_over_1" is the
//   flat-array loop cut into 8 pool tasks over itself in one, the ceiling the machine's load leaves.
// KORVEL_BENCH_SCALE (default 1) divides the row count for quick runs.

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "bench_timing.h"
#include "common/exec_pool.h"
#include "operators_bench_util.h"
#include "sql/execution/operators/aggregate/aggregate_exec.h"
#include "storage/segment/context.h"
#include "types/column_views.h"
#include "types/record_batch.h"

namespace {

namespace fs = std::filesystem;
namespace agg = korvel::sql::execution::operators::aggregate;
namespace ops = korvel::sql::execution::operators;
namespace seg = korvel::storage::segment;
using korvel::sql::planner::AggFunc;
using korvel::sql::planner::AggregateExpr;
using korvel::sql::planner::PlanExpr;
using korvel::types::ColumnArray;
using korvel::types::ColumnDef;
using korvel::types::DataType;
using korvel::types::RecordBatch;
using korvel::types::Schema;

constexpr std::size_t kGroups = 1000;

enum class KeyShape { DenseInt, SpreadInt, Text, DictText };

struct Input {
    std::vector<RecordBatch> batches;
    std::vector<std::uint16_t> ids;  // the group id of every row, for the baseline
    std::vector<std::int64_t> values;
};

Input ha_input(KeyShape shape, std::size_t rows, std::size_t batch_rows) {
    std::mt19937_64 rng(42);
    std::vector<std::int64_t> spread(kGroups);
    for (auto& s : spread) s = static_cast<std::int64_t>(rng());
    std::vector<std::string> texts(kGroups);
    for (std::size_t g = 0; g < kGroups; ++g) {
        texts[g] = "key-" + std::to_string(g * 7919) + std::string(rng() % 5, 'x');
        texts[g].resize(std::clamp<std::size_t>(texts[g].size(), 8, 16), '_');
    }
    Input in;
    in.ids.resize(rows);
    in.values.resize(rows);
    for (std::size_t r = 0; r < rows; ++r) {
        in.ids[r] = static_cast<std::uint16_t>(rng() % kGroups);
        in.values[r] = static_cast<std::int64_t>(rng() % 1000000);
    }
    const DataType key_type =
        shape == KeyShape::Text || shape == KeyShape::DictText ? DataType::VarChar : DataType::Int64;
    const auto schema = std::make_shared<const Schema>(
        Schema{{ColumnDef::make("k", key_type), ColumnDef::make("v", DataType::Int64)}});
    for (std::size_t start = 0; start < rows; start += batch_rows) {
        const std::size_t n = std::min(batch_rows, rows - start);
        korvel::types::Int64Array v;
        v.values.assign(in.values.begin() + start, in.values.begin() + start + n);
        v.nulls = korvel::types::Bitmap::new_cleared(n);
        std::vector<ColumnArray> cols;
        if (key_type == DataType::Int64) {
            korvel::types::Int64Array k;
            k.nulls = korvel::types::Bitmap::new_cleared(n);
            for (std::size_t i = 0; i < n; ++i) {
                const std::uint16_t g = in.ids[start + i];
                k.values.push_back(shape == KeyShape::DenseInt ? g : spread[g]);
            }
            cols.emplace_back(std::move(k));
        } else if (shape == KeyShape::Text) {
            korvel::types::VarCharArray k;
            k.nulls = korvel::types::Bitmap::new_cleared(n);
            for (std::size_t i = 0; i < n; ++i) k.data.push_str(texts[in.ids[start + i]]);
            cols.emplace_back(std::move(k));
        } else {
            korvel::types::DictionaryVarChar d;
            for (const auto& t : texts) d.dictionary.push_str(t);
            d.codes.assign(in.ids.begin() + start, in.ids.begin() + start + n);
            d.nulls = korvel::types::Bitmap::new_cleared(n);
            cols.emplace_back(std::move(d));
        }
        cols.emplace_back(std::move(v));
        in.batches.push_back(RecordBatch::try_new(schema, std::move(cols)));
    }
    return in;
}

std::vector<AggregateExpr> ha_calls() {
    std::vector<AggregateExpr> calls;
    for (AggFunc f : {AggFunc::Sum, AggFunc::Count, AggFunc::Avg}) {
        calls.push_back(AggregateExpr{f, korvel::sql::planner::box_expr(PlanExpr::column(1)), false});
    }
    return calls;
}

struct Place {
    fs::path root = fs::temp_directory_path() / ("korvel-bench-agg-" + std::to_string(::getpid()));
    seg::StorageContextPtr ctx;
    Place() {
        seg::StorageContext::Parts parts = seg::StorageContext::standalone_parts();
        parts.settings = seg::StorageSettings::installed();
        parts.settings.limits.query_memory_limit_mb = 0;
        ctx = seg::StorageContext::create(std::move(parts));
    }
    ~Place() { fs::remove_all(root); }
};

// Seconds of one aggregation of a copy of `input` (the copy is not timed).
double ha_run(const Input& input, const Place& place, std::uint64_t partitions, std::size_t expect_groups) {
    std::vector<RecordBatch> copy = input.batches;
    agg::AggregateLimits limits;
    limits.max_parallel_row_groups = partitions;
    agg::AggregateExec op({PlanExpr::column(0)}, ha_calls(), input.batches.front().schema(),
                          std::make_unique<korvel::bench::operator_bench::MemoryChild>(std::move(copy)),
                          limits, korvel::storage::spill::SpillPlace{place.ctx, place.root});
    std::size_t groups = 0;
    const double s = korvel::bench::batch_ns(1,
                                             [&] {
                                                 while (auto b = op.next_batch()) groups += b->num_rows();
                                             }) /
                     1e9;
    if (groups != expect_groups || !op.used_fast_path())
        throw std::runtime_error("the aggregate lost groups");
    return s;
}

// COUNT, SUM and the pair of AVG of rows [from, to) into flat arrays by group id.
void ha_loop(const Input& input, std::size_t from, std::size_t to) {
    std::vector<std::int64_t> sum(kGroups), avg_sum(kGroups);
    std::vector<std::uint64_t> count(kGroups), avg_count(kGroups);
    for (std::size_t r = from; r < to; ++r) {
        const std::uint16_t g = input.ids[r];
        const std::int64_t v = input.values[r];
        sum[g] += v;
        ++count[g];
        avg_sum[g] += v;
        ++avg_count[g];
    }
    benchmark::DoNotOptimize(sum.data());
    benchmark::DoNotOptimize(count.data());
    benchmark::DoNotOptimize(avg_sum.data());
    benchmark::DoNotOptimize(avg_count.data());
}

double ha_baseline(const Input& input) {
    return korvel::bench::batch_ns(1, [&] { ha_loop(input, 0, input.ids.size()); }) / 1e9;
}

// The same loop cut into `parts` ranges on the pool: what the machine, as loaded, gives 8 partitions.
double ha_parallel_baseline(const Input& input, std::size_t parts) {
    const std::size_t n = input.ids.size();
    const std::size_t per = (n + parts - 1) / parts;
    return korvel::bench::batch_ns(1,
                                   [&] {
                                       korvel::common::exec_pool::run(parts, [&](std::size_t i) {
                                           ha_loop(input, std::min(n, i * per), std::min(n, (i + 1) * per));
                                       });
                                   }) /
           1e9;
}

void BM_HashAggregate(benchmark::State& state) {
    const auto shape = static_cast<KeyShape>(state.range(0));
    const std::size_t rows = korvel::bench::operator_bench::scaled(10'000'000);
    const Input input = ha_input(shape, rows, 8192);
    const Place place;
    double best_op = 1e300, best_base = 1e300;
    for (auto _ : state) {
        for (int round = 0; round < 3; ++round) {
            best_base = std::min(best_base, ha_baseline(input));
            best_op = std::min(best_op, ha_run(input, place, 1, kGroups));
        }
    }
    state.counters["ratio"] = best_op / best_base;
    state.counters["Mrows_per_s"] = static_cast<double>(rows) / best_op / 1e6;
    state.counters["loop_Mrows_per_s"] = static_cast<double>(rows) / best_base / 1e6;
}
BENCHMARK(BM_HashAggregate)
    ->ArgName("dense_spread_text_dict")
    ->DenseRange(0, 3)
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond);

void BM_FastPathScaling(benchmark::State& state) {
    const std::size_t rows = korvel::bench::operator_bench::scaled(10'000'000);
    const Input input = ha_input(KeyShape::DenseInt, rows, static_cast<std::size_t>(state.range(0)));
    const Place place;
    double best_one = 1e300, best_eight = 1e300, loop_one = 1e300, loop_eight = 1e300;
    for (auto _ : state) {
        for (int round = 0; round < 3; ++round) {
            best_one = std::min(best_one, ha_run(input, place, 1, kGroups));
            best_eight = std::min(best_eight, ha_run(input, place, 8, kGroups));
            loop_one = std::min(loop_one, ha_baseline(input));
            loop_eight = std::min(loop_eight, ha_parallel_baseline(input, 8));
        }
    }
    state.counters["scaling_8_over_1"] = best_one / best_eight;
    state.counters["loop_scaling_8_over_1"] = loop_one / loop_eight;
    state.counters["one_Mrows_per_s"] = static_cast<double>(rows) / best_one / 1e6;
    state.counters["eight_Mrows_per_s"] = static_cast<double>(rows) / best_eight / 1e6;
    state.counters["pool_threads"] = static_cast<double>(korvel::common::exec_pool::concurrency());
}
// 65,536-row batches give each of 8 partitions 8,192 rows, about as long as waking the pool; batches of
// 8 x 65,536 rows give each partition a 65,536-row range.
BENCHMARK(BM_FastPathScaling)
    ->ArgName("batch_rows")
    ->Arg(65536)
    ->Arg(8 * 65536)
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
