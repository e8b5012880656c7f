// The INSERT road against its own parts and plain baselines, measured in the same run, as root over a
// scratch data directory:
// - `single_row_vs_insert_locked`: one-row INSERT texts through `Engine::execute` (the fast text path)
//   into a RELAXED table with the tail's fsync deferred, against `BatchWriter::insert_locked` of the same
//   one-row batch into another table of the same engine. `x_insert_locked`: the statements' rate over the
//   batch writer's; goal at least 0.2. `eight_x_one`: eight sessions on eight threads against one, as a
//   share of eight times one's rate; goal at least 0.6. The rates are reported beside 30,000/s (one) and
//   150,000/s (eight). The batch writer's own rate from eight threads (`insert_locked_eight_x_one`) is the
//   ceiling of the second figure: each acknowledgement waits for the tail's group-commit window.
// - `batch_vs_memcpy_and_model`: 8192 rows (INT64, TIMESTAMP, FLOAT64, 16-byte VARCHAR) into a DURABLE
//   table with the tail fsynced before each acknowledgement. `write::insert_batch` up to its durability
//   wait is timed as the same call inside a transaction (the rows staged, no tail frame, no wait), against
//   memcpy of the batch's column bytes, timed before the engine opens: `x_memcpy`, the bytes/s of the one
//   over the other's; goal at least 0.1. The whole call outside a transaction is set against a model: that staged time plus one frame of
//   the batch encoded, wrapped in its zstd-3 envelope, appended to a file and fdatasynced.
//   `x_model`: whole over model; goal at most 1.3; `frame_share`: the frame's part of the model.
// - `fast_vs_parsed_materialisation`: the same 8192-row text turned into a batch by the fast path's
//   conversion and by the parser plus INSERT materialisation. `x_parsed`: parsed time over fast; goal at
//   least 5. `fast_cpu_us` and `parsed_cpu_us`: each road's thread CPU time, which a loaded machine's
//   time slices leave alone (its wall time then moves in steps of a slice).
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
#include "bench_rows.h"
#include "bench_timing.h"
#include "platform/fs.h"
#include "sql/execution/dml_insert/fast_insert.h"
#include "sql/execution/dml_insert/insert_batch.h"
#include "sql/execution/dml_insert/materialize.h"
#include "sql/execution/engine/engine.h"
#include "storage/durable_tail/row_frame.h"
#include "sql/parser/parser.h"
#include "sql/parser/statement.h"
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
        const int n = static_cast<int>(scaled(4000));
        std::atomic<std::int64_t> next_id{1};
        // One-row batches straight into the batch writer from `threads` threads, each waiting for its
        // acknowledgement: the tail's own rate, below the statements.
        auto locked_rate = [&](int threads, int per_thread) {
            const double secs = korvel::bench::seconds_of([&] {
                std::vector<std::thread> ts;
                for (int t = 0; t < threads; ++t) {
                    ts.emplace_back([&] {
                        for (int i = 0; i < per_thread; ++i) {
                            std::vector<types::ColumnArray> cols = types::Schema::arrays_with_capacity(defs, 1);
                            cols[0].push_scalar(types::ScalarValue::int64(i));
                            cols[1].push_scalar(types::ScalarValue::int64(i * 3));
                            auto [rows, ack] = writer->insert_locked(
                                "main", "w", "", types::RecordBatch::try_new(types::Schema{defs}, std::move(cols)),
                                defs, 0, korvel::storage::batch_writer::PartitionMark::Set);
                            if (ack) writer->wait_pending_acks("main", "w", {*ack});
                        }
                    });
                }
                for (auto& t : ts) t.join();
            });
            return threads * per_thread / secs;
        };
        double one = 0, locked = 0, eight = 0, locked_eight = 0;
        for (int r = 0; r < kRounds; ++r) {
            one = std::max(one, statement_rate(s, 1, n, next_id));
            locked = std::max(locked, locked_rate(1, n));
            locked_eight = std::max(locked_eight, locked_rate(8, n / 4));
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
        state.counters["insert_locked_eight_per_s"] = locked_eight;
        state.counters["insert_locked_eight_x_one"] = locked_eight / (8 * locked);
    });
}

