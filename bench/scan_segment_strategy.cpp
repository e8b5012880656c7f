// Strategy execution over the row groups of one sealed segment on one thread, against the decode floor
// measured in the same run: `SegmentReader::decode_column` of the same chunks in a plain loop.
// Data: 8192-row groups of INT64 a uniform in [0, 1000), INT64 b ascending, FLOAT64 c a random walk,
// zstd-framed chunks, the file read into memory.
// - `floor_vs_memcpy/<column>`: each column's floor against a memcpy of its decoded bytes (`speed` =
//   memcpy time over decode time; the decoders reach a fraction of memcpy).
// - `predicate_first_a_lt_100` and `full_decode`: `strategy::execute_segment_strategy` against the floor of
//   the three columns (`speed` = floor time over strategy time; goal at least 0.85), with rows/s.
// - `point_lookup/<n>`: k = v over 65536 sorted rows (groups of 16384, the chunk limit; the group holding
//   the key) through the clustering-key strategy against `FullDecode` plus the filter, reading the first n
//   of (k, v, w) (`speed`; goal at least 20), and `ceiling`, the same baseline over the parts the path
//   cannot avoid (the key chunk's scan and the other columns decoded at the match).
// - `meta_snapshot_prune`: deciding a 128-row-group segment excluded by its cached footer against decoding
//   one of its row groups (`cost` = prune time over decode time; goal at most 0.01).
// Each figure comes from the fastest of alternating batches.

#include <benchmark/benchmark.h>

#include <unistd.h>

#include <cstring>
#include <functional>
#include <filesystem>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "bench_rows.h"
#include "bench_timing.h"
#include "common/exec_pool.h"
#include "sql/execution/scan/read_plan.h"
#include "sql/execution/scan/scan_spec.h"
#include "sql/execution/scan/segment_read.h"
#include "sql/execution/scan/strategy.h"
#include "storage/catalog/schema/table_meta.h"
#include "storage/codec/predicate_scan.h"
#include "storage/segment/context.h"
#include "storage/segment/reader.h"
#include "storage/segment/writer.h"
#include "storage/segment_manager/manager_core.h"
#include "types/column_array.h"
#include "types/record_batch.h"

