// `SELECT DISTINCT g FROM t` answered from segment metadata, against the ordinary scan of g feeding a
// hand-written `std::unordered_set` loop, measured in one run over the table of scan_metadata_fixture.h
// (100 segments of 16 row groups of 8192 rows; g holds one value per row group, 50 in all).
// Reports `speed` (the scan-and-set time over the metadata path's), `chunks_decoded` by the metadata path
// (the goal is 0), the distinct count and `load`, from the fastest of alternating batches.

#include <benchmark/benchmark.h>

#include <cstdint>
#include <tuple>
#include <unordered_set>
#include <vector>

#include "bench_timing.h"
#include "scan_metadata_fixture.h"

namespace {

namespace scan = korvel::sql::execution::scan;
namespace types = korvel::types;
using korvel::bench_meta::kG;
using korvel::bench_meta::meta_table;
using korvel::bench_meta::MetaTable;
using types::RecordBatch;

scan::ScanSpec smd_spec(const MetaTable& t, bool distinct) {
    scan::ScanSpec s = t.spec(std::nullopt, {kG});
    if (distinct) {
        s.distinct_column = "g";
        s.has_distinct = true;
    }
    return s;
}

std::vector<RecordBatch> smd_run(const MetaTable& t, bool distinct, scan::ScanStats::Map* stats = nullptr) {
    scan::MaterializedScan m{smd_spec(t, distinct), t.meta,       t.meta.columns, t.storage(), "db",
                             stats,                 std::nullopt, false};
    return scan::scan_executor::materialize(m);
}

void BM_DistinctFromMetadataAgainstScanAndSet(benchmark::State& state) {
    const MetaTable& t = meta_table();
    std::size_t from_metadata = 0, from_scan = 0;
    const auto metadata = [&] {
        const std::vector<RecordBatch> out = smd_run(t, true);
        from_metadata = out.empty() ? 0 : out.front().num_rows();
    };
    const auto scan_and_set = [&] {
        std::unordered_set<std::int64_t> seen;
        for (const RecordBatch& b : smd_run(t, false)) {
            const auto& values = b.columns()[0].materialized().as<types::Int64Array>().values;
            for (const std::int64_t v : values) seen.insert(v);
        }
        from_scan = seen.size();
    };
    // Readers opened and the files in the page cache before either side is timed.
    scan_and_set();
    scan::ScanStats::Map stats;
    const std::uint64_t chunks_before = t.chunks_read();
    smd_run(t, true, &stats);
    const std::uint64_t chunks_decoded = t.chunks_read() - chunks_before;
    double op = 0, base = 0;
    for (auto _ : state) {
        std::tie(op, base) = korvel::bench::compare(5, 3, metadata, scan_and_set);
    }
    if (stats["t"].answered_by != "distinct_metadata")
        state.SkipWithError("DISTINCT was not answered from metadata");
    if (from_metadata != from_scan) state.SkipWithError("the two paths found different values");
    state.counters["speed"] = base / op;
    state.counters["chunks_decoded"] = static_cast<double>(chunks_decoded);
    state.counters["distinct"] = static_cast<double>(from_metadata);
    state.counters["load"] = korvel::bench_meta::machine_load();
}
BENCHMARK(BM_DistinctFromMetadataAgainstScanAndSet)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
