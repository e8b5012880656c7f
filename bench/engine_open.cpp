// The engine's open and its row-count bookkeeping, each against the plain work it is built on, measured in
// the same run:
// - `Engine::open` of 100 databases of 20 empty tables against `SegmentManager::open` of the same tree plus
//   reading and parsing the same catalog files ("x_manager_and_catalogs", goal at most 1.5; the engine's
//   threads are stopped outside the timed part);
// - `Engine::record_inserted_rows` without a save, 8 threads on 8 tables, against 8 threads taking the
//   catalogs' write lock for one table lookup ("x_lookup_throughput", goal at least 0.5);
// - a due save (`record_inserted_rows` forced to save) against `FileLayer::replace_atomic` of the same catalog
//   bytes ("x_replace_throughput", goal at least 0.8).
// Each side alternates with its baseline and keeps its fastest run, so a busy machine hurts both alike.

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <barrier>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <thread>
#include <vector>

#include <benchmark/benchmark.h>

#include "bench_engine.h"
#include "common/config/server_config.h"
#include "common/config/settings.h"
#include "platform/fault.h"
#include "platform/fs.h"
#include "sql/execution/engine/engine.h"
#include "storage/catalog/schema/catalog_files.h"
#include "storage/segment/context.h"
#include "storage/segment_manager/manager_core.h"

