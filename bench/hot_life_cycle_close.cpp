// The close of day of a HOT table against its parts run alone, in the same run.
//
// - `close_of_day`: 1,000,000 buffered rows (id INT64 PRIMARY KEY, p INT64 over 4 partitions, ts TIMESTAMP,
//   v FLOAT64) in a HOT table partitioned by p. Each round loads a fresh table twice (untimed) and times
//   `Engine::close_of_day_archive` on one and, on the other, `Engine::flush_table_buffers`, the 4
//   `compactor::optimize_partition` calls and the index rebuild under the table lock. Counters: the close's
//   steps from its events (`flush_seal_evict_ms`, `compact_ms`, `rebuild_record_ms`), `close_ms`,
//   `parts_ms` (the fastest round of each side) and `close_x_parts` (goal at most 1.3).
//   `KORVEL_BENCH_SCALE` divides the row count.

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include "base/log.h"
#include "bench_engine.h"
#include "bench_timing.h"
#include "sql/execution/ddl/table/index_rebuild_lock.h"
#include "storage/compaction/compactor.h"
#include "storage/segment_manager/manager_core.h"
#include "storage/segment_manager/write_sections.h"

namespace {

namespace fs = std::filesystem;
namespace engine_ns = korvel::sql::execution::engine;
namespace compactor = korvel::storage::compaction::compactor;
namespace log = korvel::common::log;

constexpr int kRounds = 3;
constexpr int kPartitions = 4;
constexpr std::size_t kStatementRows = 10'000;

struct Loaded {
    fs::path dir;
    std::shared_ptr<engine_ns::Engine> engine;
    ~Loaded() {
        if (engine) engine->shutdown();
        engine.reset();
        std::error_code ec;
        fs::remove_all(dir, ec);
    }
};

std::unique_ptr<Loaded> load_table(const std::string& name, std::size_t rows) {
    auto l = std::make_unique<Loaded>();
    l->dir = fs::temp_directory_path() / fmt::format("korvel-bench-close-{}-{}", ::getpid(), name);
    fs::remove_all(l->dir);
    fs::create_directories(l->dir);
    l->engine = korvel::bench::open_bench_engine(l->dir);
    engine_ns::Session s = korvel::bench::root_session();
    l->engine->execute(s, "CREATE TABLE h (id INT64 PRIMARY KEY, p INT64, ts TIMESTAMP, v FLOAT64) PARTITION BY p "
                          "HOT BY (ts) INDEX (id) CLOSE AT '16:05'");
    for (std::size_t first = 0; first < rows; first += kStatementRows) {
        std::string sql = "INSERT INTO h VALUES ";
        const std::size_t end = std::min(rows, first + kStatementRows);
        for (std::size_t id = first; id < end; ++id) {
            if (id != first) sql += ", ";
            fmt::format_to(std::back_inserter(sql), "({}, {}, '2024-05-17 08:{:02}:{:02}', {}.5)", id,
                           id % kPartitions, (id / 60) % 60, id % 60, id % 1000);
        }
        l->engine->execute(s, sql);
    }
    return l;
}

// The time of the last event with the message; the epoch when there is none.
std::chrono::system_clock::time_point last_event(const log::CaptureSink& sink, std::string_view message) {
    std::chrono::system_clock::time_point t{};
    for (const auto& e : sink.events()) {
        if (e.message == message) t = e.time;
    }
    return t;
}

double ms(std::chrono::system_clock::time_point a, std::chrono::system_clock::time_point b) {
    return std::chrono::duration<double, std::milli>(b - a).count();
}

void close_of_day(benchmark::State& state) {
    const std::size_t rows = korvel::bench::scaled(1'000'000);
    double close_best = 1e300, parts_best = 1e300, flush_ms = 0, compact_ms = 0, rebuild_ms = 0;
    for (auto _ : state) {
        for (int r = 0; r < kRounds; ++r) {
            {
                std::unique_ptr<Loaded> l = load_table("close", rows);
                log::ScopedCapture cap;
                const double s = korvel::bench::seconds_of([&] { l->engine->close_of_day_archive("main", "h"); });
                if (s * 1e3 < close_best) {
                    close_best = s * 1e3;
                    const log::CaptureSink& sink = cap.sink();
                    const auto started = last_event(sink, "close-of-day: flushing table resident data to history");
                    const auto evicted = last_event(sink, "close-of-day: resident state evicted before optimization");
                    const auto compacted = last_event(sink, "requested partition optimization completed");
                    const auto closed = last_event(sink, "close-of-day: table resident state evicted and optimized");
                    flush_ms = ms(started, evicted);
                    compact_ms = ms(evicted, compacted);
                    rebuild_ms = ms(compacted, closed);
                }
            }
            {
                std::unique_ptr<Loaded> l = load_table("parts", rows);
                engine_ns::Engine& e = *l->engine;
                const auto meta = e.existing_table_meta("main", "h");
                log::ScopedCapture cap;  // the same sink cost as the close's side
                const double s = korvel::bench::seconds_of([&] {
                    e.flush_table_buffers("main", "h");
                    korvel::storage::compaction::CompactionContext ctx(e.data_dir(), e.segment_manager());
                    for (int p = 0; p < kPartitions; ++p) {
                        compactor::optimize_partition(ctx, "main", "h", *meta, std::to_string(p));
                    }
                    e.segment_manager()->with_table_mutation_lock("main", "h", [&] {
                        korvel::sql::execution::dml_insert::write::index_rebuild_under_table_lock(e, "main", "h", *meta,
                                                                                              meta->columns);
                    });
                });
                parts_best = std::min(parts_best, s * 1e3);
            }
        }
    }
    state.counters["flush_seal_evict_ms"] = flush_ms;
    state.counters["compact_ms"] = compact_ms;
    state.counters["rebuild_record_ms"] = rebuild_ms;
    state.counters["close_ms"] = close_best;
    state.counters["parts_ms"] = parts_best;
    state.counters["close_x_parts"] = close_best / parts_best;
}
BENCHMARK(close_of_day)->Unit(benchmark::kMillisecond)->Iterations(1);

}  // namespace

BENCHMARK_MAIN();
