// The server-state statements against baselines measured in the same run:
// - "x_registry_list": SHOW PROCESSLIST through `Engine::execute` over 256 registered statements (half of
//   them longer than the cut) against `QueryRegistry::list` alone, the snapshot every answer starts from;
// - "x_registry_kill": KILL QUERY through `Engine::execute` against `QueryRegistry::kill` of the same id;
// - "x_index_status": SHOW UNIQUE INDEX STATUS of a table with three persisted unique indexes over 20000
//   rows against three `IndexManager::index_status` calls, the state reads the answer cannot avoid.

#include <unistd.h>

#include <filesystem>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "base/log.h"
#include "bench_engine.h"
#include "bench_timing.h"
#include "common/query_cancel.h"
#include "sql/execution/query_registry/query_registry.h"
#include "storage/index/index_manager.h"

namespace {

namespace fs = std::filesystem;
using korvel::common::query_cancel::CancelToken;
using korvel::sql::execution::engine::Engine;
using korvel::sql::execution::engine::Session;
using korvel::sql::execution::query_registry::QueryRegistration;
using korvel::sql::execution::query_registry::QueryRegistry;

// The process id in the path keeps two runs at the same time apart, and `name` keeps the two
// benchmarks of one run apart. Anything left under that path is deleted first, so the engine opens
// on an empty directory. The caller removes the directory at the end.
fs::path processlist_scratch(const char* name) {
    fs::path dir =
        fs::temp_directory_path() / ("korvel-bench-processlist-" + std::to_string(::getpid()) + "-" + name);
    fs::remove_all(dir);
    fs::create_directories(dir);
    return dir;
}

// Owns both halves of every registered statement for as long as the benchmark needs them. Members
// are destroyed in reverse order, so the registrations go before the tokens.
struct Registered {
    std::vector<std::shared_ptr<CancelToken>> tokens;
    std::vector<QueryRegistration> registrations;
};

// Even values of `i` get a 200-character `note` condition and odd ones do not, so 256 statements
// give 128 long and 128 short texts.
Registered register_statements(Engine& engine, int n) {
    Registered out;
    for (int i = 0; i < n; ++i) {
        auto token = CancelToken::create(0);
        token->mark_running();
        const std::string sql =
            "SELECT dev, ts, v FROM main.readings WHERE dev = 'device-" + std::to_string(i) + "'" +
            (i % 2 == 0 ? std::string(" AND note = '") + std::string(200, 'n') + "'" : "");
        out.registrations.push_back(
            QueryRegistry::register_query(engine.query_registry(), token, "s", "alice", "main", sql));
        // The token is moved only after `register_query` has used it; the other order would pass
        // an empty pointer.
        out.tokens.push_back(std::move(token));
    }
    return out;
}

void BM_Processlist(benchmark::State& state) {
    korvel::common::log::ScopedCapture quiet;  // every KILL logs
    const fs::path dir = processlist_scratch("list");
    // Engine, session and registrations live inside the lambda, so they are gone before the
    // directory is removed below.
    korvel::bench::guarded(state, [&] {
        auto engine = korvel::bench::open_bench_engine(dir);
        Session session = korvel::bench::root_session();
        const Registered running = register_statements(*engine, 256);
        // A killed statement stays listed; KILL of it finds it every time.
        const std::uint64_t target = running.tokens.back()->query_id();
        // The target is the last statement registered (`i` = 255, a short one). The text is built
        // once, outside the timed calls.
        const std::string kill = "KILL QUERY " + std::to_string(target);
        for (auto _ : state) {
            // `DoNotOptimize` keeps each result in use, so the compiler cannot drop the call being
            // measured.
            const auto [list_ns, floor_ns] = korvel::bench::compare(
                5, 200, [&] { benchmark::DoNotOptimize(engine->execute(session, "SHOW PROCESSLIST")); },
                [&] { benchmark::DoNotOptimize(engine->query_registry()->list()); });
            korvel::bench::set_ratio_counters(state, "", "processlist", list_ns, "registry_list", floor_ns);
            // The statement has to get the id out of its text, while the baseline is handed the
            // same id as a number.
            const auto [kill_ns, kill_floor_ns] = korvel::bench::compare(
                5, 2000, [&] { benchmark::DoNotOptimize(engine->execute(session, kill)); },
                [&] { benchmark::DoNotOptimize(engine->query_registry()->kill(target, "reason")); });
            korvel::bench::set_ratio_counters(state, "", "kill", kill_ns, "registry_kill", kill_floor_ns);
        }
        // The registrations are still held here; they are released when the lambda ends, before
        // the engine object itself.
        engine->shutdown();
    });
    fs::remove_all(dir);
}
BENCHMARK(BM_Processlist)->Iterations(1)->Unit(benchmark::kMillisecond);

void BM_UniqueIndexStatus(benchmark::State& state) {
    const fs::path dir = processlist_scratch("unique");
    korvel::bench::guarded(state, [&] {
        auto engine = korvel::bench::open_bench_engine(dir);
        Session session = korvel::bench::root_session();
        // The first two keys have no name and are looked up below as `uk_1` and `uk_2`; the third
        // keeps its own, `k3`.
        engine->execute(
            session,
            "CREATE TABLE r (id INT64, dev VARCHAR, ts INT64, UNIQUE KEY (id), UNIQUE KEY (dev, ts), "
            "UNIQUE KEY k3 (ts, id))");
        const int rows = static_cast<int>(korvel::bench::scaled(20000));
        // Each INSERT carries up to 1000 rows. The second bound on `i` cuts the last one short:
        // 2500 rows would go in as 1000, 1000 and 500.
        for (int first = 0; first < rows; first += 1000) {
            std::string sql = "INSERT INTO r VALUES ";
            for (int i = first; i < first + 1000 && i < rows; ++i) {
                // `id` and `ts` are both `i`, so no key sees a duplicate although `dev` repeats
                // every 97 rows: row 98 is (98, 'dev-1', 98).
                sql += (i == first ? "(" : ", (") + std::to_string(i) + ", 'dev-" + std::to_string(i % 97) +
                       "', " + std::to_string(i) + ")";
            }
            engine->execute(session, sql);
        }
        engine->execute(session, "FLUSH TABLE r");
        const std::vector<std::string> indexes{"uk_1", "uk_2", "k3"};
        // Checked before timing, because a lookup that finds no state would make the baseline
        // meaningless. The exception ends the case before any figure is set.
        for (const std::string& index : indexes) {
            if (!engine->index_manager()->index_status("main", "r", index))
                throw std::runtime_error("no state of " + index);
        }
        for (auto _ : state) {
            const auto [status_ns, floor_ns] = korvel::bench::compare(
                5, 200,
                [&] {
                    benchmark::DoNotOptimize(engine->execute(session, "SHOW UNIQUE INDEX STATUS FROM r"));
                },
                [&] {
                    // One statement is set against all three lookups together, so the ratio is per
                    // answer, not per index.
                    for (const std::string& index : indexes) {
                        benchmark::DoNotOptimize(engine->index_manager()->index_status("main", "r", index));
                    }
                });
            korvel::bench::set_ratio_counters(state, "", "unique_status", status_ns, "index_status",
                                              floor_ns);
        }
        engine->shutdown();
    });
    fs::remove_all(dir);
}
// One iteration is enough because the repeats happen inside `compare`; the result to read is the
// counters, not the reported time.
BENCHMARK(BM_UniqueIndexStatus)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
