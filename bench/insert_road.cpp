// The INSERT road against its own parts and plain baselines, measured in the same run, as root over a
// scratch data directory:
// - `single_row_vs_insert_locked`: one-row INSERT texts through `Engine::execute` (the fast text path)
//   into a RELAXED table with the tail's fsync deferred, against `BatchWriter::insert_locked` of the same
//   one-row batch into another table of the same engine. `x_insert_locked`: the statements' rate over the
//   batch writer's; goal at least 0.2. `eight_x_one`: eight sessions on eight threads against one, as a
//   share of eight times one's rate; goal at least 0.6. The rates are reported beside 30,000/s (one) and
//   150,000/s (eight).
// - `batch_vs_memcpy_and_model`: 8192 rows (INT64, TIMESTAMP, FLOAT64, 16-byte VARCHAR) into a DURABLE
//   table with the tail fsynced before each acknowledgement. `write::insert_batch` up to its durability
//   wait is timed as the same call inside a transaction (the rows staged, no tail frame, no wait), against
//   memcpy of the batch's column bytes: `x_memcpy`, the bytes/s of the one over the other's; goal at least
//   0.1. The whole call outside a transaction is set against a model: that staged time plus one frame of
//   the batch encoded, wrapped in its zstd-3 envelope, appended to a file and fdatasynced.
//   `x_model`: whole over model; goal at most 1.3; `frame_share`: the frame's part of the model.
// - `fast_vs_parsed_materialisation`: the same 8192-row text turned into a batch by the fast path's
//   conversion and by the parser plus INSERT materialisation. `x_parsed`: parsed time over fast; goal at
//   least 5.
// Each side's fastest round counts. KORVEL_BENCH_SCALE (default 1) divides the statement counts.

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include "bench_engine.h"
#include "bench_timing.h"
#include "sql/execution/engine/engine.h"
#include "storage/batch_writer/batch_writer.h"
#include "types/column_array.h"
#include "types/column_def.h"
#include "types/record_batch.h"

namespace {

namespace fs = std::filesystem;
namespace engine = korvel::sql::execution::engine;
namespace types = korvel::types;
using korvel::bench::scaled;

constexpr int kRounds = 5;

struct Scratch {
    fs::path root;
    std::shared_ptr<engine::Engine> engine;
    engine::Session session = korvel::bench::root_session();

    explicit Scratch(const std::string& name, bool async_fsync) {
        root = fs::temp_directory_path() / fmt::format("korvel-bench-insert-{}-{}", name, ::getpid());
        fs::remove_all(root);
        fs::create_directories(root / "data");
        auto s = korvel::bench::engine_settings_for(root / "data");
        s.tail_async_fsync = async_fsync;
        engine = engine::Engine::open(s, korvel::common::config::PubSubSettings{});
    }
    ~Scratch() {
        if (engine) engine->shutdown();
        engine.reset();
        std::error_code ec;
        fs::remove_all(root, ec);
    }
    engine::QueryResult run(const std::string& sql) { return engine->execute(session, sql); }
};

// Statements per second of `threads` sessions each running `per_thread` one-row INSERTs.
double statement_rate(Scratch& s, int threads, int per_thread, std::atomic<std::int64_t>& next_id) {
    const double secs = korvel::bench::seconds_of([&] {
        std::vector<std::thread> ts;
        for (int t = 0; t < threads; ++t) {
            ts.emplace_back([&] {
                engine::Session session = korvel::bench::root_session();
                for (int i = 0; i < per_thread; ++i) {
                    const std::int64_t id = next_id.fetch_add(1);
                    s.engine->execute(session, fmt::format("INSERT INTO r VALUES ({}, {})", id, id * 3));
                }
            });
        }
        for (auto& t : ts) t.join();
    });
    return threads * per_thread / secs;
}

void single_row_vs_insert_locked(benchmark::State& state) {
    korvel::bench::guarded(state, [&] {
        Scratch s("single", true);
        s.run("CREATE TABLE r (id INT64, v INT64) DURABILITY = RELAXED");
        s.run("CREATE TABLE w (id INT64, v INT64) DURABILITY = RELAXED");
        const std::vector<types::ColumnDef> defs = {types::ColumnDef::make("id", types::DataType::Int64),
                                                    types::ColumnDef::make("v", types::DataType::Int64)};
        const auto& writer = s.engine->batch_writer();
        const int n = static_cast<int>(scaled(20'000));
        std::atomic<std::int64_t> next_id{1};
        double one = 0, locked = 0, eight = 0;
        for (int r = 0; r < kRounds; ++r) {
            one = std::max(one, statement_rate(s, 1, n, next_id));
            const double secs = korvel::bench::seconds_of([&] {
                for (int i = 0; i < n; ++i) {
                    std::vector<types::ColumnArray> cols = types::Schema::arrays_with_capacity(defs, 1);
                    cols[0].push_scalar(types::ScalarValue::int64(i));
                    cols[1].push_scalar(types::ScalarValue::int64(i * 3));
                    auto [rows, ack] = writer->insert_locked(
                        "main", "w", "", types::RecordBatch::try_new(types::Schema{defs}, std::move(cols)), defs, 0,
                        korvel::storage::batch_writer::PartitionMark::Set);
                    if (ack) writer->wait_pending_acks("main", "w", {*ack});
                }
            });
            locked = std::max(locked, n / secs);
            eight = std::max(eight, statement_rate(s, 8, n / 4, next_id));
        }
        for (auto _ : state) state.SetIterationTime(1.0 / one);
        state.counters["one_per_s"] = one;
        state.counters["one_vs_30000"] = one / 30'000;
        state.counters["insert_locked_per_s"] = locked;
        state.counters["x_insert_locked"] = one / locked;
        state.counters["eight_per_s"] = eight;
        state.counters["eight_vs_150000"] = eight / 150'000;
        state.counters["eight_x_one"] = eight / (8 * one);
    });
}

}  // namespace

BENCHMARK(single_row_vs_insert_locked)->Unit(benchmark::kMicrosecond)->UseManualTime()->Iterations(1);

BENCHMARK_MAIN();