namespace {

namespace fs = std::filesystem;
namespace config = korvel::common::config;
namespace schema = korvel::storage::catalog::schema;
namespace seg = korvel::storage::segment;
using korvel::sql::execution::engine::Engine;
using korvel::sql::execution::engine::EngineOptions;
using Clock = std::chrono::steady_clock;

constexpr int kDatabases = 100;
constexpr int kTablesPerDatabase = 20;
constexpr int kThreads = 8;
constexpr int kCallsPerThread = 20000;  // 160,000 rows a round: the throttle never comes due

double run_ms(const std::function<void()>& op) {
    const auto t0 = Clock::now();
    op();
    return std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
}

std::shared_ptr<schema::TableMeta> empty_table(const std::string& db, const std::string& name) {
    auto t = std::make_shared<schema::TableMeta>();
    t->name = name;
    t->database = db;
    t->columns = {korvel::types::ColumnDef::make("id", korvel::types::DataType::Int64),
                  korvel::types::ColumnDef::make("v", korvel::types::DataType::VarChar)};
    return t;
}

fs::path scratch(const char* what) {
    fs::path p = fs::temp_directory_path() / ("korvel-bench-engine-" + std::string(what) + "-" + std::to_string(::getpid()));
    fs::remove_all(p);
    fs::create_directories(p);
    return p;
}

void build_tree(const fs::path& data, int databases, int tables) {
    const korvel::platform::FileLayer files;
    for (int d = 0; d < databases; ++d) {
        const std::string db = "db" + std::to_string(d);
        schema::DatabaseCatalog c = schema::DatabaseCatalog::make(db);
        for (int t = 0; t < tables; ++t) {
            const std::string name = "t" + std::to_string(t);
            fs::create_directories(data / db / name);
            c.tables[name] = empty_table(db, name);
        }
        schema::save_catalog(files, c, data / "meta");
    }
}

void BM_OpenAgainstManagerAndCatalogs(benchmark::State& state) {
    const fs::path data = scratch("open");
    build_tree(data, kDatabases, kTablesPerDatabase);
    const config::EngineStorageSettings settings = korvel::bench::engine_settings_for(data, "db0");
    const korvel::platform::FileLayer files;
    seg::StorageContext::Parts parts = seg::StorageContext::standalone_parts();
    seg::StorageContextPtr ctx = seg::StorageContext::create(std::move(parts));

    std::size_t sink = 0;
    std::shared_ptr<Engine> engine;
    auto open = [&] { engine = Engine::open(settings, config::PubSubSettings{}); };
    auto baseline = [&] {
        sink += korvel::storage::segment_manager::SegmentManager::open(ctx, data)->table_states_snapshot().size();
        for (const fs::path& p : files.list(data / "meta" / "catalogs")) {
            sink += schema::DatabaseCatalog::deserialize(files.read_file_text(p)).tables.size();
        }
    };
    double open_best = 1e300, base_best = 1e300;
    for (auto _ : state) {
        for (int r = 0; r < 7; ++r) {
            base_best = std::min(base_best, run_ms(baseline));
            open_best = std::min(open_best, run_ms(open));
            engine->shutdown();
            engine.reset();
        }
    }
    benchmark::DoNotOptimize(sink);
    state.counters["open_ms"] = open_best;
    state.counters["baseline_ms"] = base_best;
    state.counters["x_manager_and_catalogs"] = open_best / base_best;
    fs::remove_all(data);
}

// Runs `body(thread)` on kThreads threads started together; the wall time in ms.
double threads_ms(const std::function<void(int)>& body) {
    std::barrier start(kThreads + 1);
    std::vector<std::thread> threads;
    for (int i = 0; i < kThreads; ++i) {
        threads.emplace_back([&, i] {
            start.arrive_and_wait();
            body(i);
        });
    }
    const auto t0 = Clock::now();
    start.arrive_and_wait();
    for (auto& t : threads) t.join();
    return std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
}

void BM_RecordInsertedRowsAgainstWriteLockLookup(benchmark::State& state) {
    const fs::path data = scratch("rows");
    build_tree(data, 1, kThreads);
    auto faults = std::make_shared<korvel::platform::FaultInjector>();
    std::atomic<int> saves{0};
    faults->on_crash_point([&](std::string_view step) {
        if (step == schema::kCatalogBeforeSave) saves.fetch_add(1);
    });
    // A clock that stands still: no save comes due by time.
    const Clock::time_point frozen = Clock::now();
    std::shared_ptr<Engine> engine = Engine::open(korvel::bench::engine_settings_for(data, "db0"), config::PubSubSettings{},
                                                  EngineOptions{.files = korvel::platform::FileLayer(faults),
                                                                .clock = [frozen] { return frozen; }});
    const std::vector<std::string> tables = [] {
        std::vector<std::string> t;
        for (int i = 0; i < kThreads; ++i) t.push_back("t" + std::to_string(i));
        return t;
    }();
    std::atomic<std::size_t> sink{0};
    auto record = [&](int i) {
        for (int n = 0; n < kCallsPerThread; ++n) engine->record_inserted_rows("db0", tables[i], 1, false, true);
    };
    auto lookup = [&](int i) {
        std::size_t found = 0;
        for (int n = 0; n < kCallsPerThread; ++n) {
            std::unique_lock write(engine->catalogs()->lock);
            auto db = engine->catalogs()->map.find("db0");
            found += db->second.get_table(tables[i]) != nullptr;
        }
        sink += found;
    };
    const int saves_before = saves.load();
    double record_best = 1e300, lookup_best = 1e300;
    for (auto _ : state) {
        for (int r = 0; r < 15; ++r) {
            lookup_best = std::min(lookup_best, threads_ms(lookup));
            engine->row_count_throttle().reset(std::chrono::steady_clock::now());
            record_best = std::min(record_best, threads_ms(record));
        }
    }
    if (saves.load() != saves_before) state.SkipWithError("a catalog save happened");
    benchmark::DoNotOptimize(sink.load());
    const double calls = static_cast<double>(kThreads) * kCallsPerThread;
    state.counters["record_ns"] = record_best * 1e6 / calls;
    state.counters["lookup_ns"] = lookup_best * 1e6 / calls;
    state.counters["x_lookup_throughput"] = lookup_best / record_best;
    engine->shutdown();
    fs::remove_all(data);
}

void BM_DueSaveAgainstReplaceAtomic(benchmark::State& state) {
    const fs::path data = scratch("save");
    build_tree(data, 1, kTablesPerDatabase);
    std::shared_ptr<Engine> engine = Engine::open(korvel::bench::engine_settings_for(data, "db0"), config::PubSubSettings{});
    const korvel::platform::FileLayer files;
    const fs::path target = data / "copy.json";
    std::string bytes;
    {
        std::shared_lock read(engine->catalogs()->lock);
        bytes = engine->catalogs()->map.at("db0").serialize();
    }
    // One of each in turn, many times: a save and a replace both end in an fsync whose time the other
    // processes' writes on the disk decide, so the fastest of each is the figure, with the medians beside.
    constexpr int kTurns = 200;
    std::vector<double> save_us, replace_us, serialize_us;
    std::size_t sink = 0;
    for (auto _ : state) {
        for (int i = 0; i < kTurns; ++i) {
            replace_us.push_back(run_ms([&] { files.replace_atomic(target, bytes); }) * 1000);
            save_us.push_back(run_ms([&] { engine->record_inserted_rows("db0", "t0", 1, true, false); }) * 1000);
            serialize_us.push_back(run_ms([&] {
                std::shared_lock read(engine->catalogs()->lock);
                sink += engine->catalogs()->map.at("db0").serialize().size();
            }) * 1000);
        }
    }
    benchmark::DoNotOptimize(sink);
    const auto best = [](std::vector<double> v) { return *std::min_element(v.begin(), v.end()); };
    const auto median = [](std::vector<double> v) {
        std::nth_element(v.begin(), v.begin() + v.size() / 2, v.end());
        return v[v.size() / 2];
    };
    state.counters["catalog_bytes"] = static_cast<double>(bytes.size());
    state.counters["save_us"] = best(save_us);
    state.counters["replace_us"] = best(replace_us);
    state.counters["serialize_us"] = best(serialize_us);
    state.counters["save_med_us"] = median(save_us);
    state.counters["replace_med_us"] = median(replace_us);
    state.counters["x_replace_throughput"] = best(replace_us) / best(save_us);
    engine->shutdown();
    fs::remove_all(data);
}

}  // namespace

BENCHMARK(BM_OpenAgainstManagerAndCatalogs)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_RecordInsertedRowsAgainstWriteLockLookup)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_DueSaveAgainstReplaceAtomic)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK_MAIN();
