// Whole-table scans through both roads of the scan operator, against baselines measured in the same run:
// the decode floor (`SegmentReader::decode_column` of the same chunks in a plain loop) plus a hand loop
// over plain arrays doing the same filtering.
// Data: 10,000,000 rows of INT64 a uniform in [0, 1000), INT64 b ascending, FLOAT64 c a random walk, in
// 8192-row groups, 10 segments of 1,000,000 rows, zstd-framed chunks, written once into a scratch data
// directory and read from the page cache; the reader cache at the server's default size holds them once
// read.
// - `baselines`: the floors' and hand loops' own rates on one thread (Mrows/s) and the floor's scaling to
//   eight threads (`floor_per_core`), whatever road is built.
// - `one_thread/<road>`: `SELECT a, b, c FROM t WHERE a < 100` on a pool of one thread (`speed` = floor of
//   a, b, c plus the loop over the road's time; goal at least 0.8).
// - `count_sum/<road>`: `count(*), sum(b)` with that filter, the rows summed as they arrive (`speed` against
//   the floor of a and b plus the loop, goal at least 0.8; `mrows_per_s`, goal at least 160;
//   `floor_mrows_per_s`, the rate of the floor of a and b alone, one thread: the ceiling where it is lower).
// - `eight_threads/<road>`: the same query on a pool of eight (`per_core` = one-thread time over eight times
//   the eight-thread time; goal at least 0.7), with `memcpy_per_core`, memcpy of the decoded bytes split
//   the same way, beside it.
// - `cluster_range`: `b` in a range inside one row group of one segment of the clustered table (`cost` =
//   its time over the full scan's; goal at most 0.02; `segments_read`, `row_groups_read` from the scan
//   statistics, `segment_opens` from the segment-read hook).
// - `limit_10/<road>`: `LIMIT 10` (`row_groups_decoded`: from the statistics on the materialized road, the
//   cursor's position inline; goal at most 8; no counter sees the decode thread's row groups, so with
//   decode-ahead `segment_opens` (1: it stayed in the first segment's 123 row groups), `stop_ms`, the
//   longest its thread lived on once the limit was met while the operator stayed open, and
//   `stopped_while_open`; `us` is the call's time on every road).
// - `decode_ahead`: the streaming road with its decode thread against the parallel materialized road on a
//   pool of eight (`speed`; goal at least 0.9), and `ceiling`, the decode floor on the background decode
//   pool (`bg_threads`) against the floor on the data-parallel pool.
// Each figure comes from the fastest of alternating rounds.

#include <benchmark/benchmark.h>

#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "base/error.h"
#include "bench_rows.h"
#include "bench_timing.h"
#include "common/exec_permits.h"
#include "common/exec_pool.h"
#include "sql/execution/operators/scan.h"
#include "sql/execution/scan/cursor.h"
#include "sql/execution/scan/executor.h"
#include "sql/execution/scan/scan_spec.h"
#include "sql/execution/scan/segment_read.h"
#include "storage/catalog/schema/table_meta.h"
#include "storage/hot_store/manager.h"
#include "storage/memtable/store.h"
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
namespace exec_pool = korvel::common::exec_pool;
using korvel::sql::planner::BinaryOperator;
using korvel::sql::planner::PlanExpr;
using korvel::storage::catalog::schema::TableMeta;
using korvel::storage::segment::SegmentReader;
using korvel::storage::segment_manager::SegmentManager;
using types::ColumnArray;
using types::ColumnDef;
using types::DataType;
using types::RecordBatch;
using types::ScalarValue;

constexpr std::size_t kRows = 10'000'000;
constexpr std::size_t kSegmentRows = 1'000'000;
constexpr std::size_t kGroupRows = 8192;
constexpr std::int64_t kCut = 100;  // a < 100 keeps a tenth

