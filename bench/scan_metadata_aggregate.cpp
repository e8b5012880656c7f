// Plain aggregates answered by the metadata fold (`aggregate_meta::fold_grouped`), against baselines
// measured in the same run. Data: the table of scan_metadata_fixture.h (100 segments of 16 row groups of
// 8192 rows); every figure is the fastest of alternating rounds, on the default data-parallel pool.
// - `footer_stats`: count(*), sum(id), min(id), max(id) from the footers (`speed` = the ordinary scan of
//   id feeding a hand-written loop over the fold's time; goal at least 100; `chunks_read` of one fold, goal
//   0).
// - `sum_cache`: sum(f) a second time, from the column-sum cache (`speed` = the first fold, which decodes f,
//   over the second; goal at least 100).
// - `runs`: sum(x) WHERE x > 10 from the runs of x (`speed` against the ordinary scan of x with the filter
//   feeding a summing loop; goal at least 10).
// - `group_rows`: count(*), sum(id) GROUP BY k, row by row (`speed` = a std::unordered_map<int64_t, ...>
//   count-and-sum loop over the plain arrays over the fold's time; goal at least 0.3).
// - `group_constant`: the same GROUP BY g, whose every row group holds one key (`speed` = GROUP BY k's fold
//   over this one; goal at least 10).
// Each case also reports `load`, the machine's 1-minute load average when it ran; the cases whose goal the
// machine's own costs may bound report `ceiling`, the baseline over the floor no fold avoids (the listing
// of the table directory and the cached footers; for `runs` also reading every chunk of x).

#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdint>
#include <functional>
#include <limits>
#include <optional>
#include <unordered_map>
#include <utility>
#include <vector>

#include "bench_timing.h"
#include "common/exec_pool.h"
#include "scan_metadata_fixture.h"
#include "sql/execution/scan/aggregate_meta/grouping.h"
#include "sql/execution/scan/aggregate_meta/sum_cache.h"
#include "sql/execution/scan/segment_read.h"
#include "storage/codec/rleblock.h"

