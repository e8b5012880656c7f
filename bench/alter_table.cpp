// ALTER TABLE ADD COLUMN over a table of 10,000,000 rows in 1,000 sealed segments against a FLUSH of the same
// (already flushed) table plus one catalog save, measured in the same run ("alter_x_flush_and_save", goal at
// most 1.5). The column layout changes in the catalog only: the counter "segment_opens" counts the segment
// files the timed statements opened (goal 0). Both sides alternate and keep their fastest run, so a busy
// machine hurts both alike. KORVEL_BENCH_SCALE divides the rows per segment, never the segment count.

#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <atomic>
#include <filesystem>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <variant>
#include <vector>

#include <benchmark/benchmark.h>

#include "bench_engine.h"
#include "bench_rows.h"
#include "bench_timing.h"
#include "platform/fault.h"
#include "sql/execution/engine/engine.h"
#include "storage/segment_manager/manager_core.h"

namespace {

namespace fs = std::filesystem;
namespace kb = korvel::bench;
using korvel::sql::execution::engine::Engine;

// Writes one segment through a first engine, copies its file until the table has 1,000, and opens
// the directory again with a second engine whose file layer reports its calls to a hook. The first
// engine must be shut down before the copying, and the copies must be in place before the second
// one opens. Each round then times a flush with a catalog save and after it an ALTER, and the hook
// counts only during the ALTER.
constexpr std::size_t kSegments = 1000;
constexpr std::size_t kRowsPerSegment = 10000;
constexpr int kRounds = 7;

// The two columns have to match the CREATE TABLE below in order and type. v repeats every 977
// rows, so row 1000 gets 23.
korvel::types::RecordBatch alter_bench_batch(std::size_t from, std::size_t n) {
    std::vector<std::int64_t> id(n);
    std::vector<std::int64_t> v(n);
    for (std::size_t i = 0; i < n; ++i) {
        id[i] = static_cast<std::int64_t>(from + i);
        v[i] = static_cast<std::int64_t>((from + i) % 977);
    }
    std::vector<korvel::types::ColumnArray> cols;
    cols.push_back(korvel::bench_rows::int64s(std::move(id)));
    cols.push_back(korvel::bench_rows::int64s(std::move(v)));
    return korvel::types::RecordBatch::try_new(
        korvel::types::Schema{{korvel::types::ColumnDef::make("id", korvel::types::DataType::Int64),
                               korvel::types::ColumnDef::make("v", korvel::types::DataType::Int64)}},
        std::move(cols));
}

void BM_AddColumnAgainstFlushAndSave(benchmark::State& state) {
    const fs::path data = fs::temp_directory_path() / ("korvel-bench-alter-" + std::to_string(::getpid()));
    fs::remove_all(data);
    fs::create_directories(data);
    auto faults = std::make_shared<korvel::platform::FaultInjector>();
    // The hook keeps references to this flag and the counter, so both are declared before the
    // engine and outlive it.
    std::atomic<bool> counting{false};
    std::atomic<std::uint64_t> segment_opens{0};
    faults->on_call([&](korvel::platform::FileOp op, const fs::path& path) {
        // Relaxed order is enough, as neither the flag nor the counter publishes other data. The
        // extension test keeps opens of other files, such as the catalog's, out of the count.
        if (counting.load(std::memory_order_relaxed) && op == korvel::platform::FileOp::Open &&
            path.extension() == ".dat") {
            segment_opens.fetch_add(1, std::memory_order_relaxed);
        }
    });
    // Declared outside the guarded body so that the cleanup after it can still reach the engine.
    std::shared_ptr<Engine> engine;
    kb::guarded(state, [&] {
        // One segment written through the engine, then copied under the next sequence numbers: the table
        // is set up in seconds, and every segment is a real one.
        const std::size_t rows = std::max<std::size_t>(kb::scaled(kRowsPerSegment), 1);
        const fs::path table_dir = data / "main" / "t";
        {
            auto writer = kb::open_bench_engine(data);
            korvel::sql::execution::engine::Session session = kb::root_session();
            writer->execute(session, "CREATE TABLE t (id INT64, v INT64)");
            writer->bulk().insert_bulk_batch("main", "t", *writer->table_meta("main", "t"), alter_bench_batch(0, rows), true);
            writer->segment_manager()->seal_for_close_of_day("main", "t");
            // The recorded count is already that of all 1,000 segments, 10,000,000 rows at full
            // scale, though only one segment exists here; the copies below make it true.
            writer->record_inserted_rows("main", "t", static_cast<std::int64_t>(kSegments * rows), true, false);
            // The data directory is opened again further down, so this engine has to be finished
            // with it first.
            writer->shutdown();
        }
        const fs::path first = table_dir / "seg_00001.dat";
        if (!fs::exists(first)) throw std::runtime_error("the written segment is not " + first.string());
        // Number 1 is the written file, so the copies start at 2. The zero padding gives
        // seg_00002.dat up to seg_01000.dat.
        for (std::size_t s = 2; s <= kSegments; ++s) {
            char name[32];
            std::snprintf(name, sizeof name, "seg_%05zu.dat", s);
            fs::copy_file(first, table_dir / name);
        }
        engine = Engine::open(kb::engine_settings_for(data), korvel::common::config::PubSubSettings{},
                              {.files = korvel::platform::FileLayer(faults)});
        korvel::sql::execution::engine::Session session = kb::root_session();
        // Checks that the second engine took in every copied file; with fewer segments the ratio
        // would describe a smaller table.
        const std::size_t sealed = engine->segment_manager()->list_sealed_segments("main", "t", table_dir).size();
        if (sealed != kSegments) throw std::runtime_error("expected 1000 sealed segments, got " + std::to_string(sealed));
        const korvel::sql::execution::engine::QueryResult counted = engine->execute(session, "SELECT COUNT(*) FROM t");
        const auto& batches = std::get<korvel::sql::execution::engine::QueryResult::Rows>(counted.value).batches;
        // The copies repeat the same ids, so id is not unique in this table, but COUNT(*) must
        // still reach segments times rows.
        if (batches.empty() || batches.front().columns().front().scalar(0).as_i64() !=
                                   static_cast<std::int64_t>(kSegments * rows)) {
            throw std::runtime_error("the copied segments do not read back whole");
        }

        // Each ALTER needs a new column name. The seven rounds add c0 to c6, so the table is one
        // column wider in each later round.
        int column = 0;
        auto alter = [&] { engine->execute(session, "ALTER TABLE t ADD COLUMN c" + std::to_string(column++) + " INT64"); };
        auto flush_and_save = [&] {
            engine->execute(session, "FLUSH TABLE t");
            // The catalog lock is taken before save_catalog_locked and held until the lambda ends,
            // so taking it is part of the timed baseline.
            std::unique_lock write(engine->catalogs()->lock);
            engine->save_catalog_locked("main");
        };
        double alter_best = 1e300;
        double base_best = 1e300;
        for (auto _ : state) {
            for (int r = 0; r < kRounds; ++r) {
                base_best = std::min(base_best, kb::seconds_of(flush_and_save));
                // The flag is set around the ALTER alone, so files opened by the flush or by the
                // count query are not counted.
                counting.store(true);
                alter_best = std::min(alter_best, kb::seconds_of(alter));
                counting.store(false);
            }
        }
        // The best times are in seconds and are passed on as nanoseconds.
        kb::set_ratio_counters(state, "", "alter", alter_best * 1e9, "flush_and_save", base_best * 1e9);
        // This is the sum over all rounds, not a figure per statement.
        state.counters["segment_opens"] = static_cast<double>(segment_opens.load());
        state.counters["rows"] = static_cast<double>(kSegments * rows);
    });
    // The pointer is still null if the setup stopped before the second engine was opened.
    if (engine) engine->shutdown();
    // The engine is released before its directory is deleted.
    engine.reset();
    fs::remove_all(data);
}

}  // namespace

BENCHMARK(BM_AddColumnAgainstFlushAndSave)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK_MAIN();