// The rows as plain arrays (the hand loop's input) and as the table's segments.
struct Table {
    Table() : path(fs::temp_directory_path() / ("korvel-bench-scan-" + std::to_string(::getpid()))) {
        fs::remove_all(path);
        fs::create_directories(path / "db" / "t");
        auto parts = korvel::storage::segment::StorageContext::standalone_parts();
        // The server's default: the ten files stay held once read, as in a running engine.
        parts.settings.reader_cache_capacity = 1024;
        manager =
            SegmentManager::create(korvel::storage::segment::StorageContext::create(std::move(parts)), path);
        std::mt19937_64 rng(11);
        std::normal_distribution<double> step(0.0, 1.0);
        a.resize(kRows);
        b.resize(kRows);
        c.resize(kRows);
        double walk = 100.0;
        for (std::size_t i = 0; i < kRows; ++i) {
            a[i] = static_cast<std::int64_t>(rng() % 1000);
            b[i] = static_cast<std::int64_t>(i);
            walk += step(rng);
            c[i] = walk;
        }
        for (std::size_t s = 0; s < kRows / kSegmentRows; ++s) {
            char name[32];
            std::snprintf(name, sizeof name, "seg_%05zu.dat", s + 1);
            const fs::path p = path / "db" / "t" / name;
            auto w = korvel::storage::segment::SegmentWriter::create(manager->ctx(), p, abc_schema(),
                                                                     kGroupRows, {}, 1);
            for (std::size_t first = s * kSegmentRows; first < (s + 1) * kSegmentRows; first += kGroupRows) {
                const std::size_t end = std::min(first + kGroupRows, (s + 1) * kSegmentRows);
                w.append_batch(RecordBatch::try_new(types::Schema{abc_schema()},
                                                    {int64s({a.begin() + first, a.begin() + end}),
                                                     int64s({b.begin() + first, b.begin() + end}),
                                                     float64s({c.begin() + first, c.begin() + end})}));
            }
            std::move(w).seal({}, 0);
            manager->invalidate_segment_caches(p);
            segments.push_back(p);
        }
        meta.name = "t";
        meta.database = "db";
        meta.columns = abc_schema();
        clustered = meta;
        clustered.cluster_key = {"b"};
    }
    ~Table() {
        scan::cursor::stop_decode_threads(std::chrono::seconds(5));
        manager.reset();
        std::error_code ec;
        fs::remove_all(path, ec);
    }

    scan::ScanStorage storage() const { return {path, manager, memtables, hot}; }

    fs::path path;
    std::shared_ptr<SegmentManager> manager;
    std::shared_ptr<korvel::storage::memtable::MemtableStore> memtables =
        korvel::storage::memtable::MemtableStore::create(8192, 30, 8191, 3600);
    std::shared_ptr<korvel::storage::hot_store::HotStoreManager> hot =
        std::make_shared<korvel::storage::hot_store::HotStoreManager>(std::uint64_t{1} << 30);
    std::vector<std::int64_t> a, b;
    std::vector<double> c;
    std::vector<fs::path> segments;
    TableMeta meta, clustered;
};

Table& table() {
    static Table t;
    return t;
}

void set_threads(std::size_t n) {
    exec_pool::init(n);
    korvel::common::ExecPermits::reset_for_testing(n, n);
}

// ---- baselines

// Every chunk of the columns decoded, one row group after another on the calling thread, or a row group a
// task on the data-parallel pool or the background decode pool.
enum class FloorOn { Caller, DataParallel, Background };

std::size_t decode_floor(std::span<const std::size_t> columns, FloorOn on = FloorOn::Caller) {
    Table& t = table();
    std::vector<std::shared_ptr<const SegmentReader>> readers;
    std::vector<std::pair<std::size_t, std::size_t>> groups;
    for (const fs::path& p : t.segments) {
        readers.push_back(t.manager->cached_segment_reader(p));
        for (std::size_t g = 0; g < readers.back()->row_group_count(); ++g)
            groups.emplace_back(readers.size() - 1, g);
    }
    std::atomic<std::size_t> rows{0};
    auto one = [&](std::size_t i) {
        std::size_t n = 0;
        for (const std::size_t col : columns)
            n += readers[groups[i].first]->decode_column(groups[i].second, col, false, false).len();
        rows += n;
    };
    if (on == FloorOn::DataParallel) {
        exec_pool::run(groups.size(), one);
    } else if (on == FloorOn::Background) {
        exec_pool::background_decode_pool().run(groups.size(), one);
    } else {
        for (std::size_t i = 0; i < groups.size(); ++i) one(i);
    }
    return rows;
}

// The query by hand over plain arrays: the passing rows of a, b and c gathered, without a branch (each row
// written at the next place, which advances only for a passing row).
std::size_t hand_select() {
    const Table& t = table();
    std::unique_ptr<std::int64_t[]> oa(new std::int64_t[kRows]), ob(new std::int64_t[kRows]);
    std::unique_ptr<double[]> oc(new double[kRows]);
    std::size_t n = 0;
    for (std::size_t i = 0; i < kRows; ++i) {
        oa[n] = t.a[i];
        ob[n] = t.b[i];
        oc[n] = t.c[i];
        n += t.a[i] < kCut;
    }
    benchmark::DoNotOptimize(oc.get());
    return n;
}

