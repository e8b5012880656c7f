// REPLACE costs, each against a baseline measured in the same run.
//
// A 1,000,000-row table (id INT64 PRIMARY KEY, k INT64, v FLOAT64, s a 16-byte VARCHAR) in one sealed
// segment of 8192-row groups, its primary-location index usable. Every statement runs on a fresh copy of
// the directory (copied and opened outside the timed part, readers and index state warmed first); each
// figure is the fastest of its rounds (`KORVEL_BENCH_SCALE` divides the rounds' row count, not the batch).
// - `replace_index_path`: a REPLACE of 8192 rows against an INSERT of 8192 new keys on the same table.
//   Counters: `new_x_insert` (no key collides; goal at most 1.5) and `collide10_x_insert_plus_syncs` (819
//   keys, spread over the table, collide; goal at most 3) against the INSERT plus the syncs of the segment
//   journals the REPLACE writes, measured as writing, syncing and unlinking one file of the journal's size
//   (the segment's old and new delete bitmaps) with its directory sync, twice (journal, then its
//   settlement) for the one segment changed: `journal_syncs_ns`. `finalize_delete_ns` is the statement's
//   "finalize_delete" phase from its profile (the tombstones of the replaced rows and the row count) and
//   `collide10_before_finalize_x_insert_plus_syncs` the rest of the statement against the same baseline.
//   `next_insert_x_insert`: an INSERT of 8192 new keys right after that REPLACE, on its engine, against
//   the INSERT on a fresh copy (what the REPLACE left the next statement to load).
// - `replace_scan_path`: the segment stage alone with its key set marked unanswerable (every live row
//   group read), 1% of the keys colliding, against reading the whole key column of the segment through
//   the same reader. Counters: `scan_x_key_column_read` (goal at most 2) and
//   `scan_x_key_column_read_plus_sync`, the baseline with one journal's sync added (`journal_sync_ns`).

#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <numeric>
#include <stdexcept>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include "base/log.h"
#include "bench_sealed_table.h"
#include "sql/execution/engine/engine.h"
#include "sql/execution/replace/segment_conflicts.h"
#include "storage/batch_writer/batch_writer.h"
#include "storage/index/index_manager.h"
#include "storage/memtable/key_index.h"
#include "storage/segment/reader.h"

