// Reading and writing a catalog of 1,000 tables of 20 columns, against a plain byte scan of the same text.

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <string>

#include "storage/catalog/schema/database_catalog.h"

namespace {

using korvel::storage::catalog::schema::DatabaseCatalog;
using korvel::storage::catalog::schema::TableMeta;
using korvel::types::ColumnDef;
using korvel::types::DataType;

// Builds one in-memory catalog and its serialized text on first use, then times scanning, parsing
// and writing them. catalog() and text() each hold a function-local static, so all cases work on
// the same document and setup happens once. scan_seconds() derives the reference time from that
// text, and run() drives a case's callable and divides its time per iteration by that reference.
// The references returned stay valid until the program ends.
const DatabaseCatalog& catalog() {
    static const DatabaseCatalog c = [] {
        DatabaseCatalog cat = DatabaseCatalog::make("bench");
        for (int t = 0; t < 1000; ++t) {
            auto meta = std::make_shared<TableMeta>();
            meta->name = "table_" + std::to_string(t);
            meta->database = "bench";
            meta->row_count = 1000000 + t;
            meta->created_at = 1718000000 + t;
            for (int k = 0; k < 20; ++k) {
                ColumnDef col =
                    ColumnDef::make("column_" + std::to_string(k),
                                    korvel::types::kAllDataTypes[k % korvel::types::kDataTypeCount]);
                // Ids start at 1, so the 20 columns take 1 to 20 and next_column_id below must be
                // 21; change them together.
                col.column_id = static_cast<std::uint32_t>(k + 1);
                if (k % 5 == 0) col.default_value = korvel::types::DefaultValue::current_timestamp();
                meta->columns.push_back(std::move(col));
            }
            meta->next_column_id = 21;
            // std::move is only a cast here, so meta->name can still be read as the key argument.
            cat.tables.emplace(meta->name, std::move(meta));
        }
        return cat;
    }();
    return c;
}

const std::string& text() {
    static const std::string t = catalog().serialize();
    return t;
}

// The baseline: touch every byte once, counting the structural quote bytes.
std::size_t scan(const std::string& s) {
    std::size_t quotes = 0;
    for (char c : s) quotes += c == '"';
    return quotes;
}

// Seconds per scan of the document: the best of several warm rounds.
double scan_seconds() {
    static const double v = [] {
        // Fetching the text before any clock starts keeps building and serializing the catalog out
        // of the scan time.
        const std::string& s = text();
        double best = 1e9;
        std::size_t sink = 0;
        for (int round = 0; round < 7; ++round) {
            auto start = std::chrono::steady_clock::now();
            for (int k = 0; k < 20; ++k) {
                sink += scan(s);
                benchmark::DoNotOptimize(sink);
            }
            // Each round times 20 scans, so the elapsed seconds are divided by 20 before the
            // minimum is taken.
            best = std::min(
                best, std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count() / 20);
        }
        return best;
    }();
    return v;
}

// Throughput and the time per document relative to the byte scan of the same run.
template <class F>
void run(benchmark::State& state, F&& once) {
    // This must precede the clock below, since the first call builds the text and runs the scan
    // rounds.
    const double scan = scan_seconds();
    auto start = std::chrono::steady_clock::now();
    for (auto _ : state) once();
    double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    const auto bytes = static_cast<double>(text().size());
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text().size()));
    state.counters["doc_MB"] = bytes / 1e6;
    state.counters["scan_MB/s"] = bytes / scan / 1e6;
    // For example, 0.5 s over 10 iterations with a 0.01 s scan gives 0.05 / 0.01 = 5.
    state.counters["x_scan"] = secs / static_cast<double>(state.iterations()) / scan;
}

void BM_CatalogScan(benchmark::State& state) {
    run(state, [] { benchmark::DoNotOptimize(scan(text())); });
}

void BM_CatalogRead(benchmark::State& state) {
    run(state, [] { benchmark::DoNotOptimize(DatabaseCatalog::deserialize(text())); });
}

void BM_CatalogWrite(benchmark::State& state) {
    run(state, [] { benchmark::DoNotOptimize(catalog().serialize()); });
}

}  // namespace

BENCHMARK(BM_CatalogScan)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_CatalogRead)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_CatalogWrite)->Unit(benchmark::kMillisecond);

BENCHMARK_MAIN();