std::pair<std::size_t, std::int64_t> hand_count_sum() {
    const Table& t = table();
    std::size_t n = 0;
    std::int64_t sum = 0;
    for (std::size_t i = 0; i < kRows; ++i) {
        const bool keep = t.a[i] < kCut;
        n += keep;
        sum += keep ? t.b[i] : 0;
    }
    return {n, sum};
}

// ---- the roads

enum class Road { Materialized, Streaming };

scan::ScanSpec make_spec(const TableMeta& meta, std::optional<PlanExpr> filter,
                         std::vector<std::uint64_t> projection,
                         std::optional<std::uint64_t> limit = std::nullopt) {
    korvel::sql::planner::ScanPlan p;
    p.table_name = "t";
    p.schema.columns = meta.columns;
    p.pushed_filter = std::move(filter);
    korvel::sql::planner::LogicalPlan plan(p);
    if (limit)
        plan = korvel::sql::planner::LimitPlan{*limit, 0, korvel::sql::planner::box_plan(std::move(plan))};
    scan::ScanSpec spec = scan::ScanSpec::from_plan(plan, "t", meta.columns, meta);
    spec.projection = std::move(projection);
    return spec;
}

PlanExpr a_below_cut() {
    return PlanExpr::binary(PlanExpr::column(0), BinaryOperator::Lt,
                            PlanExpr::literal(ScalarValue::int64(kCut)));
}

// Calls `each` with every batch the road returns.
void run_road(Road road, const scan::ScanSpec& spec, const TableMeta& meta,
              const std::function<void(const RecordBatch&)>& each, scan::ScanStats::Map* stats = nullptr) {
    Table& t = table();
    if (road == Road::Materialized) {
        scan::MaterializedScan m{spec, meta, meta.columns, t.storage(), "db", stats, std::nullopt, false};
        for (const RecordBatch& b : scan::scan_executor::materialize(m)) each(b);
        return;
    }
    std::optional<korvel::sql::execution::operators::ScanExec> s =
        korvel::sql::execution::operators::ScanExec::create_streaming(spec, t.storage(), meta.columns, meta, "db");
    while (std::optional<RecordBatch> b = s->next_batch()) each(*b);
}

std::size_t count_rows(Road road, const scan::ScanSpec& spec, const TableMeta& meta) {
    std::size_t rows = 0;
    run_road(road, spec, meta, [&](const RecordBatch& b) { rows += b.num_rows(); });
    return rows;
}

std::pair<std::size_t, std::int64_t> count_sum(Road road, const scan::ScanSpec& spec) {
    std::size_t n = 0;
    std::int64_t sum = 0;
    run_road(road, spec, table().meta, [&](const RecordBatch& batch) {
        const ColumnArray& col = batch.columns()[0].materialized();
        const auto* v = col.get_if<types::Int64Array>();
        n += batch.num_rows();
        for (std::size_t i = 0; i < batch.num_rows(); ++i) sum += v->values[i];
    });
    return {n, sum};
}

const char* road_label(Road r) {
    return r == Road::Materialized ? "materialized" : "streaming";
}

using korvel::bench::guarded;

std::size_t expected_select_rows() {
    static const std::size_t n = hand_select();
    return n;
}

// ---- cases

// The baselines alone, whatever road is built: the floors' and hand loops' rates on one thread, and the
// floor's own scaling to eight threads (the ceiling of `per_core`).
void baselines(benchmark::State& state) {
    const std::size_t abc[] = {0, 1, 2};
    const std::size_t ab[] = {0, 1};
    set_threads(1);
    auto best = [](const std::function<void()>& f) { return korvel::bench::compare(3, 1, f, [] {}).first; };
    const double abc_ns = best([&] { benchmark::DoNotOptimize(decode_floor(abc)); });
    const double ab_ns = best([&] { benchmark::DoNotOptimize(decode_floor(ab)); });
    const double select_ns = best([] { benchmark::DoNotOptimize(hand_select()); });
    const double sum_ns = best([] { benchmark::DoNotOptimize(hand_count_sum()); });
    set_threads(8);
    const double abc8_ns = best([&] { benchmark::DoNotOptimize(decode_floor(abc, FloorOn::DataParallel)); });
    for (auto _ : state) benchmark::DoNotOptimize(decode_floor(abc));
    state.counters["floor_abc_mrows_per_s"] = kRows / (abc_ns * 1e-3);
    state.counters["floor_ab_mrows_per_s"] = kRows / (ab_ns * 1e-3);
    state.counters["loop_select_mrows_per_s"] = kRows / (select_ns * 1e-3);
    state.counters["loop_count_sum_mrows_per_s"] = kRows / (sum_ns * 1e-3);
    state.counters["floor_per_core"] = abc_ns / (8 * abc8_ns);
}

