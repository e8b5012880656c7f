// ANALYZE TABLE over 10,000,000 sealed rows (INT64 ids, INT64 uniform in [0, 10^6), VARCHAR of 50 values, 1%
// NULLs in each column) in 16 segments, against the loop that decodes the same row groups the same way and
// takes one SipHash-1-3 of each value's key bytes ("decode_hash"), both spread over every core of the
// data-parallel pool, then both on one thread. The statement may take at most 1.5x the loop on all cores.
// Both sides run in alternating rounds and keep their fastest.

#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <numeric>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include <benchmark/benchmark.h>

#include "bench_engine.h"
#include "bench_timing.h"

#include "common/exec_pool.h"
#include "common/siphash.h"
#include "storage/segment/reader.h"
#include "storage/segment/writer.h"
#include "storage/segment_manager/manager_core.h"
#include "types/record_batch.h"

namespace {

namespace fs = std::filesystem;
namespace seg = korvel::storage::segment;
namespace types = korvel::types;
namespace exec_pool = korvel::common::exec_pool;

// Creates two tables through an engine, fills one by writing segment files straight into its
// directory, and times ANALYZE TABLE on it against a loop that decodes and hashes the same files.
// The engine comes first because the column definitions are read back from it. The pair is
// measured with the pool as it stands and then with one thread, so the pool setting is state that
// both sides share and the order of the steps matters. The second table stays empty and shows the
// cost that does not depend on rows.
constexpr std::size_t kSegments = 16;
constexpr std::uint64_t kGroupRows = 65536;

// The generator is passed by reference so that its sequence runs on from batch to batch; a copy
// would give every batch the same values.
types::RecordBatch analyze_bench_rows(const std::vector<types::ColumnDef>& cols, std::size_t first, std::size_t n,
                                      std::mt19937_64& rng) {
    types::Int64Array ids;
    types::Int64Array values;
    types::VarCharArray tags;
    ids.nulls = types::Bitmap::new_cleared(n);
    values.nulls = types::Bitmap::new_cleared(n);
    tags.nulls = types::Bitmap::new_cleared(n);
    // Both bounds are inclusive, so this draws from 1,000,000 values, and the percent draw below
    // hits 0 once in 100 on average.
    std::uniform_int_distribution<std::int64_t> uniform(0, 999'999);
    std::uniform_int_distribution<int> percent(0, 99);
    for (std::size_t i = 0; i < n; ++i) {
        ids.values.push_back(static_cast<std::int64_t>(first + i));
        values.values.push_back(uniform(rng));
        tags.data.push_str("tag-value-" + std::to_string(rng() % 50));
        // A NULL row has had its value pushed all the same, which keeps each array n long and in
        // step with its bitmap. Each column draws for itself, so NULLs in one say nothing about
        // the others.
        if (percent(rng) == 0) ids.nulls.set(i);
        if (percent(rng) == 0) values.nulls.set(i);
        if (percent(rng) == 0) tags.nulls.set(i);
    }
    return types::RecordBatch::try_new(types::Schema{cols}, {types::ColumnArray(std::move(ids)),
                                                             types::ColumnArray(std::move(values)),
                                                             types::ColumnArray(std::move(tags))});
}

void BM_AnalyzeTable(benchmark::State& state) {
    korvel::bench::guarded(state, [&] {
        const std::size_t rows = korvel::bench::scaled(10'000'000);
        const fs::path data = fs::temp_directory_path() / ("korvel-bench-analyze-table-" + std::to_string(::getpid()));
        fs::remove_all(data);
        auto engine = korvel::bench::open_bench_engine(data);
        auto session = korvel::bench::root_session();
        engine->execute(session, "CREATE TABLE t (id INT64, v INT64, tag VARCHAR)");
        engine->execute(session, "CREATE TABLE empty (id INT64, v INT64, tag VARCHAR)");
        // Taking the definitions from the table's own metadata keeps the written segments in line
        // with what the statement reads.
        const std::vector<types::ColumnDef> cols = engine->table_meta("main", "t")->columns;
        const fs::path dir = data / "main" / "t";
        // The manager belongs to the engine, so this reference must not be used after the engine
        // is reset.
        auto& manager = *engine->segment_manager();
        std::vector<fs::path> paths;
        std::mt19937_64 rng(7);
        // Rounded up so that the segments hold every row: 10,000,000 rows give 625,000 each. With
        // 100 rows it is 7, which makes 14 full segments and a fifteenth of 2.
        const std::size_t per_segment = (rows + kSegments - 1) / kSegments;
        for (std::size_t s = 0; s < kSegments; ++s) {
            const std::size_t first = s * per_segment;
            // Rounding up can use up the rows early; in the case of 100 rows, segment index 15
            // would start at row 105 and is not written.
            if (first >= rows) break;
            const std::size_t n = std::min(per_segment, rows - first);
            char name[32];
            std::snprintf(name, sizeof(name), "seg_%05zu.dat", s + 1);
            paths.push_back(dir / name);
            auto w = seg::SegmentWriter::create(manager.ctx(), paths.back(), cols, kGroupRows, {}, 1);
            // Batches are cut to the row group size: 625,000 rows make nine of 65,536 and a last
            // one of 35,176.
            for (std::size_t at = 0; at < n; at += kGroupRows) {
                w.append_batch(analyze_bench_rows(cols, first + at, std::min<std::size_t>(kGroupRows, n - at), rng));
            }
            std::move(w).seal({}, 0);
            // The file was written without going through the manager, so anything it caches for
            // this path is dropped once the file is complete.
            manager.invalidate_segment_caches(paths.back());
        }

        std::uint64_t sink = 0;
        const auto analyze = [&] {
            sink += engine->execute(session, "ANALYZE TABLE t").affected_count();
        };
        // The same decode of every row group, spread over the pool the same way, and one hash per value.
        const auto decode_hash = [&] {
            // Row groups of all files go into one flat list, so the pool gets a task per row group
            // and not per file. Each entry shares ownership of its reader, which keeps it alive
            // while tasks use it.
            std::vector<std::pair<std::shared_ptr<const seg::SegmentReader>, std::size_t>> groups;
            for (const fs::path& p : paths) {
                auto reader = manager.cached_segment_reader(p);
                for (std::size_t g = 0; g < reader->row_group_count(); ++g) groups.emplace_back(reader, g);
            }
            // Each task writes only its own slot, so no lock is needed. The shared sink is not
            // atomic and is therefore added to only after the pool has run.
            std::vector<std::uint64_t> sums(groups.size(), 0);
            exec_pool::run(groups.size(), [&](std::size_t i) {
                const auto& [reader, g] = groups[i];
                std::vector<std::size_t> positions(reader->columns().size());
                std::iota(positions.begin(), positions.end(), std::size_t{0});
                const types::RecordBatch batch = reader->read_row_group(g, positions, true, false);
                // The buffer is local to the task, since tasks on different threads must not share
                // it, and is reused for all values of the row group.
                std::vector<std::uint8_t> key;
                std::uint64_t sum = 0;
                for (const types::ColumnArray& c : batch.columns()) {
                    for (std::size_t row = 0; row < c.len(); ++row) {
                        key.clear();
                        c.append_key_bytes(row, key);
                        sum += korvel::common::siphash::siphash13(key);
                    }
                }
                sums[i] = sum;
            });
            for (std::uint64_t s : sums) sink += s;
        };

        // Read before the pool is cut to one thread, so it is the thread count of the first
        // comparison.
        const std::size_t threads = exec_pool::concurrency();
        for (auto _ : state) {
            const auto [all_ns, all_base_ns] = korvel::bench::compare(3, 1, analyze, decode_hash);
            korvel::bench::set_ratio_counters(state, "all_cores_", "analyze", all_ns, "decode_hash", all_base_ns);
            state.counters["threads"] = static_cast<double>(threads);
            // With 8 threads and 2 s for 10,000,000 rows this gives 625,000 rows per second per
            // thread.
            state.counters["rows_per_s_per_thread"] =
                static_cast<double>(rows) / (all_ns / 1e9) / static_cast<double>(threads);
            // What the statement costs whatever the rows: its flush and its catalog save.
            double fixed_ns = 1e300;
            // The fastest of three is kept, and it is measured before the pool is changed, so it
            // belongs to the same setting as the first comparison.
            for (int r = 0; r < 3; ++r) {
                fixed_ns = std::min(fixed_ns, korvel::bench::batch_ns(1, [&] {
                    sink += engine->execute(session, "ANALYZE TABLE empty").affected_count();
                }));
            }
            state.counters["empty_table_analyze_ns"] = fixed_ns;
            // From here both the statement and the loop run on a pool of one thread.
            exec_pool::init(1);
            const auto [one_ns, one_base_ns] = korvel::bench::compare(2, 1, analyze, decode_hash);
            korvel::bench::set_ratio_counters(state, "one_thread_", "analyze", one_ns, "decode_hash", one_base_ns);
            state.counters["one_thread_rows_per_s"] = static_cast<double>(rows) / (one_ns / 1e9);
            // Ends the one-thread setting, which would otherwise carry over into a further
            // iteration's first comparison.
            exec_pool::init(0);
        }
        benchmark::DoNotOptimize(sink);
        // The engine is shut down and released before its data directory is deleted.
        engine->shutdown();
        engine.reset();
        fs::remove_all(data);
    });
}

}  // namespace

// One iteration runs both comparisons with their own rounds, so the counters hold the results and
// the printed time is only their total.
BENCHMARK(BM_AnalyzeTable)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK_MAIN();
