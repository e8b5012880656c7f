// A primary server and a standby following it over 127.0.0.1, each on its own engine and data directory:
// - `lag_at_1000_rows_per_s`: one writer inserts 10 rows every 10 ms into a STRICT table on the primary; a
//   reader on the standby asks for the highest id it sees. `lag_median_ms` and `lag_p99_ms` are the delays
//   from an insert's return to the first answer that shows its rows; goal p99 under 100 ms.
// - `catch_up_events_per_s`: four writers run INSERT, UPDATE, DELETE and FLUSH TABLE on their own tables
//   for a fixed time; `primary_events_per_s` is the primary's numbering rate and `standby_events_per_s` the
//   events the standby applied over the time until it caught up. That time includes the drain after the last
//   write, so `standby_x_primary` stays just under 1 for a standby that keeps the pace; `drain_ms`, the wait
//   from the writers' end to the standby caught up, tells keeping up (a few lag periods, whatever the run's
//   length) from falling behind (a share of the run).
// KORVEL_BENCH_SCALE divides the times.

#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <functional>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <vector>

#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include "base/log.h"
#include "bench_engine.h"
#include "bench_timing.h"
#include "bench_wire_client.h"
#include "net/standby/standby.h"
#include "storage/replication/replication.h"
#include "storage/replication/seq_files.h"