namespace {

using korvel::bench_meta::kF;
using korvel::bench_meta::kG;
using korvel::bench_meta::kId;
using korvel::bench_meta::kK;
using korvel::bench_meta::kRows;
using korvel::bench_meta::kX;
using korvel::bench_meta::meta_table;
using korvel::bench_meta::MetaTable;
using korvel::sql::planner::AggFunc;
using korvel::sql::planner::AggregateExpr;
using korvel::sql::planner::BinaryOperator;
using korvel::sql::planner::PlanExpr;
using korvel::types::ColumnArray;
using korvel::types::Int32Array;
using korvel::types::Int64Array;
using korvel::types::RecordBatch;
using korvel::types::ScalarValue;
namespace scan = korvel::sql::execution::scan;
namespace aggregate_meta = scan::aggregate_meta;

constexpr int kRounds = 5;

AggregateExpr agg_of(AggFunc func, std::optional<std::uint64_t> column = std::nullopt) {
    AggregateExpr a;
    a.func = func;
    a.arg =
        korvel::sql::planner::box_expr(column ? PlanExpr::column(*column) : PlanExpr(PlanExpr::Wildcard{}));
    return a;
}

std::optional<RecordBatch> fold(const scan::ScanSpec& spec, const std::vector<PlanExpr>& group_by,
                                const std::vector<AggregateExpr>& aggs) {
    MetaTable& t = meta_table();
    return aggregate_meta::fold_grouped(spec, group_by, aggs, t.meta, t.meta.columns, t.dir(), *t.manager,
                                        *t.memtables, *t.hot, "db");
}

// How one fold answered its row groups, as counters of the case.
void count_roads(benchmark::State& state, const scan::ScanSpec& spec, const std::vector<PlanExpr>& group_by,
                 const std::vector<AggregateExpr>& aggs) {
    MetaTable& t = meta_table();
    aggregate_meta::FoldRoads roads;
    benchmark::DoNotOptimize(aggregate_meta::fold_grouped(spec, group_by, aggs, t.meta, t.meta.columns,
                                                          t.dir(), *t.manager, *t.memtables, *t.hot, "db",
                                                          roads));
    state.counters["groups_from_stats"] = static_cast<double>(roads.row_groups_from_stats);
    state.counters["groups_from_runs"] = static_cast<double>(roads.row_groups_from_runs);
    state.counters["groups_decoded"] = static_cast<double>(roads.row_groups_decoded);
}

std::int64_t int_at(const RecordBatch& b, std::size_t column, std::size_t row = 0) {
    return b.columns()[column].scalar(row).as_i64();
}

using korvel::bench::guarded;

// A wrong answer makes the case an error instead of a figure.
void require(bool ok, const char* what) {
    if (!ok) throw std::runtime_error(what);
}

// What no road of the fold avoids: the listing of the table directory (the pin the ordinary scan takes as
// well) and one cached footer per segment.
void listing_floor() {
    MetaTable& t = meta_table();
    benchmark::DoNotOptimize(scan::scan_executor::pin_table_segments(t.manager->ctx(), t.dir()));
    for (const auto& p : t.segments) benchmark::DoNotOptimize(t.manager->segment_meta(p));
}

// The run road's floor: the listing, then every chunk of x read (checksum, decompression) and its runs
// evaluated, a segment's chunks per pool task, from readers fetched beforehand.
void runs_floor(const std::vector<std::shared_ptr<const korvel::storage::segment::SegmentReader>>& readers,
                const korvel::storage::codec::rleblock::RunCondition& condition) {
    listing_floor();
    korvel::common::exec_pool::for_each(readers.size(), [&](std::size_t s) {
        std::int64_t sum = 0;
        for (std::size_t g = 0; g < readers[s]->row_group_count(); ++g) {
            const auto runs = korvel::storage::codec::rleblock::decode_runs(
                readers[s]->verify_column_checksum(g, kX), std::span(&condition, 1));
            sum += runs ? runs->sum : 0;
        }
        benchmark::DoNotOptimize(sum);
    });
}

double fastest(const std::function<void()>& f) {
    return korvel::bench::compare(kRounds, 1, f, [] {}).first;
}

void report(benchmark::State& state, double base_ns, double op_ns) {
    state.counters["speed"] = base_ns / op_ns;
    state.counters["fold_ms"] = op_ns * 1e-6;
    state.counters["baseline_ms"] = base_ns * 1e-6;
    state.counters["load"] = korvel::bench_meta::machine_load();
}

// ---- cases

void footer_stats(benchmark::State& state) {
    MetaTable& t = meta_table();
    const scan::ScanSpec spec = t.spec(std::nullopt, {kId});
    const std::vector<AggregateExpr> aggs{agg_of(AggFunc::Count), agg_of(AggFunc::Sum, kId),
                                          agg_of(AggFunc::Min, kId), agg_of(AggFunc::Max, kId)};
    guarded(state, [&] {
        std::optional<RecordBatch> got;
        std::int64_t count = 0, sum = 0, lo = 0, hi = 0;
        const auto [op_ns, base_ns] = korvel::bench::compare(
            kRounds, 1, [&] { got = fold(spec, {}, aggs); },
            [&] {
                count = 0;
                sum = 0;
                lo = std::numeric_limits<std::int64_t>::max();
                hi = std::numeric_limits<std::int64_t>::min();
                t.ordinary_scan(spec, [&](const RecordBatch& b) {
                    const auto& v = b.columns()[0].materialized().as<Int64Array>().values;
                    count += static_cast<std::int64_t>(v.size());
                    for (const std::int64_t x : v) {
                        sum += x;
                        lo = std::min(lo, x);
                        hi = std::max(hi, x);
                    }
                });
            });
        require(got && int_at(*got, 0) == count && int_at(*got, 1) == sum && int_at(*got, 2) == lo &&
                    int_at(*got, 3) == hi,
                "fold differs from the scan");
        const std::uint64_t before = t.chunks_read();
        benchmark::DoNotOptimize(fold(spec, {}, aggs));
        state.counters["chunks_read"] = static_cast<double>(t.chunks_read() - before);
        state.counters["ceiling"] = base_ns / fastest(listing_floor);
        for (auto _ : state) benchmark::DoNotOptimize(fold(spec, {}, aggs));
        report(state, base_ns, op_ns);
    });
}

void sum_cache(benchmark::State& state) {
    MetaTable& t = meta_table();
    const scan::ScanSpec spec = t.spec(std::nullopt, {kF});
    const std::vector<AggregateExpr> aggs{agg_of(AggFunc::Sum, kF)};
    guarded(state, [&] {
        double first = 0.0, second = 0.0;
        const auto [op_ns, base_ns] = korvel::bench::compare(
            kRounds, 1, [&] { second = fold(spec, {}, aggs)->columns()[0].scalar(0).as_f64(); },
            [&] {
                aggregate_meta::sum_cache::invalidate_prefix(t.dir());
                first = fold(spec, {}, aggs)->columns()[0].scalar(0).as_f64();
            });
        double want = 0.0;
        for (const double v : t.f) want += v;
        require(first == want && second == want, "cached sum differs");
        state.counters["ceiling"] = base_ns / fastest(listing_floor);
        for (auto _ : state) benchmark::DoNotOptimize(fold(spec, {}, aggs));
        report(state, base_ns, op_ns);
    });
}

void runs(benchmark::State& state) {
    MetaTable& t = meta_table();
    const PlanExpr filter =
        PlanExpr::binary(PlanExpr::column(kX), BinaryOperator::Gt, PlanExpr::literal(ScalarValue::int32(10)));
    const scan::ScanSpec spec = t.spec(filter, {kX});
    const std::vector<AggregateExpr> aggs{agg_of(AggFunc::Sum, kX)};
    guarded(state, [&] {
        std::int64_t folded = 0, scanned = 0;
        const auto [op_ns, base_ns] = korvel::bench::compare(
            kRounds, 1, [&] { folded = int_at(*fold(spec, {}, aggs), 0); },
            [&] {
                scanned = 0;
                t.ordinary_scan(spec, [&](const RecordBatch& b) {
                    for (const std::int32_t v : b.columns()[0].materialized().as<Int32Array>().values)
                        scanned += v;
                });
            });
        require(folded == scanned, "fold differs from the scan");
        count_roads(state, spec, {}, aggs);
        const auto condition =
            korvel::storage::codec::rleblock::condition_from_constant(ScalarValue::int32(10), 3);
        std::vector<std::shared_ptr<const korvel::storage::segment::SegmentReader>> readers;
        for (const auto& p : t.segments) readers.push_back(t.manager->cached_segment_reader(p));
        state.counters["ceiling"] = base_ns / fastest([&] { runs_floor(readers, condition); });
        for (auto _ : state) benchmark::DoNotOptimize(fold(spec, {}, aggs));
        report(state, base_ns, op_ns);
    });
}

using CountSum = std::unordered_map<std::int64_t, std::pair<std::int64_t, std::int64_t>>;

CountSum hand_group(const std::vector<std::int64_t>& keys) {
    const MetaTable& t = meta_table();
    CountSum m;
    for (std::size_t i = 0; i < kRows; ++i) {
        auto& e = m[keys[i]];
        e.first += 1;
        e.second += t.id[i];
    }
    return m;
}

bool same_groups(const RecordBatch& b, const CountSum& want) {
    if (b.num_rows() != want.size()) return false;
    for (std::size_t r = 0; r < b.num_rows(); ++r) {
        const auto it = want.find(int_at(b, 0, r));
        if (it == want.end() || it->second != std::make_pair(int_at(b, 1, r), int_at(b, 2, r))) return false;
    }
    return true;
}

void group_rows(benchmark::State& state) {
    MetaTable& t = meta_table();
    const scan::ScanSpec spec = t.spec(std::nullopt, {kK, kId});
    const std::vector<AggregateExpr> aggs{agg_of(AggFunc::Count), agg_of(AggFunc::Sum, kId)};
    const std::vector<PlanExpr> by{PlanExpr::column(kK)};
    guarded(state, [&] {
        std::optional<RecordBatch> got;
        CountSum want;
        const auto [op_ns, base_ns] = korvel::bench::compare(
            kRounds, 1, [&] { got = fold(spec, by, aggs); }, [&] { want = hand_group(t.k); });
        require(got && same_groups(*got, want), "fold differs from the loop");
        for (auto _ : state) benchmark::DoNotOptimize(fold(spec, by, aggs));
        report(state, base_ns, op_ns);
    });
}

void group_constant(benchmark::State& state) {
    MetaTable& t = meta_table();
    const scan::ScanSpec spec = t.spec(std::nullopt, {kG, kId});
    const std::vector<AggregateExpr> aggs{agg_of(AggFunc::Count), agg_of(AggFunc::Sum, kId)};
    const std::vector<PlanExpr> by_g{PlanExpr::column(kG)};
    const std::vector<PlanExpr> by_k{PlanExpr::column(kK)};
    guarded(state, [&] {
        std::optional<RecordBatch> got;
        const auto [op_ns, base_ns] = korvel::bench::compare(
            kRounds, 1, [&] { got = fold(spec, by_g, aggs); },
            [&] { benchmark::DoNotOptimize(fold(spec, by_k, aggs)); });
        require(got && same_groups(*got, hand_group(t.g)), "fold differs from the loop");
        const std::uint64_t before = t.chunks_read();
        benchmark::DoNotOptimize(fold(spec, by_g, aggs));
        state.counters["chunks_read"] = static_cast<double>(t.chunks_read() - before);
        for (auto _ : state) benchmark::DoNotOptimize(fold(spec, by_g, aggs));
        report(state, base_ns, op_ns);
    });
}

BENCHMARK(footer_stats)->Iterations(3)->Unit(benchmark::kMillisecond);
BENCHMARK(sum_cache)->Iterations(3)->Unit(benchmark::kMillisecond);
BENCHMARK(runs)->Iterations(3)->Unit(benchmark::kMillisecond);
BENCHMARK(group_rows)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(group_constant)->Iterations(3)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
