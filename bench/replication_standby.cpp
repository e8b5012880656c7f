// The standby's side of following, against baselines measured in the same run and directory:
// - `standby_tail_append`: `TailAppend` events of one 16-row frame each, applied in sequence to one
//   memtable's tail on a standby engine (tail append and fdatasync, the memtable registered as spilled, the
//   applied file rewritten: write, fdatasync, rename).
//   `x_syncs` is the apply rate over the rate of those syncs alone on plain files (append 1 frame +
//   fdatasync, then write + fdatasync + rename of a small file), the most the applier could reach here;
//   goal at least 0.7. `x_primary` is the apply rate over a primary's commit rate with one writer inserting
//   16-row statements into a STRICT table; goal at least 0.4. `apply_batched_per_s` and `x_primary_batched`
//   the same with the applied file written once per 256 events, as for events that arrived together.
// Each side runs for a fixed time; the best of the rounds counts. KORVEL_BENCH_SCALE divides the times.

#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <optional>

#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include "bench_engine.h"
#include "base/log.h"
#include "bench_timing.h"
#include "net/standby/applier.h"
#include "platform/fs.h"
#include "storage/durable_tail/row_frame.h"
#include "storage/durable_tail/format.h"
#include "storage/replication/seq_files.h"
#include "types/record_batch.h"