namespace {

namespace fs = std::filesystem;
using korvel::bench::build_sealed_table;

constexpr int kRounds = 3;
constexpr std::int64_t kBatchRows = 8192;

// "verb INTO t VALUES (...)" with the ids given, other columns fixed.
std::string statement(std::string_view verb, const std::vector<std::int64_t>& ids) {
    std::string sql = fmt::format("{} INTO t VALUES ", verb);
    for (std::size_t i = 0; i < ids.size(); ++i) {
        sql += fmt::format("{}({}, 7, 1.5, 'abcdefghijklmnop')", i == 0 ? "" : ", ", ids[i]);
    }
    return sql;
}

// `count` new ids from `first`, after `colliding` stored ids spread evenly over [0, rows).
std::vector<std::int64_t> batch_ids(std::int64_t first, std::int64_t count, std::int64_t colliding,
                                    std::int64_t rows) {
    std::vector<std::int64_t> ids;
    for (std::int64_t i = 0; i < colliding; ++i) ids.push_back(i * (rows / colliding));
    for (std::int64_t i = 0; i < count - colliding; ++i) ids.push_back(first + i);
    return ids;
}

std::shared_ptr<korvel::sql::execution::engine::Engine> warmed_copy(const fs::path& source, const fs::path& scratch) {
    korvel::bench::fresh_sealed_copy(source, scratch);
    auto engine = korvel::bench::open_bench_engine(scratch);
    (void)korvel::bench::sealed_count(*engine, "SELECT count(*) FROM t WHERE k < 10");
    (void)engine->index_manager()->current_state("main", "t",
                                                 korvel::storage::index::index_manager::kPrimaryLocationIndex);
    for (const auto& e : fs::directory_iterator(scratch / "main" / "t")) {
        if (e.path().extension() == ".dat") (void)engine->segment_manager()->cached_segment_reader(e.path());
    }
    return engine;
}

std::vector<fs::path> segment_files(const fs::path& table_dir) {
    std::vector<fs::path> out;
    for (const auto& e : fs::directory_iterator(table_dir)) {
        if (e.path().extension() == ".dat") out.push_back(e.path());
    }
    std::sort(out.begin(), out.end());
    return out;
}

// The microseconds the profile of the last REPLACE captured gives `phase`; 0 when none.
double phase_seconds(const korvel::common::log::CaptureSink& sink, std::string_view phase) {
    double out = 0;
    for (const korvel::common::log::Event& e : sink.events()) {
        if (e.message != "REPLACE execution" && e.message != "slow REPLACE execution") continue;
        for (const korvel::common::log::Field& f : e.fields) {
            if (f.name != "phases_us") continue;
            const std::string key = fmt::format("({}, ", phase);
            const std::size_t at = f.value.find(key);
            if (at != std::string::npos) out = std::stod(f.value.substr(at + key.size())) / 1e6;
        }
    }
    return out;
}

// One journal's write: the bytes written and synced, the directory synced, the file unlinked.
double journal_sync_seconds(const korvel::platform::FileLayer& files, const fs::path& dir, std::size_t bytes) {
    const std::vector<std::uint8_t> payload(bytes, 0x5a);
    const fs::path path = dir / "bench-journal.tmp";
    const double s = korvel::bench::seconds_of([&] {
        korvel::platform::File f = files.open(path, korvel::platform::OpenMode::Truncate);
        f.write_all(payload);
        f.sync();
        files.sync_directory(dir);
    });
    files.try_unlink(path);
    return s;
}

void replace_index_path(benchmark::State& state) {
    korvel::bench::guarded(state, [&] {
        const std::int64_t rows = static_cast<std::int64_t>(std::max<std::size_t>(korvel::bench::scaled(1'000'000), 100'000));
        const fs::path root = fs::temp_directory_path() / fmt::format("korvel-bench-replace-{}", ::getpid());
        fs::remove_all(root);
        const fs::path keyed = build_sealed_table(root, true, static_cast<std::size_t>(rows));
        const std::string insert = statement("INSERT", batch_ids(rows * 2, kBatchRows, 0, rows));
        const std::string replace_new = statement("REPLACE", batch_ids(rows * 3, kBatchRows, 0, rows));
        const std::int64_t colliding = kBatchRows / 10;
        const std::string replace_ten = statement("REPLACE", batch_ids(rows * 4, kBatchRows, colliding, rows));
        const std::string insert_next = statement("INSERT", batch_ids(rows * 5, kBatchRows, 0, rows));

        double insert_s = 1e300, new_s = 1e300, ten_s = 1e300, syncs_s = 1e300, ten_rest_s = 1e300, reload_s = 0;
        double next_s = 1e300;
        for (int round = 0; round < kRounds; ++round) {
            for (int which = 0; which < 3; ++which) {
                auto engine = warmed_copy(keyed, root / "copy");
                if (which == 0) {
                    insert_s = std::min(insert_s, korvel::bench::timed_dml(*engine, insert, kBatchRows, "inserted"));
                    const std::size_t bitmap = static_cast<std::size_t>((rows + 7) / 8);
                    const double one = journal_sync_seconds(engine->files(), root / "copy" / "main" / "t", 2 * bitmap);
                    syncs_s = std::min(syncs_s, 2 * one);
                } else if (which == 1) {
                    new_s = std::min(new_s, korvel::bench::timed_dml(*engine, replace_new, kBatchRows, "replaced"));
                } else {
                    korvel::common::log::ScopedCapture capture;
                    const double s = korvel::bench::timed_dml(*engine, replace_ten,
                                                              static_cast<std::uint64_t>(kBatchRows + colliding),
                                                              "replaced");
                    const double finalize = phase_seconds(capture.sink(), "finalize_delete");
                    if (s < ten_s) reload_s = finalize;
                    ten_s = std::min(ten_s, s);
                    ten_rest_s = std::min(ten_rest_s, s - finalize);
                    next_s = std::min(next_s, korvel::bench::timed_dml(*engine, insert_next, kBatchRows, "inserted"));
                }
                engine->shutdown();
            }
        }
        for (auto _ : state) state.SetIterationTime(ten_s);
        korvel::bench::set_ratio_counters(state, "", "new", new_s * 1e9, "insert", insert_s * 1e9);
        state.counters["collide10_ns"] = ten_s * 1e9;
        state.counters["journal_syncs_ns"] = syncs_s * 1e9;
        state.counters["collide10_x_insert_plus_syncs"] = ten_s / (insert_s + syncs_s);
        state.counters["collide10_x_insert"] = ten_s / insert_s;
        // The index bookkeeping after the statement is durable, and the rest of the statement against the
        // same baseline.
        state.counters["finalize_delete_ns"] = reload_s * 1e9;
        state.counters["collide10_before_finalize_x_insert_plus_syncs"] = ten_rest_s / (insert_s + syncs_s);
        state.counters["next_insert_x_insert"] = next_s / insert_s;
        state.counters["rows"] = static_cast<double>(rows);
        fs::remove_all(root);
    });
}
BENCHMARK(replace_index_path)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(1);

void replace_scan_path(benchmark::State& state) {
    namespace replace = korvel::sql::execution::replace;
    korvel::bench::guarded(state, [&] {
        const std::int64_t rows = static_cast<std::int64_t>(std::max<std::size_t>(korvel::bench::scaled(1'000'000), 100'000));
        const fs::path root = fs::temp_directory_path() / fmt::format("korvel-bench-replace-scan-{}", ::getpid());
        fs::remove_all(root);
        const fs::path keyed = build_sealed_table(root, true, static_cast<std::size_t>(rows));
        replace::ConflictKeySet set{{0}, {}};
        const std::int64_t colliding = rows / 100;
        for (std::int64_t i = 0; i < colliding; ++i) set.keys.insert({korvel::types::ScalarValue::int64(i * 100 + 3)});
        const std::vector<replace::ConflictKeySet> sets = {set};

        double scan_s = 1e300, read_s = 1e300, syncs_s = 1e300;
        for (int round = 0; round < kRounds; ++round) {
            auto engine = warmed_copy(keyed, root / "copy");
            const auto columns = engine->table_meta("main", "t")->columns;
            const std::vector<std::uint64_t> key_column = {0};
            read_s = std::min(read_s, korvel::bench::seconds_of([&] {
                for (const fs::path& p : segment_files(root / "copy" / "main" / "t")) {
                    auto reader = engine->segment_manager()->cached_segment_reader(p);
                    for (std::size_t g = 0; g < reader->row_group_count(); ++g) {
                        benchmark::DoNotOptimize(reader->read_rows(g, columns, key_column));
                    }
                }
            }));
            const std::size_t bitmap = static_cast<std::size_t>((rows + 7) / 8);
            syncs_s = std::min(syncs_s, journal_sync_seconds(engine->files(), root / "copy" / "main" / "t", 2 * bitmap));
            std::uint64_t deleted = 0;
            engine->batch_writer()->with_table_locks("main", "t", [&](const korvel::storage::batch_writer::HeldTableLocks&) {
                const replace::SegmentConflictInput input{.database = "main",
                                                          .table = "t",
                                                          .columns = columns,
                                                          .locations = {},
                                                          .conflict_key_sets = sets,
                                                          .needs_scan = {true},
                                                          .staged = {}};
                scan_s = std::min(scan_s, korvel::bench::seconds_of([&] {
                    deleted = replace::delete_segment_conflicts(*engine, input).rows_removed;
                }));
            });
            if (deleted != static_cast<std::uint64_t>(colliding)) {
                throw std::runtime_error(fmt::format("scan deleted {} rows, not {}", deleted, colliding));
            }
            engine->shutdown();
        }
        for (auto _ : state) state.SetIterationTime(scan_s);
        korvel::bench::set_ratio_counters(state, "", "scan", scan_s * 1e9, "key_column_read", read_s * 1e9);
        state.counters["journal_sync_ns"] = syncs_s * 1e9;
        state.counters["scan_x_key_column_read_plus_sync"] = scan_s / (read_s + syncs_s);
        fs::remove_all(root);
    });
}
BENCHMARK(replace_scan_path)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(1);

}  // namespace

BENCHMARK_MAIN();
