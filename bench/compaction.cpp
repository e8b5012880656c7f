// Compaction against same-run baselines:
// - "rewrite_x_read_write": the unsorted rewrite of a 4,000,000-row partition (INT64, TIMESTAMP, FLOAT64,
//   VARCHAR of 50 values, 10% deleted) in rows per second over a plain read of the same segments plus
//   SegmentWriter::append_batch of their rows;
// - "sort_x_std_sort_1core" / "sort_x_std_sort_pool": the in-memory clustered sort of 1,500,000 random INT64
//   keys over std::sort of the same (key, row) pairs, on one core and with every core;
// - "merge_x_std_sort": the streaming merge of 20,000,000 rows in 16 runs in rows per second over the keys
//   per second of std::sort on the same keys; "external_x_read_write": the whole external compaction of
//   those rows over reading them and writing them once.
// KORVEL_BENCH_SCALE (default 1) divides the row counts for quick runs.

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <numeric>
#include <random>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>
#include <fmt/format.h>
#include <tbb/global_control.h>

#include "bench_rows.h"
#include "bench_timing.h"
#include "common/exec_pool.h"
#include "storage/compaction/clustered_sort.h"
#include "storage/compaction/planning.h"
#include "storage/compaction/stream_merge.h"
#include "storage/segment/reader.h"
#include "storage/segment/writer.h"
#include "storage/segment_manager/manager_core.h"
#include "types/record_batch.h"