namespace {

namespace fs = std::filesystem;
namespace engine = korvel::sql::execution::engine;
namespace config = korvel::common::config;
namespace repl = korvel::storage::replication;
using Clock = std::chrono::steady_clock;

constexpr const char* kPassword = "lag-bench-pw";

std::shared_ptr<engine::Engine> open_engine(const fs::path& dir, const std::string& role) {
    config::ServerConfig cfg;
    cfg.replication.role = role;
    config::EngineStorageSettings s = config::engine_storage_settings(cfg);
    s.data_dir = dir.string();
    s.default_database = "main";
    engine::EngineOptions o;
    o.replication = cfg.replication;
    o.push_encoder = korvel::protocol::push_message::push_encoder();
    std::shared_ptr<engine::Engine> e = engine::Engine::open(s, config::PubSubSettings{}, std::move(o));
    if (role == "standby") e->set_read_only();
    return e;
}

// A primary serving on a free loopback port and a standby following it; both stopped and removed when
// dropped.
struct Pair {
    Pair() {
        ::setenv("KORVEL_BOOTSTRAP_PASSWORD", kPassword, 1);
        root = fs::temp_directory_path() / fmt::format("korvel-bench-lag-{}", ::getpid());
        fs::remove_all(root);
        primary = open_engine(root / "primary", "primary");
        run("CREATE USER r IDENTIFIED BY 'pw'");
        run("GRANT REPLICATION ON *.* TO r");
        auto cfg = std::make_shared<config::ServerConfig>();
        cfg->server.host = "127.0.0.1";
        port = korvel::bench::free_loopback_port();
        cfg->server.port = port;
        cfg->compression.enabled = false;
        runtime = korvel::net::server::Runtime::create(2);
        runtime->start_blocking_pool(korvel::net::server::blocking_threads_for(*cfg));
        state = korvel::net::server::ServerState::create(cfg, primary);
        stop = std::make_unique<korvel::bench::StopWhenFired>();
        serving = std::thread([this] { korvel::net::server::serve(*runtime, state, *stop); });
        korvel::bench::wait_until_listening(port);
    }
    ~Pair() {
        if (follow) follow->store(true);
        stop->fire();
        serving.join();
        runtime.reset();
        // The follower drops its engine handle once it sees the flag after the connection ends.
        for (int i = 0; i < 3000 && standby && standby.use_count() > 1; ++i) {
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        if (standby) standby->shutdown();
        primary->shutdown();
        fs::remove_all(root);
    }
    void run(const std::string& sql) {
        engine::Session s = korvel::bench::root_session();
        primary->execute(s, sql);
    }
    void start_standby() {
        standby = open_engine(root / "standby", "standby");
        follow = korvel::net::standby::start(
            standby, {.primary_addr = fmt::format("127.0.0.1:{}", port), .user = "r", .password = "pw", .database = "main"});
    }
    std::uint64_t primary_seq() const { return primary->replication_log()->next_seq() - 1; }
    std::uint64_t standby_applied() const {
        return repl::read_seq_file({}, repl::applied_file_path(root / "standby")).value_or(0);
    }
    bool wait_caught_up(std::chrono::seconds limit) const {
        const auto until = Clock::now() + limit;
        while (Clock::now() < until) {
            if (standby_applied() >= primary_seq()) return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        return false;
    }

    fs::path root;
    std::shared_ptr<engine::Engine> primary;
    std::shared_ptr<engine::Engine> standby;
    korvel::net::standby::StopFlag follow;
    std::unique_ptr<korvel::net::server::Runtime> runtime;
    std::shared_ptr<korvel::net::server::ServerState> state;
    std::unique_ptr<korvel::bench::StopWhenFired> stop;
    std::thread serving;
    std::uint16_t port = 0;
};

std::int64_t count_of(const engine::QueryResult& r) {
    const auto* rows = std::get_if<engine::QueryResult::Rows>(&r.value);
    if (rows == nullptr || rows->batches.empty() || rows->batches[0].num_rows() != 1)
        throw std::runtime_error("the query did not return one count");
    return rows->batches[0].columns()[0].scalar(0).as_i64();
}

// The run's error, when one ends it, is the benchmark's; it is not run again.
void guarded_once(benchmark::State& state, const std::function<void()>& body) {
    try {
        body();
    } catch (const std::exception& e) {
        std::fprintf(stderr, "%s\n", e.what());
        state.SkipWithError(e.what());
    }
}

double percentile(std::vector<double> v, double p) {
    if (v.empty()) return 0;
    std::sort(v.begin(), v.end());
    return v[std::min(v.size() - 1, static_cast<std::size_t>(p * static_cast<double>(v.size())))];
}

void lag_at_1000_rows_per_s(benchmark::State& state) {
    const auto previous = korvel::common::log::set_sink(nullptr);
    guarded_once(state, [&] {
        for (auto _ : state) {
            Pair pair;
            pair.run("CREATE TABLE t (id INT64 NOT NULL) DURABILITY = STRICT");
            pair.start_standby();
            if (!pair.wait_caught_up(std::chrono::seconds(60))) throw std::runtime_error("standby did not catch up");
            const auto run_for = std::chrono::milliseconds(static_cast<long>(korvel::bench::scaled(10000)));
            // (last id of the batch, the time its insert returned), in insert order.
            std::vector<std::pair<std::int64_t, Clock::time_point>> batches;
            std::mutex mu;
            std::atomic<bool> done{false};
            std::vector<double> lags;
            std::thread reader([&] {
                engine::Session s = korvel::bench::root_session();
                std::size_t next = 0;
                while (true) {
                    const bool finished = done.load();
                    // Ids are 0, 1, ... in insert order: n rows seen are ids up to n - 1.
                    const std::int64_t seen = count_of(pair.standby->execute(s, "SELECT count(*) FROM t")) - 1;
                    const auto seen_at = Clock::now();
                    std::lock_guard lock(mu);
                    while (next < batches.size() && batches[next].first <= seen) {
                        lags.push_back(std::chrono::duration<double, std::milli>(seen_at - batches[next].second).count());
                        ++next;
                    }
                    if (finished && next == batches.size()) return;
                }
            });
            std::int64_t id = 0;
            const auto start = Clock::now();
            for (auto tick = start; tick < start + run_for; tick += std::chrono::milliseconds(10)) {
                std::this_thread::sleep_until(tick);
                std::string sql = "INSERT INTO t VALUES ";
                for (int i = 0; i < 10; ++i) sql += fmt::format("{}({})", i ? ", " : "", id++);
                pair.run(sql);
                std::lock_guard lock(mu);
                batches.emplace_back(id - 1, Clock::now());
            }
            done.store(true);
            reader.join();
            state.counters["lag_median_ms"] = percentile(lags, 0.5);
            state.counters["lag_p99_ms"] = percentile(lags, 0.99);
            state.counters["batches"] = static_cast<double>(lags.size());
        }
    });
    korvel::common::log::set_sink(previous);
}
BENCHMARK(lag_at_1000_rows_per_s)->Iterations(1)->Unit(benchmark::kMillisecond);

void catch_up_events_per_s(benchmark::State& state) {
    const auto previous = korvel::common::log::set_sink(nullptr);
    guarded_once(state, [&] {
        for (auto _ : state) {
            Pair pair;
            for (int w = 0; w < 4; ++w) pair.run(fmt::format("CREATE TABLE w{} (id INT64 NOT NULL, v INT64) DURABILITY = STRICT", w));
            pair.start_standby();
            if (!pair.wait_caught_up(std::chrono::seconds(60))) throw std::runtime_error("standby did not catch up");
            const std::uint64_t first_seq = pair.primary_seq();
            const auto run_for = std::chrono::milliseconds(static_cast<long>(korvel::bench::scaled(5000)));
            const auto start = Clock::now();
            std::vector<std::thread> writers;
            std::atomic<bool> failed{false};
            for (int w = 0; w < 4; ++w) {
                writers.emplace_back([&, w] {
                    engine::Session s = korvel::bench::root_session();
                    const std::string t = fmt::format("w{}", w);
                    for (std::int64_t i = 0; Clock::now() < start + run_for; ++i) {
                        std::string sql;
                        switch (i % 8) {
                            case 5: sql = fmt::format("UPDATE {} SET v = {} WHERE id = {}", t, i, i - 3); break;
                            case 6: sql = fmt::format("DELETE FROM {} WHERE id = {}", t, i - 5); break;
                            case 7:
                                if (i % 64 == 7) sql = fmt::format("FLUSH TABLE {}", t);
                                break;
                            default: sql = fmt::format("INSERT INTO {} VALUES ({}, 0)", t, i); break;
                        }
                        if (sql.empty()) continue;
                        try {
                            pair.primary->execute(s, sql);
                        } catch (const std::exception& e) {
                            std::fprintf(stderr, "%s: %s\n", sql.c_str(), e.what());
                            failed.store(true);
                            return;
                        }
                    }
                });
            }
            for (std::thread& w : writers) w.join();
            if (failed.load()) throw std::runtime_error("a writer's statement failed");
            const double wrote_s = std::chrono::duration<double>(Clock::now() - start).count();
            const std::uint64_t last_seq = pair.primary_seq();
            if (!pair.wait_caught_up(std::chrono::seconds(300))) throw std::runtime_error("standby did not catch up");
            const double applied_s = std::chrono::duration<double>(Clock::now() - start).count();
            const double events = static_cast<double>(last_seq - first_seq);
            state.counters["primary_events_per_s"] = events / wrote_s;
            state.counters["standby_events_per_s"] = events / applied_s;
            state.counters["standby_x_primary"] = wrote_s / applied_s;
            state.counters["drain_ms"] = (applied_s - wrote_s) * 1000.0;
        }
    });
    korvel::common::log::set_sink(previous);
}
BENCHMARK(catch_up_events_per_s)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
