// The table lifecycle DDL against models measured in the same run.
//   - CREATE TABLE plus DROP TABLE of 100 key-less tables against the durable steps they cannot avoid, done
//     directly on the file layer: a directory made and synced, the catalog saved, the directory moved to the
//     drop area (synced both sides), the catalog saved again, the moved directory removed and its parent
//     synced ("create_drop_x_model", goal at most 1.5).
//   - How long DROP, TRUNCATE and RENAME hold the catalogs lock on a table of 10,000 segments against the
//     same statement on an empty table ("<stmt>_lock_x_empty", goal at most 1.5). The hold is seen from a
//     reader blocked on the lock: from the moment a shared try fails until the shared lock is granted.
// Each side keeps its fastest round, so a busy machine hurts both alike. KORVEL_BENCH_SCALE divides the
// rows per segment, never the number of segments.

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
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
#include "sql/execution/engine/engine.h"
#include "storage/catalog/schema/catalog_files.h"
#include "storage/segment_manager/manager_core.h"

namespace {

namespace fs = std::filesystem;
namespace kb = korvel::bench;
namespace schema = korvel::storage::catalog::schema;
using korvel::sql::execution::engine::Engine;
using korvel::sql::execution::engine::Session;

constexpr int kTables = 100;
constexpr int kRounds = 3;
constexpr std::size_t kSegments = 10000;
constexpr std::size_t kRowsPerSegment = 100;

fs::path scratch(const std::string& what) {
    const fs::path p = fs::temp_directory_path() / ("korvel-bench-ddl-" + what + "-" + std::to_string(::getpid()));
    fs::remove_all(p);
    fs::create_directories(p);
    return p;
}

void BM_CreateDropAgainstDurableSteps(benchmark::State& state) {
    const fs::path data = scratch("lifecycle");
    const fs::path model = scratch("model");
    std::shared_ptr<Engine> engine;
    kb::guarded(state, [&] {
        engine = kb::open_bench_engine(data);
        Session session = kb::root_session();
        int serial = 0;
        auto statements = [&] {
            for (int i = 0; i < kTables; ++i) {
                const std::string name = "t" + std::to_string(serial++);
                engine->execute(session, "CREATE TABLE " + name + " (a INT64, b VARCHAR)");
                engine->execute(session, "DROP TABLE " + name);
            }
        };
        const korvel::platform::FileLayer files;
        const fs::path meta = model / "meta";
        const fs::path db = model / "main";
        const fs::path drops = db / ".korvel-drop-tombstones";
        files.create_directories(drops);
        schema::DatabaseCatalog catalog = schema::DatabaseCatalog::make("main");
        auto steps = [&] {
            for (int i = 0; i < kTables; ++i) {
                const std::string name = "t" + std::to_string(serial++);
                files.create_directories(db / name);
                files.sync_directory(db);
                catalog.add_table(name, {korvel::types::ColumnDef::make("a", korvel::types::DataType::Int64),
                                         korvel::types::ColumnDef::make("b", korvel::types::DataType::VarChar)});
                schema::save_catalog(files, catalog, meta);
                files.rename_durable(db / name, drops / name);
                catalog.remove_table(name);
                schema::save_catalog(files, catalog, meta);
                files.remove_all(drops / name);
                files.sync_directory(drops);
            }
        };
        double ddl_best = 1e300;
        double model_best = 1e300;
        for (auto _ : state) {
            for (int r = 0; r < kRounds; ++r) {
                model_best = std::min(model_best, kb::seconds_of(steps));
                ddl_best = std::min(ddl_best, kb::seconds_of(statements));
            }
        }
        kb::set_ratio_counters(state, "", "create_drop", ddl_best * 1e9 / kTables, "model", model_best * 1e9 / kTables);
    });
    if (engine) engine->shutdown();
    engine.reset();
    fs::remove_all(data);
    fs::remove_all(model);
}

korvel::types::RecordBatch lifecycle_batch(std::size_t n) {
    std::vector<std::int64_t> a(n);
    for (std::size_t i = 0; i < n; ++i) a[i] = static_cast<std::int64_t>(i);
    std::vector<korvel::types::ColumnArray> cols;
    cols.push_back(korvel::bench_rows::int64s(std::move(a)));
    return korvel::types::RecordBatch::try_new(
        korvel::types::Schema{{korvel::types::ColumnDef::make("a", korvel::types::DataType::Int64)}}, std::move(cols));
}

// Runs `ddl` on a thread of its own and returns how long a reader waited for the catalogs lock it took.
double catalog_hold_seconds(Engine& engine, const std::function<void()>& ddl) {
    korvel::platform::RwLock& lock = engine.catalogs()->lock;
    std::atomic<bool> done{false};
    std::thread worker([&] {
        ddl();
        done = true;
    });
    double held = -1;
    while (!done.load()) {
        if (lock.try_lock_shared()) {
            lock.unlock_shared();
            continue;
        }
        const auto t0 = std::chrono::steady_clock::now();
        lock.lock_shared();
        held = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
        lock.unlock_shared();
        break;
    }
    worker.join();
    if (held < 0) throw std::runtime_error("the statement ended before its catalog lock was seen");
    return held;
}

void BM_CatalogLockHoldAtTenThousandSegments(benchmark::State& state) {
    const fs::path data = scratch("hold");
    std::shared_ptr<Engine> engine;
    kb::guarded(state, [&] {
        const std::size_t rows = std::max<std::size_t>(kb::scaled(kRowsPerSegment), 1);
        const char* kinds[] = {"drop", "truncate", "rename"};
        fs::path segment;
        {
            auto writer = kb::open_bench_engine(data);
            Session session = kb::root_session();
            writer->execute(session, "CREATE TABLE tpl (a INT64)");
            writer->bulk().insert_bulk_batch("main", "tpl", *writer->table_meta("main", "tpl"), lifecycle_batch(rows), true);
            writer->segment_manager()->seal_for_close_of_day("main", "tpl");
            for (const char* kind : kinds) {
                for (int r = 0; r < kRounds; ++r) {
                    for (const char* size : {"big", "small"}) {
                        writer->execute(session, fmt::format("CREATE TABLE {}_{}_{} (a INT64)", kind, size, r));
                    }
                }
            }
            writer->shutdown();
        }
        segment = data / "main" / "tpl" / "seg_00001.dat";
        if (!fs::exists(segment)) throw std::runtime_error("the written segment is not " + segment.string());
        for (const char* kind : kinds) {
            for (int r = 0; r < kRounds; ++r) {
                const fs::path dir = data / "main" / fmt::format("{}_big_{}", kind, r);
                fs::create_directories(dir);
                for (std::size_t s = 1; s <= kSegments; ++s) {
                    char name[32];
                    std::snprintf(name, sizeof name, "seg_%05zu.dat", s);
                    fs::copy_file(segment, dir / name);
                }
            }
        }
        engine = kb::open_bench_engine(data);
        Session session = kb::root_session();
        for (auto _ : state) {
            for (const char* kind : kinds) {
                double big_best = 1e300;
                double small_best = 1e300;
                for (int r = 0; r < kRounds; ++r) {
                    for (const char* size : {"small", "big"}) {
                        const std::string table = fmt::format("{}_{}_{}", kind, size, r);
                        // Readers of every segment cached, as on a table in use.
                        engine->execute(session, "SELECT COUNT(*) FROM " + table);
                        std::string sql;
                        if (std::string_view(kind) == "drop") sql = "DROP TABLE " + table;
                        if (std::string_view(kind) == "truncate") sql = "TRUNCATE TABLE " + table;
                        if (std::string_view(kind) == "rename") sql = "ALTER TABLE " + table + " RENAME TO " + table + "_r";
                        const double held = catalog_hold_seconds(*engine, [&] { engine->execute(session, sql); });
                        double& best = std::string_view(size) == "big" ? big_best : small_best;
                        best = std::min(best, held);
                    }
                }
                kb::set_ratio_counters(state, std::string(kind) + "_", "lock", big_best * 1e9, "empty", small_best * 1e9);
            }
        }
        state.counters["segments"] = static_cast<double>(kSegments);
    });
    if (engine) engine->shutdown();
    engine.reset();
    fs::remove_all(data);
}

}  // namespace

BENCHMARK(BM_CreateDropAgainstDurableSteps)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_CatalogLockHoldAtTenThousandSegments)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK_MAIN();
