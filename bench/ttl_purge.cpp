// One TTL pass over 1,000 eligible MONTH tables of 12 partitions each (a segment file and its sidecar per
// partition, a catalog entry per partition) of which none has expired, against listing the same 1,000
// directories through the file layer ("pass_x_list"; the pass may take at most 1.2x). Both sides run in
// alternating rounds and keep their fastest round.

#include <unistd.h>

#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <tuple>
#include <vector>

#include <benchmark/benchmark.h>

#include <fmt/format.h>

#include "bench_engine.h"
#include "bench_timing.h"

#include "sql/execution/ttl_purge/ttl_purge.h"
#include "storage/catalog/schema/table_meta.h"

namespace {

namespace fs = std::filesystem;
namespace engine = korvel::sql::execution::engine;
namespace schema = korvel::storage::catalog::schema;
namespace types = korvel::types;

// With 12 months per table this makes 12,000 catalog entries and 24,000 files, so one baseline
// round lists 24 files in each of 1,000 directories.
constexpr int kTables = 1000;
constexpr int kMonths = 12;
// 10 * 366 days is 3,660 days, or 316,224,000 seconds; counting every year as a leap year makes
// the span slightly longer than ten calendar years.
constexpr std::int64_t kTenYears = 10LL * 366 * 86400;

schema::TableMeta bench_ttl_table(const std::string& name) {
    schema::TableMeta meta = schema::TableMeta::make(
        "main", name,
        {types::ColumnDef::make("ts", types::DataType::Timestamp), types::ColumnDef::make("id", types::DataType::Int64)});
    meta.partition_type = schema::PartitionType::Month;
    meta.partition_key = "ts";
    // Position of "ts" in the column list above; it must change if the columns are reordered.
    meta.partition_key_idx = 0;
    meta.ttl = schema::TtlInfo{"ts", kTenYears, 0};
    // Keys run from 202401 to 202412 and must match the months in the file names that the
    // benchmark creates.
    for (int m = 1; m <= kMonths; ++m) meta.partitions.push_back(schema::PartitionInfo{.key = fmt::format("2024{:02}", m)});
    return meta;
}

void BM_TtlPassNothingExpired(benchmark::State& state) {
    const fs::path data = fs::temp_directory_path() / ("korvel-bench-ttl-" + std::to_string(::getpid()));
    fs::remove_all(data);
    korvel::bench::guarded(state, [&] {
        std::shared_ptr<engine::Engine> e = korvel::bench::open_bench_engine(data);
        const korvel::platform::FileLayer& files = e->files();
        std::vector<fs::path> dirs;
        {
            // Held only while the catalog is filled; the scope ends before any timed pass runs.
            std::unique_lock write(e->catalogs()->lock);
            schema::DatabaseCatalog& catalog = e->catalogs()->map.at("main");
            for (int t = 0; t < kTables; ++t) {
                const std::string name = fmt::format("events_{:04}", t);
                catalog.tables.emplace(name, std::make_shared<schema::TableMeta>(bench_ttl_table(name)));
                const fs::path dir = data / "main" / name;
                files.create_directories(dir);
                for (int m = 1; m <= kMonths; ++m) {
                    // Both files of a partition are created with no content.
                    files.create_new(dir / fmt::format("p2024{:02}_0001.dat", m), {});
                    files.create_new(dir / fmt::format("p2024{:02}_0001.meta", m), {});
                }
                // Paths are kept so that the timed listing doesn't have to build them.
                dirs.push_back(dir);
            }
        }
        engine::BackgroundTiming timing;
        // A fixed clock keeps the result independent of the day of the run: 365 * 55 = 20,075 days
        // after the epoch falls in December 2024, so a ten-year limit reaches back to 2014, well
        // before the oldest partition, 202401.
        timing.wall = [] { return std::chrono::system_clock::time_point(std::chrono::hours(24 * 365 * 55)); };

        // Both sides add to this sum, which keeps their results in use.
        std::uint64_t sink = 0;
        auto pass = [&] { sink += korvel::sql::execution::ttl_purge::purge_table(*e, timing); };
        auto baseline = [&] {
            for (const fs::path& dir : dirs) sink += files.list(dir).size();
        };
        double pass_ns = 0, base_ns = 0;
        for (auto _ : state) std::tie(pass_ns, base_ns) = korvel::bench::compare(15, 3, pass, baseline);
        benchmark::DoNotOptimize(sink);
        korvel::bench::set_ratio_counters(state, "", "pass", pass_ns, "list", base_ns);
        e->shutdown();
    });
    // The engine pointer is local to the lambda, so it has been released by the time its directory
    // is deleted.
    fs::remove_all(data);
}

}  // namespace

// One iteration is enough because the comparison repeats its own rounds; the reported time spans
// both sides, so the counters hold the figures to read.
BENCHMARK(BM_TtlPassNothingExpired)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK_MAIN();