void one_thread(benchmark::State& state) {
    const Road road = static_cast<Road>(state.range(0));
    state.SetLabel(road_label(road));
    set_threads(1);
    scan::cursor::set_inline_decode_for_testing(true);
    const scan::ScanSpec spec = make_spec(table().meta, a_below_cut(), {0, 1, 2});
    const std::size_t all[] = {0, 1, 2};
    guarded(state, [&] {
        std::size_t rows = 0;
        const auto [op_ns, base_ns] = korvel::bench::compare(
            3, 1, [&] { rows = count_rows(road, spec, table().meta); },
            [&] {
                benchmark::DoNotOptimize(decode_floor(all));
                benchmark::DoNotOptimize(hand_select());
            });
        for (auto _ : state) benchmark::DoNotOptimize(count_rows(road, spec, table().meta));
        if (rows != expected_select_rows()) state.SkipWithError("row count differs");
        state.counters["speed"] = base_ns / op_ns;
        state.counters["mrows_per_s"] = kRows / (op_ns * 1e-3);
    });
}

void count_sum_case(benchmark::State& state) {
    const Road road = static_cast<Road>(state.range(0));
    state.SetLabel(road_label(road));
    set_threads(1);
    scan::cursor::set_inline_decode_for_testing(true);
    const scan::ScanSpec spec = make_spec(table().meta, a_below_cut(), {1});
    const std::size_t ab[] = {0, 1};
    guarded(state, [&] {
        std::pair<std::size_t, std::int64_t> got;
        const auto [op_ns, base_ns] = korvel::bench::compare(
            3, 1, [&] { got = count_sum(road, spec); },
            [&] {
                benchmark::DoNotOptimize(decode_floor(ab));
                benchmark::DoNotOptimize(hand_count_sum());
            });
        const double floor_ns = korvel::bench::compare(
                                    3, 1, [&] { benchmark::DoNotOptimize(decode_floor(ab)); }, [] {})
                                    .first;
        for (auto _ : state) benchmark::DoNotOptimize(count_sum(road, spec));
        if (got != hand_count_sum()) state.SkipWithError("count or sum differs");
        state.counters["speed"] = base_ns / op_ns;
        state.counters["mrows_per_s"] = kRows / (op_ns * 1e-3);
        state.counters["floor_mrows_per_s"] = kRows / (floor_ns * 1e-3);
    });
}

// memcpy of the decoded bytes of a, b, c in row-group-sized pieces, on one thread or over the pool.
void copy_all(std::vector<std::uint8_t>& dst, const std::vector<std::uint8_t>& src, bool parallel) {
    const std::size_t pieces = kRows / kGroupRows;
    const std::size_t piece = src.size() / pieces;
    auto one = [&](std::size_t i) {
        std::memcpy(dst.data() + i * piece, src.data() + i * piece, piece);
        benchmark::ClobberMemory();
    };
    if (parallel) {
        exec_pool::run(pieces, one);
    } else {
        for (std::size_t i = 0; i < pieces; ++i) one(i);
    }
}

