// Transaction commit and query registry costs, each against a baseline measured in the same run.
//
// Transaction commit:
// - `commit_vs_insert`: COMMIT of a transaction that inserted 1,000 rows (two INT64 columns) into one
//   STRICT table, the tail fsynced before each acknowledgement, against an INSERT of 1,000 such rows
//   outside a transaction into the same table: one tail frame and one sync each. Counters: `commit_ms`,
//   `insert_ms` (the fastest of alternating rounds), `commit_x_insert` (goal at most 1.5) and
//   `transaction_x_insert`, BEGIN, the staged INSERT and COMMIT together over the plain INSERT.
//
// Query registry:
// - `register_vs_locked_map`: `QueryRegistry::register_query` of a 600-byte statement text and the drop of
//   its registration, on 8 threads at once, against the same text normalised (`normalise_statement_text`)
//   and inserted into and erased from a mutex-locked `std::unordered_map`, on 8 threads. Counters:
//   `register_ns` and `locked_map_ns` per call on each thread (the fastest of alternating rounds) and
//   `register_x_locked_map` (goal at most 3); the same on one thread (`one_thread_...`).

#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <unordered_map>
#include <utility>
#include <vector>

#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include "bench_engine.h"
#include "bench_timing.h"
#include "common/query_cancel.h"
#include "sql/execution/query_registry/query_registry.h"

namespace {


// ---- query registry

namespace query_registry = korvel::sql::execution::query_registry;
using korvel::common::query_cancel::CancelToken;

constexpr int kRegistryThreads = 8;
constexpr int kRegistryRounds = 7;

int registry_calls_per_thread() { return static_cast<int>(std::max<std::size_t>(korvel::bench::scaled(20'000), 100)); }

// A 600-byte SELECT laid out over lines, as clients send them.
std::string registry_statement_text() {
    std::string sql = "SELECT\n";
    for (int i = 0; sql.size() < 520; ++i) fmt::format_to(std::back_inserter(sql), "    column_{:02}, \n", i);
    sql += "    last_column\nFROM\n\tsales.orders\nWHERE\n\tstatus = 'paid'\n\tAND region = ";
    while (sql.size() < 600) sql += 'x';
    return sql;
}

// The fastest (registry, baseline) per call on `threads` threads, after one warm-up run of each.
std::pair<double, double> registry_compare_on(int threads) {
    const int calls = registry_calls_per_thread();
    const std::string sql = registry_statement_text();
    // The tokens exist before the timing: the request handler makes each one before it registers.
    std::vector<std::vector<std::shared_ptr<CancelToken>>> tokens(static_cast<std::size_t>(threads));
    for (auto& per_thread : tokens) {
        for (int i = 0; i < calls; ++i) per_thread.push_back(CancelToken::create(0));
    }
    auto registry = query_registry::QueryRegistry::create();
    auto registered = [&](int t, int i) {
        query_registry::QueryRegistration r = query_registry::QueryRegistry::register_query(
            registry, tokens[static_cast<std::size_t>(t)][static_cast<std::size_t>(i)],
            "6f1c2a8e-3b4d-4e5f-9a0b-1c2d3e4f5a6b", "report_reader", "sales", sql);
        benchmark::DoNotOptimize(r.id());
    };
    std::mutex map_mu;
    std::unordered_map<std::uint64_t, std::string> map;
    auto locked_map = [&](int t, int i) {
        const std::uint64_t id = tokens[static_cast<std::size_t>(t)][static_cast<std::size_t>(i)]->query_id();
        std::string info = query_registry::normalise_statement_text(sql);
        {
            std::lock_guard lock(map_mu);
            map.insert_or_assign(id, std::move(info));
        }
        std::lock_guard lock(map_mu);
        map.erase(id);
    };
    korvel::bench::parallel_ns(threads, calls, locked_map);
    korvel::bench::parallel_ns(threads, calls, registered);
    double registry_best = 1e300, map_best = 1e300;
    for (int r = 0; r < kRegistryRounds; ++r) {
        map_best = std::min(map_best, korvel::bench::parallel_ns(threads, calls, locked_map));
        registry_best = std::min(registry_best, korvel::bench::parallel_ns(threads, calls, registered));
    }
    if (!registry->list().empty() || !map.empty()) throw std::runtime_error("entries were left behind");
    return {registry_best, map_best};
}

void register_vs_locked_map(benchmark::State& state) {
    korvel::bench::guarded(state, [&] {
        const auto [register_ns, map_ns] = registry_compare_on(kRegistryThreads);
        const auto [one_register_ns, one_map_ns] = registry_compare_on(1);
        for (auto _ : state) state.SetIterationTime(register_ns * 1e-9);
        korvel::bench::set_ratio_counters(state, "", "register", register_ns, "locked_map", map_ns);
        korvel::bench::set_ratio_counters(state, "one_thread_", "register", one_register_ns, "locked_map", one_map_ns);
    });
}
BENCHMARK(register_vs_locked_map)->Unit(benchmark::kNanosecond)->UseManualTime()->Iterations(1);

// ---- transaction commit

constexpr int kCommitRows = 1000;
constexpr int kCommitRounds = 15;

std::string commit_insert_text(std::int64_t first) {
    std::string sql = "INSERT INTO c VALUES ";
    for (int i = 0; i < kCommitRows; ++i) {
        fmt::format_to(std::back_inserter(sql), "{}({}, {})", i == 0 ? "" : ", ", first + i, (first + i) * 7);
    }
    return sql;
}

void commit_vs_insert(benchmark::State& state) {
    korvel::bench::guarded(state, [&] {
        namespace fs = std::filesystem;
        const fs::path root = fs::temp_directory_path() / fmt::format("korvel-bench-commit-{}", ::getpid());
        fs::remove_all(root);
        fs::create_directories(root / "data");
        auto settings = korvel::bench::engine_settings_for(root / "data");
        settings.tail_async_fsync = false;
        auto engine = korvel::sql::execution::engine::Engine::open(settings, korvel::common::config::PubSubSettings{});
        auto session = korvel::bench::root_session();
        engine->execute(session, "CREATE TABLE c (id INT64, v INT64) DURABILITY = STRICT");
        std::int64_t next = 1;
        double insert = 1e300, commit = 1e300, whole = 1e300;
        for (int r = 0; r < kCommitRounds; ++r) {
            const std::string plain = commit_insert_text(next);
            next += kCommitRows;
            insert = std::min(insert, korvel::bench::seconds_of([&] { engine->execute(session, plain); }));
            const std::string staged = commit_insert_text(next);
            next += kCommitRows;
            auto txn = korvel::bench::root_session();
            const double before = korvel::bench::seconds_of([&] {
                engine->execute(txn, "BEGIN");
                engine->execute(txn, staged);
            });
            const double c = korvel::bench::seconds_of([&] { engine->execute(txn, "COMMIT"); });
            commit = std::min(commit, c);
            whole = std::min(whole, before + c);
        }
        engine->shutdown();
        engine.reset();
        std::error_code ec;
        fs::remove_all(root, ec);
        for (auto _ : state) state.SetIterationTime(commit);
        state.counters["commit_ms"] = commit * 1e3;
        state.counters["insert_ms"] = insert * 1e3;
        state.counters["commit_x_insert"] = commit / insert;
        state.counters["transaction_x_insert"] = whole / insert;
    });
}
BENCHMARK(commit_vs_insert)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(1);

}  // namespace

BENCHMARK_MAIN();