namespace {

namespace fs = std::filesystem;
namespace engine = korvel::sql::execution::engine;
namespace repl = korvel::storage::replication;
namespace standby = korvel::net::standby;
namespace types = korvel::types;
using Clock = std::chrono::steady_clock;

constexpr int kRounds = 3;
constexpr int kRowsPerFrame = 16;

std::chrono::milliseconds run_for() {
    return std::chrono::milliseconds(static_cast<long>(korvel::bench::scaled(800)) + 50);
}

fs::path scratch(const std::string& name) {
    const fs::path dir = fs::temp_directory_path() / fmt::format("korvel-bench-standby-{}-{}", ::getpid(), name);
    fs::remove_all(dir);
    fs::create_directories(dir);
    return dir;
}

std::vector<std::uint8_t> frame_at(std::uint64_t lsn) {
    types::Int64Array a;
    for (int i = 0; i < kRowsPerFrame; ++i) a.values.push_back(static_cast<std::int64_t>(lsn) * kRowsPerFrame + i);
    a.nulls = types::Bitmap::new_cleared(kRowsPerFrame);
    std::vector<types::ColumnArray> cols;
    cols.emplace_back(std::move(a));
    const types::RecordBatch b = types::RecordBatch::try_new(
        types::Schema{{types::ColumnDef::make("id", types::DataType::Int64)}}, std::move(cols));
    return korvel::storage::durable_tail::format::encode_tail_frame(
        korvel::storage::durable_tail::row_frame::encode_row_frame(b), kRowsPerFrame, lsn, 0);
}

// Operations per second of `op` over one timed run.
double rate_of(const std::function<void()>& op) {
    const auto until = Clock::now() + run_for();
    const auto t0 = Clock::now();
    std::uint64_t n = 0;
    while (Clock::now() < until) {
        op();
        ++n;
    }
    return static_cast<double>(n) / std::chrono::duration<double>(Clock::now() - t0).count();
}

class NoStream final : public standby::FrameStream {
  public:
    void send(const standby::Frame&) override {}
    std::optional<standby::Frame> receive() override { return std::nullopt; }
};

// `batch` events applied before the applied file is written once, as the standby's connection loop does
// with events that arrived together (1: every event recorded by itself).
double standby_apply_rate(std::uint64_t batch) {
    const fs::path dir = scratch("apply");
    korvel::common::config::ServerConfig cfg;
    cfg.replication.role = "standby";
    korvel::common::config::EngineStorageSettings s = korvel::common::config::engine_storage_settings(cfg);
    s.data_dir = dir.string();
    s.default_database = "main";
    engine::EngineOptions o;
    o.replication = cfg.replication;
    std::shared_ptr<engine::Engine> e = engine::Engine::open(s, korvel::common::config::PubSubSettings{}, std::move(o));
    engine::Session root = korvel::bench::root_session();
    e->execute(root, "CREATE TABLE t (id INT64)");
    e->set_read_only();
    repl::AppliedSeqFile applied = repl::AppliedSeqFile::open(e->data_dir(), e->files());
    NoStream stream;
    standby::DeferredQueue deferred;
    standby::TailRowCache cache;
    standby::ParkedMemtables parked;
    const korvel::storage::segment::MemtableId id = korvel::storage::segment::new_random_uuid();
    std::uint64_t seq = 0;
    const double rate = rate_of([&] {
        ++seq;
        repl::TailAppendEvent event{.database = "main", .table = "t", .partition_key = "", .frames = frame_at(seq),
                                    .memtable_id = id, .first_sequence = seq, .last_sequence = seq};
        standby::apply_event(repl::ReplicationEvent{std::move(event)}, seq, *e, applied,
                             standby::ApplyContext{stream, deferred, cache, parked}, false);
        if (seq % batch == 0) applied.record(seq);
    });
    e->shutdown();
    fs::remove_all(dir);
    return rate;
}

// The applier's syncs alone: one frame appended and fdatasynced, then a small file written, fdatasynced and
// renamed over its target.
double sync_ceiling_rate() {
    const fs::path dir = scratch("syncs");
    const korvel::platform::FileLayer files;
    korvel::platform::File tail = files.open(dir / "tail", korvel::platform::OpenMode::Append);
    const std::vector<std::uint8_t> frame = frame_at(1);
    std::uint64_t seq = 0;
    const double rate = rate_of([&] {
        tail.write_all(frame);
        tail.sync_data();
        const std::string text = std::to_string(++seq);
        korvel::platform::File f = files.open(dir / "applied.tmp", korvel::platform::OpenMode::Truncate);
        f.write_all(std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
        f.sync_data();
        f = korvel::platform::File();
        files.rename(dir / "applied.tmp", dir / "applied");
    });
    tail = korvel::platform::File();
    fs::remove_all(dir);
    return rate;
}

double primary_commit_rate() {
    const fs::path dir = scratch("primary");
    std::shared_ptr<engine::Engine> e = korvel::bench::open_bench_engine(dir);
    engine::Session root = korvel::bench::root_session();
    e->execute(root, "CREATE TABLE t (id INT64)");
    std::int64_t next = 0;
    const double rate = rate_of([&] {
        std::string sql = "INSERT INTO t VALUES ";
        for (int i = 0; i < kRowsPerFrame; ++i) sql += fmt::format("{}({})", i ? ", " : "", next++);
        e->execute(root, sql);
    });
    e->shutdown();
    fs::remove_all(dir);
    return rate;
}

void standby_tail_append(benchmark::State& state) {
    // The server's log writer is asynchronous; a bench's synchronous stderr lines would be measured instead.
    const auto previous = korvel::common::log::set_sink(nullptr);
    korvel::bench::guarded(state, [&] {
      for (auto _ : state) {
        double apply = 0, batched = 0, syncs = 0, primary = 0;
        for (int r = 0; r < kRounds; ++r) {
            syncs = std::max(syncs, sync_ceiling_rate());
            apply = std::max(apply, standby_apply_rate(1));
            batched = std::max(batched, standby_apply_rate(256));
            primary = std::max(primary, primary_commit_rate());
        }
        state.counters["apply_per_s"] = apply;
        state.counters["apply_batched_per_s"] = batched;
        state.counters["x_primary_batched"] = batched / primary;
        state.counters["syncs_per_s"] = syncs;
        state.counters["primary_commits_per_s"] = primary;
        state.counters["x_syncs"] = apply / syncs;
        state.counters["x_primary"] = apply / primary;
      }
    });
    korvel::common::log::set_sink(previous);
}
BENCHMARK(standby_tail_append)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