void eight_threads(benchmark::State& state) {
    const Road road = static_cast<Road>(state.range(0));
    state.SetLabel(road_label(road));
    scan::cursor::set_inline_decode_for_testing(true);
    const scan::ScanSpec spec = make_spec(table().meta, a_below_cut(), {0, 1, 2});
    guarded(state, [&] {
        set_threads(1);
        const double one_ns = korvel::bench::compare(
                                  3, 1, [&] { count_rows(road, spec, table().meta); }, [] {})
                                  .first;
        set_threads(8);
        std::size_t rows = 0;
        const double eight_ns = korvel::bench::compare(
                                    3, 1, [&] { rows = count_rows(road, spec, table().meta); }, [] {})
                                    .first;
        std::vector<std::uint8_t> src(kRows * 24, 1), dst(kRows * 24);
        set_threads(1);
        const double copy_one = korvel::bench::compare(
                                    3, 1, [&] { copy_all(dst, src, false); }, [] {})
                                    .first;
        set_threads(8);
        const double copy_eight = korvel::bench::compare(
                                      3, 1, [&] { copy_all(dst, src, true); }, [] {})
                                      .first;
        for (auto _ : state) benchmark::DoNotOptimize(count_rows(road, spec, table().meta));
        if (rows != expected_select_rows()) state.SkipWithError("row count differs");
        state.counters["per_core"] = one_ns / (8 * eight_ns);
        state.counters["memcpy_per_core"] = copy_one / (8 * copy_eight);
        state.counters["mrows_per_s"] = kRows / (eight_ns * 1e-3);
    });
}

// b in [first, first + 100): one row group of the sixth segment.
void cluster_range(benchmark::State& state) {
    set_threads(1);
    scan::cursor::set_inline_decode_for_testing(true);
    const Table& t = table();
    const std::int64_t first = static_cast<std::int64_t>(5 * kSegmentRows + 7 * kGroupRows + 10);
    const PlanExpr range =
        PlanExpr::binary(PlanExpr::binary(PlanExpr::column(1), BinaryOperator::Gte,
                                          PlanExpr::literal(ScalarValue::int64(first))),
                         BinaryOperator::And,
                         PlanExpr::binary(PlanExpr::column(1), BinaryOperator::Lt,
                                          PlanExpr::literal(ScalarValue::int64(first + 100))));
    const scan::ScanSpec pruned = make_spec(t.clustered, range, {0, 1, 2});
    const scan::ScanSpec full = make_spec(t.clustered, std::nullopt, {0, 1, 2});
    guarded(state, [&] {
        std::size_t rows = 0;
        const auto [op_ns, full_ns] = korvel::bench::compare(
            3, 1, [&] { rows = count_rows(Road::Materialized, pruned, t.clustered); },
            [&] { benchmark::DoNotOptimize(count_rows(Road::Materialized, full, t.clustered)); });
        scan::ScanStats::Map stats;
        std::atomic<int> opens{0};
        scan::scan_executor::set_segment_read_hook([&](const fs::path&) { ++opens; });
        run_road(
            Road::Materialized, pruned, t.clustered, [](const RecordBatch&) {}, &stats);
        scan::scan_executor::set_segment_read_hook({});
        for (auto _ : state) benchmark::DoNotOptimize(count_rows(Road::Materialized, pruned, t.clustered));
        if (rows != 100) state.SkipWithError("row count differs");
        const scan::ScanStats& s = stats["t"];
        state.counters["cost"] = op_ns / full_ns;
        state.counters["segments_read"] = static_cast<double>(s.segments);
        state.counters["segments_pruned"] = static_cast<double>(s.segments_pruned);
        state.counters["row_groups_read"] = static_cast<double>(s.row_groups_read);
        state.counters["segment_opens"] = opens.load();
    });
}

// Waits (bounded) until no decode thread is left; the milliseconds it took.
double wait_decode_threads_gone() {
    const auto t0 = std::chrono::steady_clock::now();
    while (scan::cursor::decode_threads_running() != 0 &&
           std::chrono::steady_clock::now() - t0 < std::chrono::seconds(2))
        std::this_thread::sleep_for(std::chrono::microseconds(100));
    return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
}

