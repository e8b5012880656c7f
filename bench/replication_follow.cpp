// The primary's side of following, against baselines measured in the same run:
// - `tail_append_codec`: one `TailAppend` of 1 MiB of frames encoded into its REPL_EVENT body and decoded
//   back, each against memcpy of the same MiB. `encode_x_memcpy` and `decode_x_memcpy` are the codec's
//   bytes/s over memcpy's; goal at least 0.5 each.
// - `strict_writers_with_log`: eight sessions, each inserting 16-row statements into its own STRICT table,
//   on an engine whose replication log feeds one standby session (drained and encoded on its own thread, as
//   a push thread does) against the same on an engine without a log. `with_log_x_without` is the rate with
//   over the rate without; goal at least 0.85. The tail's fsyncs bound both: the figures are the syncs'
//   rate on this machine, not the engine's.
// Each side's best round counts. KORVEL_BENCH_SCALE (default 1) divides the statement counts.

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <filesystem>
#include <thread>

#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include "bench_engine.h"
#include "bench_timing.h"
#include "storage/replication/replication.h"

namespace {

namespace fs = std::filesystem;
namespace engine = korvel::sql::execution::engine;
namespace repl = korvel::storage::replication;
using korvel::bench::scaled;

constexpr int kRounds = 5;

void tail_append_codec(benchmark::State& state) {
    korvel::bench::guarded(state, [&] {
        repl::TailAppendEvent append;
        append.database = "main";
        append.table = "t";
        append.partition_key = "";
        append.frames.resize(1 << 20);
        for (std::size_t i = 0; i < append.frames.size(); ++i) append.frames[i] = static_cast<std::uint8_t>(i * 31);
        append.first_sequence = 1;
        append.last_sequence = 64;
        const repl::ReplicationEvent event{append};
        const std::vector<std::uint8_t> body = event.encode();
        const int n = 20;
        std::size_t sink = 0;
        // A copy into a new block, as the codec's own output is one.
        auto memcpy_op = [&] {
            auto* out = static_cast<std::uint8_t*>(::operator new(append.frames.size()));
            std::memcpy(out, append.frames.data(), append.frames.size());
            sink += out[append.frames.size() / 2];
            ::operator delete(out);
        };
        const auto [encode_ns, memcpy_ns] = korvel::bench::compare(kRounds, n, [&] { sink += event.encode().size(); }, memcpy_op);
        const auto [decode_ns, memcpy2_ns] = korvel::bench::compare(
            kRounds, n, [&] { sink += repl::ReplicationEvent::decode(body).tag(); }, memcpy_op);
        benchmark::DoNotOptimize(sink);
        for (auto _ : state) state.SetIterationTime(encode_ns / 1e9);
        state.counters["encode_ns"] = encode_ns;
        state.counters["decode_ns"] = decode_ns;
        state.counters["memcpy_ns"] = std::min(memcpy_ns, memcpy2_ns);
        state.counters["encode_x_memcpy"] = std::min(memcpy_ns, memcpy2_ns) / encode_ns;
        state.counters["decode_x_memcpy"] = std::min(memcpy_ns, memcpy2_ns) / decode_ns;
    });
}

struct Primary {
    fs::path root;
    std::shared_ptr<engine::Engine> engine;
    std::atomic<bool> stop{false};
    std::thread standby;

    Primary(const std::string& name, bool with_log) {
        root = fs::temp_directory_path() / fmt::format("korvel-bench-repl-{}-{}", name, ::getpid());
        fs::remove_all(root);
        fs::create_directories(root / "data");
        korvel::common::config::ReplicationSettings r;
        r.role = with_log ? "primary" : "none";
        engine = engine::Engine::open(korvel::bench::engine_settings_for(root / "data"),
                                      korvel::common::config::PubSubSettings{}, {.replication = r});
        engine::Session s = korvel::bench::root_session();
        for (int t = 0; t < 8; ++t) engine->execute(s, fmt::format("CREATE TABLE t{} (id INT64, v INT64) DURABILITY = STRICT", t));
        if (!with_log) return;
        auto [tx, rx] = korvel::common::bounded_channel::make<repl::SequencedEvent>(repl::kStandbyQueueCapacity);
        engine->replication_log()->register_standby(std::move(tx));
        standby = std::thread([this, rx = std::move(rx)]() mutable {
            std::size_t bytes = 0;
            while (!stop) {
                std::optional<repl::SequencedEvent> e;
                if (rx.recv_for(e, std::chrono::milliseconds(50)) != korvel::common::bounded_channel::RecvStatus::Item) continue;
                bytes += repl::encode_repl_event(e->seq, *e->event).size();
            }
            benchmark::DoNotOptimize(bytes);
        });
    }
    ~Primary() {
        stop = true;
        if (standby.joinable()) standby.join();
        if (engine) engine->shutdown();
        engine.reset();
        std::error_code ec;
        fs::remove_all(root, ec);
    }
    // Statements per second of eight sessions, one table each.
    double rate(int per_thread, std::atomic<std::int64_t>& next) {
        const double ns = korvel::bench::parallel_ns(8, per_thread, [&](int t, int) {
            thread_local engine::Session session = korvel::bench::root_session();
            const std::int64_t id = next.fetch_add(16);
            std::string sql = fmt::format("INSERT INTO t{} VALUES ", t);
            for (int i = 0; i < 16; ++i) sql += fmt::format("{}({}, {})", i == 0 ? "" : ", ", id + i, i);
            engine->execute(session, sql);
        });
        return 8 * 1e9 / ns;
    }
};

void strict_writers_with_log(benchmark::State& state) {
    korvel::bench::guarded(state, [&] {
        Primary with("with", true);
        Primary without("without", false);
        const int per_thread = static_cast<int>(scaled(200));
        std::atomic<std::int64_t> next{1};
        double with_rate = 0, without_rate = 0;
        for (int r = 0; r < kRounds; ++r) {
            without_rate = std::max(without_rate, without.rate(per_thread, next));
            with_rate = std::max(with_rate, with.rate(per_thread, next));
        }
        for (auto _ : state) state.SetIterationTime(1.0 / with_rate);
        state.counters["with_log_per_s"] = with_rate;
        state.counters["without_log_per_s"] = without_rate;
        state.counters["with_log_x_without"] = with_rate / without_rate;
    });
}

}  // namespace

BENCHMARK(tail_append_codec)->UseManualTime()->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(strict_writers_with_log)->UseManualTime()->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK_MAIN();