constexpr std::size_t kBatchRows = 8192;

const std::vector<types::ColumnDef>& wide_defs() {
    static const std::vector<types::ColumnDef> defs = korvel::bench_rows::wide_columns();
    return defs;
}

// Row i of the 8192-row shape: its id, time, float and 16-byte text.
std::string text_of(std::size_t i) { return fmt::format("text-{:011}", i); }

types::RecordBatch wide_batch() {
    std::vector<types::ColumnArray> cols = types::Schema::arrays_with_capacity(wide_defs(), kBatchRows);
    for (std::size_t i = 0; i < kBatchRows; ++i) {
        cols[0].push_scalar(types::ScalarValue::int64(static_cast<std::int64_t>(i)));
        cols[1].push_scalar(types::ScalarValue::timestamp(1'700'000'000'000'000 + static_cast<std::int64_t>(i)));
        cols[2].push_scalar(types::ScalarValue::float64(static_cast<double>(i) * 0.25));
        cols[3].push_scalar(types::ScalarValue::varchar(text_of(i)));
    }
    return types::RecordBatch::try_new(types::Schema{wide_defs()}, std::move(cols));
}

std::string wide_insert_text() {
    std::string sql = "INSERT INTO b VALUES ";
    for (std::size_t i = 0; i < kBatchRows; ++i) {
        fmt::format_to(std::back_inserter(sql), "{}({}, {}, {}, '{}')", i == 0 ? "" : ", ", i,
                       1'700'000'000'000'000 + static_cast<std::int64_t>(i), static_cast<double>(i) * 0.25, text_of(i));
    }
    return sql;
}

void batch_vs_memcpy_and_model(benchmark::State& state) {
    korvel::bench::guarded(state, [&] {
        // memcpy of the column bytes before the engine opens: once it runs, the same copy measures about
        // ten times slower in this process on this machine (not explained; the engine's threads are idle).
        const std::size_t bytes = kBatchRows * (8 + 8 + 8 + 16);
        std::vector<std::uint8_t> src(bytes, 7), dst(bytes);
        double copy = 1e300;
        for (int r = 0; r < kRounds; ++r) {
            copy = std::min(copy, korvel::bench::batch_ns(1000, [&] {
                               std::memcpy(dst.data(), src.data(), bytes);
                               benchmark::ClobberMemory();
                           }) / 1e9);
        }
        Scratch s("batch", false);
        s.run("CREATE TABLE b (id INT64, ts TIMESTAMP, x FLOAT64, s VARCHAR)");
        auto meta = s.engine->table_meta("main", "b");
        const types::RecordBatch batch = wide_batch();
        namespace write = korvel::sql::execution::dml_insert::write;
        const write::InsertOptions options;
        // The statement owns its batch: each call gets a copy made before its clock starts.
        auto insert = [&](std::uint64_t txn) {
            types::RecordBatch mine = batch;
            std::vector<types::ColumnDef> columns = meta->columns;
            return korvel::bench::seconds_of([&] {
                if (write::insert_batch(*s.engine, "main", "b", *meta, std::move(columns), std::move(mine), txn,
                                        options) != kBatchRows)
                    throw std::runtime_error("insert_batch wrote another row count");
            });
        };
        // The frame's own cost: encoded, wrapped, appended and fdatasynced, as the tail does it.
        const fs::path frame_file = s.root / "frame.bin";
        const int fd = ::open(frame_file.c_str(), O_CREAT | O_WRONLY | O_APPEND, 0644);
        if (fd < 0) throw std::runtime_error("cannot open the frame file");
        auto compressor = korvel::storage::durable_tail::row_frame::Compressor::create();
        if (!compressor) throw std::runtime_error("no zstd context");
        auto frame = [&] {
            std::vector<std::uint8_t> wrapped = korvel::storage::durable_tail::row_frame::wrap_payload(
                *compressor, korvel::storage::durable_tail::row_frame::encode_row_frame(batch));
            if (::write(fd, wrapped.data(), wrapped.size()) != static_cast<ssize_t>(wrapped.size()) ||
                ::fdatasync(fd) != 0)
                throw std::runtime_error("frame append failed");
        };
        double staged = 1e300, whole = 1e300, framed = 1e300;
        for (int r = 0; r < kRounds; ++r) {
            engine::Session txn = korvel::bench::root_session();
            s.engine->execute(txn, "BEGIN");
            staged = std::min(staged, insert(txn.txn()));
            s.engine->execute(txn, "ROLLBACK");
            whole = std::min(whole, insert(0));
            framed = std::min(framed, korvel::bench::seconds_of(frame));
        }
        ::close(fd);
        const double model = staged + framed;
        for (auto _ : state) state.SetIterationTime(whole);
        state.counters["staged_us"] = staged * 1e6;
        state.counters["memcpy_us"] = copy * 1e6;
        state.counters["whole_us"] = whole * 1e6;
        state.counters["x_memcpy"] = copy / staged;
        state.counters["x_model"] = whole / model;
        state.counters["frame_share"] = framed / model;
    });
}

void fast_vs_parsed_materialisation(benchmark::State& state) {
    korvel::bench::guarded(state, [&] {
        Scratch s("materialise", false);
        s.run("CREATE TABLE b (id INT64, ts TIMESTAMP, x FLOAT64, s VARCHAR)");
        const std::string sql = wide_insert_text();
        namespace fast = korvel::sql::execution::dml_insert::fast;
        namespace write = korvel::sql::execution::dml_insert::write;
        namespace parser = korvel::sql::parser;
        double fast_best = 1e300, parsed_best = 1e300, fast_cpu = 1e300, parsed_cpu = 1e300;
        const auto fast_road = [&] {
            auto taken = fast::materialize_fast_insert(*s.engine, "main", sql, 0, "root");
            if (!taken || taken->batch.num_rows() != kBatchRows) throw std::runtime_error("the fast road declined");
        };
        const auto parsed_road = [&] {
            std::vector<parser::Statement> stmts = parser::parse_sql(sql);
            const auto* ins = std::get_if<parser::Statement::Insert>(&stmts.at(0).node);
            if (ins == nullptr) throw std::runtime_error("not parsed as an INSERT");
            write::MaterializedInsert m =
                write::materialize_insert_rows(*s.engine, "main", "b", ins->columns, ins->values, 0);
            if (m.batch.num_rows() != kBatchRows) throw std::runtime_error("the parsed road lost rows");
        };
        for (int r = 0; r < kRounds; ++r) {
            fast_best = std::min(fast_best, korvel::bench::seconds_of(fast_road));
            parsed_best = std::min(parsed_best, korvel::bench::seconds_of(parsed_road));
            fast_cpu = std::min(fast_cpu, korvel::bench::cpu_seconds_of(fast_road));
            parsed_cpu = std::min(parsed_cpu, korvel::bench::cpu_seconds_of(parsed_road));
        }
        for (auto _ : state) state.SetIterationTime(fast_best);
        state.counters["fast_us"] = fast_best * 1e6;
        state.counters["parsed_us"] = parsed_best * 1e6;
        state.counters["x_parsed"] = parsed_best / fast_best;
        state.counters["fast_cpu_us"] = fast_cpu * 1e6;
        state.counters["parsed_cpu_us"] = parsed_cpu * 1e6;
    });
}

}  // namespace

BENCHMARK(single_row_vs_insert_locked)->Unit(benchmark::kMicrosecond)->UseManualTime()->Iterations(1);
BENCHMARK(batch_vs_memcpy_and_model)->Unit(benchmark::kMicrosecond)->UseManualTime()->Iterations(1);
BENCHMARK(fast_vs_parsed_materialisation)->Unit(benchmark::kMicrosecond)->UseManualTime()->Iterations(1);

BENCHMARK_MAIN();