namespace {

using korvel::bench::scaled;

namespace fs = std::filesystem;
namespace seg = korvel::storage::segment;
namespace cmp = korvel::storage::compaction;
using korvel::storage::segment_manager::SegmentManager;
using korvel::types::ColumnArray;
using korvel::types::ColumnDef;
using korvel::types::DataType;
using korvel::types::RecordBatch;
using Clock = std::chrono::steady_clock;

// Writes real segment files into a scratch directory and times rewriting, sorting and merging them
// beside simpler work on comparable data. BenchDir owns the directory and the segment manager that
// the file-based cases use. The rewrite case fills a partition through write_partition, the merge
// case writes its own sorted runs, and both use read_write_seconds as a baseline. The sort case
// stays in memory. Most pairs are timed by compare, in nanoseconds, while the merge case also sums
// seconds from since() for its individual stages.
double since(Clock::time_point t0) { return std::chrono::duration<double>(Clock::now() - t0).count(); }

// Paths handed out from here are usable only while the object lives, as the destructor deletes the
// whole tree.
struct BenchDir {
    // The process id keeps benchmark processes running at the same time out of each other's files.
    // root must stay declared before table, whose initializer reads it.
    fs::path root = fs::temp_directory_path() / ("korvel-bench-compact-" + std::to_string(::getpid()));
    fs::path table = root / "d" / "t";
    std::shared_ptr<SegmentManager> manager;
    BenchDir() {
        // Clears whatever an earlier process with the same id may have left, so that segment files
        // start from an empty directory.
        fs::remove_all(root);
        fs::create_directories(table);
        seg::StorageContext::Parts parts = seg::StorageContext::standalone_parts();
        parts.settings = seg::StorageSettings::installed();
        manager = SegmentManager::create(seg::StorageContext::create(std::move(parts)), root);
    }
    ~BenchDir() { fs::remove_all(root); }
};

using korvel::bench_rows::wide_batch;
using korvel::bench_rows::wide_columns;

// Segments of `rows` rows in all, `per_segment` each, every tenth row deleted when asked.
std::vector<fs::path> write_partition(BenchDir& d, const std::vector<ColumnDef>& schema, std::size_t rows,
                                      std::size_t per_segment, bool deletes,
                                      const std::function<RecordBatch(std::size_t, std::size_t)>& make) {
    std::vector<fs::path> out;
    // File numbers start at 1: 4,000,000 rows at 1,000,000 per segment give seg_00001.dat to
    // seg_00004.dat.
    for (std::size_t first = 0, k = 1; first < rows; first += per_segment, ++k) {
        // The last segment takes what is left, so it may be shorter than the others.
        const std::size_t n = std::min(per_segment, rows - first);
        const fs::path p = d.table / fmt::format("seg_{:05}.dat", k);
        auto w = seg::SegmentWriter::create(d.manager->ctx(), p, schema, 8192, {}, 3);
        // make receives the first row within the whole partition and a count. A segment of
        // 1,000,000 rows is fed as 15 batches of 65,536 and a final one of 16,960.
        for (std::size_t b = 0; b < n; b += 65536) w.append_batch(make(first + b, std::min<std::size_t>(65536, n - b)));
        std::vector<std::uint8_t> bitmap;
        std::uint64_t deleted = 0;
        if (deletes) {
            // One bit per row, rounded up to whole bytes: 1,000,000 rows need 125,000 bytes, and 9
            // rows would need 2.
            bitmap.assign((n + 7) / 8, 0);
            // Rows are counted from the start of each segment, not of the partition. Row 10 sets
            // bit 2 of byte 1. The counter advances with each bit set, so the number given to seal
            // agrees with the bitmap.
            for (std::size_t r = 0; r < n; r += 10, ++deleted) bitmap[r / 8] |= static_cast<std::uint8_t>(1u << (r % 8));
        }
        // Sealing takes the writer as an rvalue, so nothing may be appended after it. Without
        // deletes it receives an empty bitmap and a zero count.
        std::move(w).seal(bitmap, deleted);
        out.push_back(p);
    }
    return out;
}

// Reads every row group of the segments and writes their rows into one new segment.
double read_write_seconds(BenchDir& d, const std::vector<fs::path>& inputs, const std::vector<ColumnDef>& schema) {
    const auto t0 = Clock::now();
    auto w = seg::SegmentWriter::create(d.manager->ctx(), d.table / "baseline.out", schema, 8192, {}, 3);
    for (const fs::path& p : inputs) {
        seg::SegmentReader r = d.manager->open_segment_reader(p);
        for (std::size_t g = 0; g < r.row_group_count(); ++g) {
            // The lambda lists the column indices 0 to schema.size() - 1, so every column is read
            // and the batch matches the writer's schema.
            RecordBatch b = r.read_rows(g, schema, [&] {
                std::vector<std::uint64_t> all(schema.size());
                std::iota(all.begin(), all.end(), 0);
                return all;
            }());
            w.append_batch(b);
        }
    }
    std::move(w).seal({}, 0);
    // Taken after sealing, so finishing the file is included and deleting it is not. The
    // benchmarks pass this value only to DoNotOptimize and use the time that compare reports.
    const double s = since(t0);
    fs::remove(d.table / "baseline.out");
    return s;
}

void BM_UnsortedRewrite(benchmark::State& state) {
    BenchDir d;
    const std::size_t rows = scaled(4'000'000);
    const auto schema = wide_columns();
    // Written once, before any timing. Every round of both sides reads these same files, so the
    // compaction under test has to leave its inputs in place.
    const auto inputs = write_partition(d, schema, rows, 1'000'000, true, wide_batch);
    cmp::CompactionContext ctx(d.root, d.manager);
    double ratio = 0, rate = 0;
    for (auto _ : state) {
        auto [op, base] = korvel::bench::compare(
            3, 1,
            [&] {
                // The two empty braces stand where the external merge case passes its cluster key;
                // leaving them empty is what selects a rewrite without sorting.
                cmp::PartitionJob job{ctx, "d", "t", d.table, std::nullopt, inputs, schema, {}, {}, std::nullopt, 8192, 3};
                cmp::CompactionOutcome out = cmp::clustered::compact_partition(job);
                benchmark::DoNotOptimize(out);
            },
            [&] { benchmark::DoNotOptimize(read_write_seconds(d, inputs, schema)); });
        ratio = base / op;
        // compare reports nanoseconds, hence the factor: 4,000,000 rows in 2e9 ns are 2,000,000
        // rows per second.
        rate = static_cast<double>(rows) / (op * 1e-9);
    }
    state.counters["rows_per_s"] = rate;
    state.counters["rewrite_x_read_write"] = ratio;
}
BENCHMARK(BM_UnsortedRewrite)->Unit(benchmark::kMillisecond)->Iterations(1);

void BM_ClusteredSort(benchmark::State& state) {
    const std::size_t n = scaled(1'500'000);
    std::mt19937_64 rng(11);
    korvel::types::Int64Array keys;
    for (std::size_t i = 0; i < n; ++i) keys.values.push_back(static_cast<std::int64_t>(rng()));
    keys.nulls = korvel::types::Bitmap::new_cleared(n);
    std::vector<ColumnArray> cols;
    cols.emplace_back(std::move(keys));
    const RecordBatch batch =
        RecordBatch::try_new(korvel::types::Schema{{ColumnDef::make("k", DataType::Int64)}}, std::move(cols));
    // Refers to the column inside batch, so the baseline sorts exactly the keys that the clustered
    // sort sees.
    const auto& values = batch.columns()[0].as<korvel::types::Int64Array>().values;
    const std::vector<std::uint64_t> key{0};
    auto ours = [&] {
        // The row order is rebuilt in each call so that no round starts from an already sorted
        // one. Its allocation is timed, as is that of the pairs in the baseline.
        std::vector<std::uint32_t> order(n);
        std::iota(order.begin(), order.end(), 0u);
        cmp::clustered::sort_by_cluster_key(order, batch, key);
        benchmark::DoNotOptimize(order.data());
    };
    auto baseline = [&] {
        std::vector<std::pair<std::int64_t, std::uint32_t>> pairs(n);
        for (std::uint32_t i = 0; i < n; ++i) pairs[i] = {values[i], i};
        // Pairs compare by key and then by row number, so equal keys end up in row order.
        std::sort(pairs.begin(), pairs.end());
        benchmark::DoNotOptimize(pairs.data());
    };
    double one_core = 0, pool = 0;
    for (auto _ : state) {
        {
            // The limit holds only while this object lives. The inner block ends it before the
            // second comparison, which then runs with the full pool; the baseline std::sort is
            // single-threaded both times.
            tbb::global_control single(tbb::global_control::max_allowed_parallelism, 1);
            auto [op, base] = korvel::bench::compare(3, 1, ours, baseline);
            one_core = base / op;
        }
        auto [op, base] = korvel::bench::compare(3, 1, ours, baseline);
        pool = base / op;
    }
    state.counters["sort_x_std_sort_1core"] = one_core;
    state.counters["sort_x_std_sort_pool"] = pool;
    state.counters["cores"] = static_cast<double>(korvel::common::exec_pool::concurrency());
}
BENCHMARK(BM_ClusteredSort)->Unit(benchmark::kMillisecond)->Iterations(1);

std::vector<ColumnDef> narrow_columns() {
    return {ColumnDef::make("k", DataType::Int64), ColumnDef::make("v", DataType::Int64)};
}

void BM_ExternalMerge(benchmark::State& state) {
    BenchDir d;
    const std::size_t rows = scaled(20'000'000);
    // Integer division, so up to 15 rows are dropped when the scaled count is not a multiple of
    // 16. At full scale each run has 1,250,000 rows.
    const std::size_t per_run = rows / 16;
    const auto schema = narrow_columns();
    // Keys r * 16 + run: each run sorted, the runs interleaved row by row.
    std::vector<fs::path> runs;
    for (std::size_t run = 0; run < 16; ++run) {
        const fs::path p = d.table / ("run" + std::to_string(run) + ".merge");
        auto w = seg::SegmentWriter::create_for_compaction(d.manager->ctx(), p, schema, 8192, 0);
        for (std::size_t b = 0; b < per_run; b += 65536) {
            const std::size_t n = std::min<std::size_t>(65536, per_run - b);
            korvel::types::Int64Array k, v;
            for (std::size_t i = 0; i < n; ++i) {
                // Row 2 of run 3 gets key 2 * 16 + 3 = 35. Across the runs the keys are distinct
                // and cover 0 to 16 * per_run - 1, so the merge has to switch runs after every
                // row.
                k.values.push_back(static_cast<std::int64_t>((b + i) * 16 + run));
                v.values.push_back(static_cast<std::int64_t>(i));
            }
            k.nulls = korvel::types::Bitmap::new_cleared(n);
            v.nulls = korvel::types::Bitmap::new_cleared(n);
            std::vector<ColumnArray> cols;
            cols.emplace_back(std::move(k));
            cols.emplace_back(std::move(v));
            w.append_batch(RecordBatch::try_new(korvel::types::Schema{schema}, std::move(cols)));
        }
        std::move(w).seal({}, 0);
        runs.push_back(p);
    }
    std::mt19937_64 rng(5);
    std::vector<std::int64_t> keys(rows);
    for (auto& k : keys) k = static_cast<std::int64_t>(rng());
    double merge_s = 0, sort_s = 0, external_s = 0, base_s = 0, write_s = 0;
    // The rows really present in the runs; the merge rate uses this count, while the std::sort
    // rate uses rows, the length of keys.
    std::size_t total = 16 * per_run;
    const std::vector<std::uint64_t> key{0};
    cmp::CompactionContext ctx(d.root, d.manager);
    for (auto _ : state) {
        // Copied before the clock starts, so only the sort is timed and keys stays unsorted for
        // another iteration.
        auto copy = keys;
        auto t0 = Clock::now();
        std::sort(copy.begin(), copy.end());
        sort_s += since(t0);
        benchmark::DoNotOptimize(copy.data());

        t0 = Clock::now();
        // Written as the final merge writes: the cluster key as plain blocks, the table's level.
        auto w = seg::SegmentWriter::create(d.manager->ctx(), d.table / "merged.out", schema, 8192, key, 3);
        // Pulls from all 16 runs into the single writer w. Sealing follows inside the timed span,
        // so the merge time includes finishing the output file.
        cmp::stream_merge::merge_runs(*d.manager, runs, schema, key, 8192, w);
        std::move(w).seal({}, 0);
        merge_s += since(t0);
        fs::remove(d.table / "merged.out");

        // Writing the same rows alone, for the share of the merge that is the writer's.
        t0 = Clock::now();
        // Same schema, key and numeric settings as the merge's writer; they have to stay equal for
        // the comparison to isolate the cost of writing.
        auto wa = seg::SegmentWriter::create(d.manager->ctx(), d.table / "alone.out", schema, 8192, key, 3);
        for (std::size_t b = 0; b < total; b += 8192) {
            const std::size_t n = std::min<std::size_t>(8192, total - b);
            korvel::types::Int64Array k, v;
            k.values.resize(n);
            v.values.resize(n);
            // Counting up from b reproduces the key sequence 0 to total - 1 that the merge emits.
            std::iota(k.values.begin(), k.values.end(), static_cast<std::int64_t>(b));
            k.nulls = korvel::types::Bitmap::new_cleared(n);
            v.nulls = korvel::types::Bitmap::new_cleared(n);
            std::vector<ColumnArray> cols;
            cols.emplace_back(std::move(k));
            cols.emplace_back(std::move(v));
            wa.append_batch(RecordBatch::try_new(korvel::types::Schema{schema}, std::move(cols)));
        }
        std::move(wa).seal({}, 0);
        write_s += since(t0);
        fs::remove(d.table / "alone.out");

        // The whole external compaction of the runs' rows as one partition, against read plus write; both
        // take seconds and share the disk with other work, so each is the fastest of three alternations.
        auto [op, base] = korvel::bench::compare(
            3, 1,
            [&] {
                // The cluster key column is given for both key fields here, and runs serves as the
                // input list, so the run files must survive the stages above and each round.
                cmp::PartitionJob job{ctx, "d", "t", d.table, std::nullopt, runs, schema, key, key, std::nullopt, 8192, 3};
                cmp::CompactionOutcome out = cmp::clustered::external_merge_compaction(job, {}, Clock::now());
                benchmark::DoNotOptimize(out);
            },
            [&] { benchmark::DoNotOptimize(read_write_seconds(d, runs, schema)); });
        // These two sums are in nanoseconds while the other totals are in seconds; they are only
        // divided by each other, so the unit cancels.
        external_s += op;
        base_s += base;
    }
    const double it = static_cast<double>(state.iterations());
    state.counters["merge_rows_per_s"] = static_cast<double>(total) * it / merge_s;
    // Both sums span the same iterations, so no iteration count is needed. With 20,000,000 rows
    // each, a 4 s merge and a 2 s sort give 5 million over 10 million, or 0.5.
    state.counters["merge_x_std_sort"] = (static_cast<double>(total) / merge_s) / (static_cast<double>(rows) / sort_s);
    state.counters["external_x_read_write"] = base_s / external_s;
    // The writer's share of the merge: 3 s of writing alone against a 4 s merge gives 0.75.
    state.counters["merge_x_write_alone"] = write_s / merge_s;
}
BENCHMARK(BM_ExternalMerge)->Unit(benchmark::kMillisecond)->Iterations(1);

}  // namespace

BENCHMARK_MAIN();
