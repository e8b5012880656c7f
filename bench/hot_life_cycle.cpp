// The start-up warm-up of a HOT table's hot store against the plain work it is built on, same run:
// 5,000,000 rows (k INT64, ts TIMESTAMP, v FLOAT64, s 16-byte VARCHAR) in 20 sealed segments, loaded by
// `engine::warm_up_hot_stores`' work (selection by modification time, reading, feeding, residency marks)
// against opening the same segments, reading every row group with `SegmentReader::read_row_group` and
// appending it to a `HotStore` directly ("x_direct", rows/s ratio, goal at least 0.7). Each side
// alternates with the other and keeps its fastest run. KORVEL_BENCH_SCALE divides the row count.


#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <limits>
#include <memory>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>
#include <fmt/format.h>
#include <unistd.h>

#include "bench_engine.h"
#include "bench_main.h"
#include "bench_timing.h"
#include "sql/execution/engine/warm_up.h"
#include "storage/hot_store/keys.h"
#include "storage/hot_store/manager.h"
#include "storage/hot_store/store.h"
#include "storage/segment/context.h"
#include "storage/segment/reader.h"
#include "storage/segment/snapshot.h"
#include "storage/segment/writer.h"
#include "types/record_batch.h"

namespace {

namespace fs = std::filesystem;
namespace hs = korvel::storage::hot_store;
namespace kb = korvel::bench;
namespace seg = korvel::storage::segment;
namespace types = korvel::types;
using korvel::sql::execution::engine::Engine;

constexpr std::size_t kRows = 5'000'000;
constexpr std::size_t kSegments = 20;
constexpr std::uint64_t kGroupRows = 8192;

// Rows [first, first + n): k in 100,000 keys, ts = row, v, s 16 hex digits.
types::RecordBatch hlc_rows(std::size_t first, std::size_t n, std::mt19937_64& rng,
                            const std::vector<types::ColumnDef>& columns) {
    types::Int64Array k;
    types::TimestampArray ts;
    types::Float64Array v;
    types::VarCharArray s;
    char text[17];
    for (std::size_t i = 0; i < n; ++i) {
        k.values.push_back(static_cast<std::int64_t>(rng() % 100'000));
        ts.values.push_back(static_cast<std::int64_t>(first + i));
        v.values.push_back(static_cast<double>(rng() % 100'000) * 0.25);
        std::snprintf(text, sizeof text, "%016llx", static_cast<unsigned long long>(rng()));
        s.data.push_str(std::string_view(text, 16));
    }
    k.nulls = types::Bitmap::new_cleared(n);
    ts.nulls = types::Bitmap::new_cleared(n);
    v.nulls = types::Bitmap::new_cleared(n);
    s.nulls = types::Bitmap::new_cleared(n);
    std::vector<types::ColumnArray> cols;
    cols.emplace_back(std::move(k));
    cols.emplace_back(std::move(ts));
    cols.emplace_back(std::move(v));
    cols.emplace_back(std::move(s));
    return types::RecordBatch::try_new(types::Schema{columns}, std::move(cols));
}

// A data directory holding main.h, a never-closed HOT table, as `kSegments` sealed segments of `rows` in all.
fs::path hlc_build(const fs::path& root, std::size_t rows) {
    const fs::path data = root / "data";
    fs::create_directories(data);
    std::vector<types::ColumnDef> columns;
    {
        auto engine = kb::open_bench_engine(data);
        auto session = kb::root_session();
        engine->execute(session, "CREATE TABLE h (k INT64, ts TIMESTAMP, v FLOAT64, s VARCHAR) HOT BY (ts) INDEX (k)");
        columns = engine->table_meta("main", "h")->columns;
        engine->shutdown();
    }
    auto ctx = seg::StorageContext::create(seg::StorageContext::standalone_parts());
    std::mt19937_64 rng(42);
    const std::size_t per_segment = (rows + kSegments - 1) / kSegments;
    for (std::size_t first = 0, n = 1; first < rows; first += per_segment, ++n) {
        const fs::path path = data / "main" / "h" / fmt::format("seg_{:05}.dat", n);
        auto w = seg::SegmentWriter::create(*ctx, path, columns, kGroupRows, {}, 1);
        const std::size_t end = std::min(rows, first + per_segment);
        for (std::size_t g = first; g < end; g += kGroupRows) {
            w.append_batch(hlc_rows(g, std::min<std::size_t>(kGroupRows, end - g), rng, columns));
        }
        std::move(w).seal({}, 0);
    }
    return data;
}

void BM_HotWarmUp(benchmark::State& state) {
    const std::size_t rows = kb::scaled(kRows);
    const fs::path root = fs::temp_directory_path() / ("korvel-bench-hot-life-cycle-" + std::to_string(::getpid()));
    fs::remove_all(root);
    const fs::path data = hlc_build(root, rows);

    korvel::common::config::EngineStorageSettings settings = kb::engine_settings_for(data);
    settings.hot_warmup_enabled = false;  // timed below, not inside the open
    auto engine = Engine::open(settings, korvel::common::config::PubSubSettings{});
    const auto meta = engine->table_meta("main", "h");
    const std::size_t key_column = *hs::hot_key_column(*meta);
    const fs::path table_dir = data / "main" / "h";

    std::uint64_t warm_rows = 0;
    const auto warm_up = [&] {
        engine->hot_store()->remove_table("main", "h");
        korvel::sql::execution::engine::warm_up_hot_stores_capped(*engine,
                                                                  korvel::sql::execution::engine::kWarmUpRowCap);
        const auto store = engine->hot_store()->get("main", "h");
        warm_rows = store ? store->resident_rows() : 0;
    };
    std::uint64_t direct_rows = 0;
    const auto direct = [&] {
        auto store = std::make_unique<hs::HotStore>(meta->columns, key_column, std::nullopt,
                                                    std::numeric_limits<std::uint64_t>::max());
        for (const fs::path& path : seg::snapshot::list_segments(*engine->context(), table_dir)) {
            // Read whole as the segment manager reads files below its minimum seal size.
            const auto st = engine->files().stat(path);
            const bool whole = st && st->size < settings.min_segment_seal_size_bytes;
            const seg::SegmentReader reader = seg::SegmentReader::open(*engine->context(), path, whole);
            std::vector<std::size_t> all(reader.columns().size());
            for (std::size_t i = 0; i < all.size(); ++i) all[i] = i;
            for (std::size_t g = 0; g < reader.row_group_count(); ++g) {
                store->append_batch(reader.read_row_group(g, all, false, false));
            }
        }
        direct_rows = store->resident_rows();
    };

    double warm_ns = 0, direct_ns = 0;
    for (auto _ : state) {
        std::tie(warm_ns, direct_ns) = kb::compare(3, 1, warm_up, direct);
        state.SetIterationTime(warm_ns / 1e9);
    }
    if (warm_rows != rows || direct_rows != rows) {
        state.SkipWithError(fmt::format("loaded {} and {} rows, not {}", warm_rows, direct_rows, rows).c_str());
    }
    state.counters["rows"] = static_cast<double>(rows);
    state.counters["warm_up_rows_per_s"] = static_cast<double>(rows) / (warm_ns / 1e9);
    state.counters["direct_rows_per_s"] = static_cast<double>(rows) / (direct_ns / 1e9);
    state.counters["x_direct"] = direct_ns / warm_ns;
    engine->shutdown();
    engine.reset();
    fs::remove_all(root);
}
BENCHMARK(BM_HotWarmUp)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(1);

}  // namespace

KORVEL_BENCHMARK_MAIN_KEEPING_MEMORY()