void limit_10(benchmark::State& state) {
    const int mode = static_cast<int>(state.range(0));  // 0 materialized, 1 inline cursor, 2 decode-ahead
    const char* labels[] = {"materialized", "streaming inline", "streaming decode-ahead"};
    state.SetLabel(labels[mode]);
    set_threads(8);
    scan::cursor::set_inline_decode_for_testing(mode != 2);
    const Table& t = table();
    const scan::ScanSpec spec = make_spec(t.meta, std::nullopt, {0, 1, 2}, 10);
    guarded(state, [&] {
        std::size_t rows = 0;
        auto once = [&] {
            if (mode == 0) return count_rows(Road::Materialized, spec, t.meta);
            std::optional<korvel::sql::execution::operators::ScanExec> s =
                korvel::sql::execution::operators::ScanExec::create_streaming(spec, t.storage(), t.meta.columns, t.meta, "db");
            std::size_t n = 0;
            while (std::optional<RecordBatch> b = s->next_batch()) n += b->num_rows();
            return n;
        };
        const double op_ns = korvel::bench::compare(
                                 5, 5, [&] { rows = once(); }, [] {})
                                 .first;
        for (auto _ : state) benchmark::DoNotOptimize(once());
        if (rows != 10) state.SkipWithError("row count differs");
        if (mode == 0) {
            scan::ScanStats::Map stats;
            run_road(
                Road::Materialized, spec, t.meta, [](const RecordBatch&) {}, &stats);
            state.counters["row_groups_decoded"] = static_cast<double>(stats["t"].row_groups_read);
        } else if (mode == 1) {
            std::optional<korvel::sql::execution::operators::ScanExec> s =
                korvel::sql::execution::operators::ScanExec::create_streaming(spec, t.storage(), t.meta.columns, t.meta, "db");
            while (s->next_batch()) {
            }
            state.counters["row_groups_decoded"] = static_cast<double>(s->cursor()->row_group_position);
        } else {
            // Once the limit is met the decode thread must end while the operator is still open.
            scan::cursor::stop_decode_threads(std::chrono::seconds(5));
            double stop_ms = 0;
            bool stopped = true;
            std::atomic<int> opens{0};
            scan::scan_executor::set_segment_read_hook([&](const fs::path&) { ++opens; });
            for (int round = 0; round < 5; ++round) {
                std::optional<korvel::sql::execution::operators::ScanExec> s =
                    korvel::sql::execution::operators::ScanExec::create_streaming(spec, t.storage(), t.meta.columns, t.meta, "db");
                while (s->next_batch()) {
                }
                stop_ms = std::max(stop_ms, wait_decode_threads_gone());
                stopped = stopped && scan::cursor::decode_threads_running() == 0;
            }
            scan::scan_executor::set_segment_read_hook({});
            state.counters["stop_ms"] = stop_ms;
            state.counters["segment_opens"] = opens.load() / 5.0;
            state.counters["stopped_while_open"] = stopped;
        }
        state.counters["us"] = op_ns * 1e-3;
    });
}

void decode_ahead(benchmark::State& state) {
    set_threads(8);
    const scan::ScanSpec spec = make_spec(table().meta, a_below_cut(), {0, 1, 2});
    guarded(state, [&] {
        std::size_t rows = 0;
        const auto [op_ns, base_ns] = korvel::bench::compare(
            3, 1,
            [&] {
                scan::cursor::set_inline_decode_for_testing(false);
                rows = count_rows(Road::Streaming, spec, table().meta);
            },
            [&] { benchmark::DoNotOptimize(count_rows(Road::Materialized, spec, table().meta)); });
        scan::cursor::set_inline_decode_for_testing(false);
        for (auto _ : state) benchmark::DoNotOptimize(count_rows(Road::Streaming, spec, table().meta));
        if (rows != expected_select_rows()) state.SkipWithError("row count differs");
        state.counters["speed"] = base_ns / op_ns;
        state.counters["bg_threads"] = static_cast<double>(exec_pool::background_decode_pool().threads());
        // The decode thread's chunks run on the background pool, half the data-parallel one: the floor on
        // each bounds what the two roads can reach.
        const std::size_t abc[] = {0, 1, 2};
        const auto [bg_ns, dp_ns] = korvel::bench::compare(
            3, 1, [&] { benchmark::DoNotOptimize(decode_floor(abc, FloorOn::Background)); },
            [&] { benchmark::DoNotOptimize(decode_floor(abc, FloorOn::DataParallel)); });
        state.counters["ceiling"] = dp_ns / bg_ns;
        state.counters["mrows_per_s"] = kRows / (op_ns * 1e-3);
    });
}

}  // namespace

BENCHMARK(baselines)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(one_thread)->Arg(0)->Arg(1)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(count_sum_case)->Name("count_sum")->Arg(0)->Arg(1)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(eight_threads)->Arg(0)->Arg(1)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(cluster_range)->Iterations(3)->Unit(benchmark::kMillisecond);
BENCHMARK(limit_10)->Arg(0)->Arg(1)->Arg(2)->Iterations(5)->Unit(benchmark::kMicrosecond);
BENCHMARK(decode_ahead)->Iterations(1)->Unit(benchmark::kMillisecond);

BENCHMARK_MAIN();