namespace {

using korvel::bench_rows::abc_schema;
using korvel::bench_rows::float64s;
using korvel::bench_rows::int64s;

namespace fs = std::filesystem;
namespace scan = korvel::sql::execution::scan;
namespace types = korvel::types;
using korvel::storage::catalog::schema::TableMeta;
using korvel::storage::segment::SegmentReader;
using korvel::storage::segment_manager::SegmentManager;
using types::ColumnArray;
using types::ColumnDef;
using types::DataType;
using types::RecordBatch;
using types::ScalarValue;

constexpr std::uint64_t kGroupRows = 8192;
constexpr std::size_t kGroups = 16;
constexpr std::int64_t kPointKey = 31337;

struct Dir {
    Dir() : path(fs::temp_directory_path() / ("korvel-bench-strategy-" + std::to_string(::getpid()))) {
        fs::remove_all(path);
        fs::create_directories(path / "db" / "t");
        manager = SegmentManager::create(
            korvel::storage::segment::StorageContext::create(korvel::storage::segment::StorageContext::standalone_parts()),
            path);
    }
    ~Dir() {
        manager.reset();
        std::error_code ec;
        fs::remove_all(path, ec);
    }
    fs::path write(const std::string& name, const RecordBatch& batch, std::uint64_t group_rows) {
        const fs::path p = path / "db" / "t" / name;
        auto w = korvel::storage::segment::SegmentWriter::create(manager->ctx(), p, batch.schema().columns,
                                                                 group_rows, {}, 1);
        for (std::size_t first = 0; first < batch.num_rows(); first += group_rows) {
            const std::size_t n = std::min<std::size_t>(group_rows, batch.num_rows() - first);
            std::vector<ColumnArray> part;
            for (const auto& c : batch.columns()) part.push_back(c.slice(first, first + n));
            w.append_batch(RecordBatch::try_new(batch.schema_ptr(), std::move(part)));
        }
        std::move(w).seal({}, 0);
        return p;
    }
    fs::path path;
    std::shared_ptr<SegmentManager> manager;
};

Dir& dir() {
    static Dir d;
    return d;
}

RecordBatch abc_rows(std::size_t rows) {
    std::mt19937_64 rng(11);
    std::vector<std::int64_t> a(rows), b(rows);
    std::vector<double> c(rows);
    std::normal_distribution<double> step(0.0, 1.0);
    double walk = 100.0;
    for (std::size_t i = 0; i < rows; ++i) {
        a[i] = static_cast<std::int64_t>(rng() % 1000);
        b[i] = static_cast<std::int64_t>(i);
        walk += step(rng);
        c[i] = walk;
    }
    return RecordBatch::try_new(types::Schema{abc_schema()}, {int64s(std::move(a)), int64s(std::move(b)), float64s(std::move(c))});
}

struct Segment {
    std::shared_ptr<const SegmentReader> reader;
    std::vector<ColumnDef> schema;
    TableMeta meta;
};

const Segment& abc_segment() {
    static const Segment s = [] {
        Segment out;
        out.schema = abc_schema();
        out.meta.name = "t";
        out.meta.columns = out.schema;
        const fs::path p = dir().write("seg_1.dat", abc_rows(kGroupRows * kGroups), kGroupRows);
        out.reader = dir().manager->cached_segment_reader(p);
        return out;
    }();
    return s;
}

std::size_t decode_floor(const SegmentReader& r, std::span<const std::size_t> columns) {
    std::size_t rows = 0;
    for (std::size_t g = 0; g < r.row_group_count(); ++g) {
        for (const std::size_t c : columns) rows += r.decode_column(g, c, false, false).len();
    }
    return rows;
}

struct Scan {
    scan::ScanSpec spec;
    scan::ReadPlan plan;
};

Scan make_scan(const Segment& s, std::optional<korvel::sql::planner::PlanExpr> filter,
               std::vector<std::uint64_t> projection) {
    korvel::sql::planner::ScanPlan p;
    p.table_name = "t";
    p.schema.columns = s.schema;
    p.pushed_filter = std::move(filter);
    Scan out;
    out.spec = scan::ScanSpec::from_plan(korvel::sql::planner::LogicalPlan(p), "t", s.schema, s.meta);
    out.spec.projection = std::move(projection);
    out.plan = scan::ReadPlan::build(out.spec, s.schema, s.meta);
    return out;
}

std::size_t run_strategy(const Segment& s, const Scan& q) {
    std::size_t rows = 0;
    for (std::size_t g = 0; g < s.reader->row_group_count(); ++g)
        rows += scan::strategy::execute_segment_strategy(q.spec, q.plan, s.schema, *s.reader, g).num_rows();
    return rows;
}

korvel::sql::planner::PlanExpr column_op(std::uint64_t column, korvel::sql::planner::BinaryOperator op,
                                         std::int64_t v) {
    using korvel::sql::planner::PlanExpr;
    return PlanExpr::binary(PlanExpr::column(column), op, PlanExpr::literal(ScalarValue::int64(v)));
}

void floor_vs_memcpy(benchmark::State& state) {
    const Segment& s = abc_segment();
    const std::size_t column = static_cast<std::size_t>(state.range(0));
    const std::size_t bytes = kGroupRows * 8;
    std::vector<std::uint8_t> src(bytes, 1), dst(bytes);
    const std::size_t cols[] = {column};
    const auto [decode_ns, copy_ns] = korvel::bench::compare(
        5, 4, [&] { benchmark::DoNotOptimize(decode_floor(*s.reader, cols)); },
        [&] {
            for (std::size_t g = 0; g < kGroups; ++g) {
                std::memcpy(dst.data(), src.data(), bytes);
                benchmark::DoNotOptimize(dst.data());
                benchmark::ClobberMemory();
            }
        });
    for (auto _ : state) benchmark::DoNotOptimize(decode_floor(*s.reader, cols));
    state.SetLabel(s.schema[column].name);
    state.counters["speed"] = copy_ns / decode_ns;
    state.counters["rows_per_s"] = static_cast<double>(kGroupRows * kGroups) / (decode_ns * 1e-9);
}

void strategy_vs_floor(benchmark::State& state, const Scan& q, std::size_t expected_rows,
                       const std::function<void()>& unavoidable = {}) {
    const Segment& s = abc_segment();
    const std::size_t all[] = {0, 1, 2};
    std::size_t rows = 0;
    const auto [op_ns, floor_ns] = korvel::bench::compare(
        5, 4, [&] { rows = run_strategy(s, q); }, [&] { benchmark::DoNotOptimize(decode_floor(*s.reader, all)); });
    for (auto _ : state) benchmark::DoNotOptimize(run_strategy(s, q));
    if (expected_rows != 0 && rows != expected_rows) state.SkipWithError("row count differs");
    state.counters["speed"] = floor_ns / op_ns;
    state.counters["rows_per_s"] = static_cast<double>(kGroupRows * kGroups) / (op_ns * 1e-9);
    state.counters["rows_out"] = static_cast<double>(rows);
    state.counters["strategy"] = static_cast<double>(q.plan.strategy);
    if (unavoidable) state.counters["ceiling"] = floor_ns / korvel::bench::compare(5, 4, unavoidable, [] {}).first;
}

void predicate_first_a_lt_100(benchmark::State& state) {
    const Segment& s = abc_segment();
    const Scan q = make_scan(s, column_op(0, korvel::sql::planner::BinaryOperator::Lt, 100), {0, 1, 2});
    // What two-phase decoding cannot avoid with these codecs: a whole, b and c at the passing rows.
    std::vector<std::vector<std::uint64_t>> passing(kGroups);
    for (std::size_t g = 0; g < kGroups; ++g) {
        const ColumnArray a = s.reader->decode_column(g, 0, false, false);
        for (std::size_t i = 0; i < a.len(); ++i) {
            if (*a.int_at(i) < 100) passing[g].push_back(i);
        }
    }
    const std::size_t rest[] = {1, 2};
    strategy_vs_floor(state, q, 0, [&] {
        for (std::size_t g = 0; g < kGroups; ++g) {
            benchmark::DoNotOptimize(s.reader->decode_column(g, 0, false, false));
            benchmark::DoNotOptimize(s.reader->decode_selected_rows_parallel(g, rest, passing[g]));
        }
    });
}

void full_decode(benchmark::State& state) {
    const Scan q = make_scan(abc_segment(), std::nullopt, {0, 1, 2});
    strategy_vs_floor(state, q, kGroupRows * kGroups);
}

// 65536 rows of k ascending, v uniform in [0, 1000), w a FLOAT64 random walk, in groups of 16384 (the
// chunk limit). Measured on the group holding the key, the one row-group selection keeps.
struct PointSegment {
    Segment segment;
    std::size_t group = 0;
};

const PointSegment& point_segment() {
    static const PointSegment s = [] {
        constexpr std::size_t kRows = 65536;
        PointSegment out;
        Segment& seg = out.segment;
        seg.schema = {ColumnDef::make("k", DataType::Int64), ColumnDef::make("v", DataType::Int64),
                      ColumnDef::make("w", DataType::Float64)};
        seg.meta.name = "t";
        seg.meta.columns = seg.schema;
        seg.meta.cluster_key = {"k"};
        RecordBatch abc = abc_rows(kRows);
        const RecordBatch b = RecordBatch::try_new(
            types::Schema{seg.schema}, {abc.columns()[1], abc.columns()[0], abc.columns()[2]});
        seg.reader = dir().manager->cached_segment_reader(dir().write("seg_2.dat", b, 16384));
        out.group = kPointKey / 16384;
        return out;
    }();
    return s;
}

void point_lookup(benchmark::State& state) {
    const PointSegment& p = point_segment();
    const Segment& s = p.segment;
    std::vector<std::uint64_t> read_set{0, 1, 2};
    read_set.resize(static_cast<std::size_t>(state.range(0)));
    const Scan lookup = make_scan(s, column_op(0, korvel::sql::planner::BinaryOperator::Eq, kPointKey), read_set);
    Scan full = lookup;
    full.plan.strategy = scan::ScanStrategy::FullDecode;
    full.plan.cluster_bounds.reset();
    auto once = [&](const Scan& q) {
        return scan::strategy::execute_segment_strategy(q.spec, q.plan, s.schema, *s.reader, p.group).num_rows();
    };
    std::size_t rows = 0;
    const auto [op_ns, base_ns] =
        korvel::bench::compare(5, 50, [&] { rows = once(lookup); }, [&] { benchmark::DoNotOptimize(once(full)); });
    // What the path cannot avoid with these codecs: scanning the key chunk and decoding the other
    // columns at the matching row.
    const SegmentReader& r = *s.reader;
    const std::vector<std::uint8_t> chunk = r.verify_column_checksum(p.group, 0);
    const std::vector<std::uint64_t> at{static_cast<std::uint64_t>(kPointKey) % 16384};
    std::vector<std::size_t> others;
    for (std::size_t c = 1; c < read_set.size(); ++c) others.push_back(c);
    const double floor_ns = korvel::bench::compare(
        5, 50,
        [&] {
            benchmark::DoNotOptimize(korvel::storage::codec::predicate_scan::scan_block(
                chunk, r.row_group_rows(p.group), r.columns()[0], ScalarValue::int64(kPointKey)));
            benchmark::DoNotOptimize(r.decode_selected_rows_parallel(p.group, others, at));
        },
        [] {}).first;
    for (auto _ : state) benchmark::DoNotOptimize(once(lookup));
    if (lookup.plan.strategy != scan::ScanStrategy::ClusterKey || rows != 1) state.SkipWithError("not a point lookup");
    state.counters["speed"] = base_ns / op_ns;
    state.counters["ceiling"] = base_ns / floor_ns;
}

// 128 groups of the a, b, c rows; the footer as the manager caches it.
void meta_snapshot_prune(benchmark::State& state) {
    static const Segment s = [] {
        Segment out;
        out.schema = abc_schema();
        out.meta.name = "t";
        out.meta.columns = out.schema;
        out.reader = dir().manager->cached_segment_reader(dir().write("seg_3.dat", abc_rows(kGroupRows * 128), kGroupRows));
        return out;
    }();
    const auto snapshot = dir().manager->segment_meta(s.reader->path());
    if (!snapshot || snapshot->row_groups.size() != 128) {
        state.SkipWithError("no snapshot of 128 row groups");
        return;
    }
    // Excluded by the segment-wide bounds, or decided row group by row group (one survives).
    const std::int64_t constant = state.range(0) == 0 ? -1 : 500'000;
    const auto op = state.range(0) == 0 ? korvel::sql::planner::BinaryOperator::Lt : korvel::sql::planner::BinaryOperator::Eq;
    const Scan q = make_scan(s, column_op(1, op, constant), {0, 1, 2});
    std::size_t kept = 0;
    const std::size_t all[] = {0, 1, 2};
    const double decode_ns = korvel::bench::compare(
        5, 20,
        [&] {
            for (const std::size_t c : all) benchmark::DoNotOptimize(s.reader->decode_column(7, c, false, false));
        },
        [] {}).first;
    const double prune_ns = korvel::bench::compare(
        5, 2000, [&] { kept = scan::row_filter::meta_snapshot_prune(*snapshot, q.spec).value_or(std::vector<std::uint64_t>{99}).size(); },
        [] {}).first;
    for (auto _ : state) benchmark::DoNotOptimize(scan::row_filter::meta_snapshot_prune(*snapshot, q.spec));
    if (kept != static_cast<std::size_t>(state.range(0))) state.SkipWithError("unexpected selection");
    state.counters["cost"] = prune_ns / decode_ns;
    state.counters["prune_ns"] = prune_ns;
}

struct OneThread {
    OneThread() { korvel::common::exec_pool::init(1); }
};
const OneThread one_thread;

}  // namespace

BENCHMARK(floor_vs_memcpy)->Arg(0)->Arg(1)->Arg(2)->Iterations(3)->Unit(benchmark::kMillisecond);
BENCHMARK(predicate_first_a_lt_100)->Iterations(3)->Unit(benchmark::kMillisecond);
BENCHMARK(full_decode)->Iterations(3)->Unit(benchmark::kMillisecond);
BENCHMARK(point_lookup)->Arg(3)->Arg(2)->Arg(1)->Iterations(20)->Unit(benchmark::kMicrosecond);


BENCHMARK(meta_snapshot_prune)->Arg(0)->Arg(1)->Iterations(1000)->Unit(benchmark::kMicrosecond);

BENCHMARK_MAIN();
