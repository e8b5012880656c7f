// The ANALYZE statistics pass over 10,000,000 rows of (INT64, VARCHAR of 50 distinct values) in one segment,
// against a loop over the same row groups that decodes them the same way and takes one SipHash-1-3 per value
// ("x_decode_hash"; the pass may take at most 3x). Both sides run in alternating rounds and keep their
// fastest round.

#include <unistd.h>

#include <cstdint>
#include <filesystem>
#include <numeric>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "bench_timing.h"

#include "common/siphash.h"
#include "storage/segment/context.h"
#include "storage/segment/reader.h"
#include "storage/segment/writer.h"
#include "storage/segment_manager/analyze.h"
#include "storage/segment_manager/manager_core.h"
#include "types/record_batch.h"

namespace {

namespace fs = std::filesystem;
namespace sm = korvel::storage::segment_manager;
namespace seg = korvel::storage::segment;
namespace types = korvel::types;

// Writes one segment file directly with SegmentWriter, without an engine, and then times
// analyze_table against a loop that decodes and hashes every value. Both sides work through the
// same SegmentManager, which is created only after the file is sealed. Both add their results to
// one sink, so the compiler cannot drop the work.
constexpr std::size_t kRows = 10'000'000;
constexpr std::size_t kWriteChunk = 1'000'000;
constexpr std::uint64_t kGroupRows = 65536;

void BM_AnalyzePass(benchmark::State& state) {
    const fs::path data = fs::temp_directory_path() / ("korvel-bench-analyze-" + std::to_string(::getpid()));
    fs::remove_all(data);
    // The directory names db and t are the database and table names later given to analyze_table.
    const fs::path dir = data / "db" / "t";
    fs::create_directories(dir);
    seg::StorageContext::Parts parts = seg::StorageContext::standalone_parts();
    auto ctx = seg::StorageContext::create(std::move(parts));

    const std::vector<types::ColumnDef> cols = {types::ColumnDef::make("id", types::DataType::Int64),
                                                types::ColumnDef::make("tag", types::DataType::VarChar)};
    {
        auto w = seg::SegmentWriter::create(*ctx, dir / "seg_00001.dat", cols, kGroupRows, {}, 1);
        // Every pass writes a full chunk, so kRows must stay a multiple of kWriteChunk: 10,500,000
        // would write 11,000,000 rows.
        for (std::size_t first = 0; first < kRows; first += kWriteChunk) {
            types::Int64Array ids;
            types::VarCharArray tags;
            for (std::size_t i = first; i < first + kWriteChunk; ++i) {
                // 7919 shares no factor with 10,000,000, so each id from 0 to 9,999,999 occurs
                // exactly once, in scattered order: row 1 gets 7,919 and row 1,263 gets 1,697.
                ids.values.push_back(static_cast<std::int64_t>(i * 7919 % kRows));
                tags.data.push_str("tag-value-" + std::to_string(i % 50));
            }
            // No bit is set afterwards, so neither column holds a NULL.
            ids.nulls = types::Bitmap::new_cleared(kWriteChunk);
            tags.nulls = types::Bitmap::new_cleared(kWriteChunk);
            w.append_batch(types::RecordBatch::try_new(
                types::Schema{cols}, {types::ColumnArray(std::move(ids)), types::ColumnArray(std::move(tags))}));
        }
        // Sealing consumes the writer and completes the file, which must happen before the
        // baseline opens a reader on it.
        std::move(w).seal({}, 0);
    }
    auto manager = sm::SegmentManager::create(ctx, data);
    const std::vector<sm::analyze::CompositeGroup> groups;

    std::uint64_t sink = 0;
    auto pass = [&] {
        auto s = sm::analyze::analyze_table(*manager, "db", "t", cols, groups);
        sink += s.row_count + static_cast<std::uint64_t>(s.columns.at("tag").distinct_count);
    };
    // The same decode of every row group and one hash of each value's key bytes.
    auto baseline = [&] {
        auto reader = manager->cached_segment_reader(dir / "seg_00001.dat");
        // Positions 0 to n - 1 select every column, here id and tag.
        std::vector<std::size_t> positions(reader->columns().size());
        std::iota(positions.begin(), positions.end(), std::size_t{0});
        std::vector<std::uint8_t> key;
        for (std::size_t g = 0; g < reader->row_group_count(); ++g) {
            const types::RecordBatch batch = reader->read_row_group(g, positions, true, false);
            for (const types::ColumnArray& c : batch.columns()) {
                for (std::size_t row = 0; row < c.len(); ++row) {
                    // Clearing keeps the buffer's capacity, so the loop does not allocate memory
                    // for each value.
                    key.clear();
                    c.append_key_bytes(row, key);
                    sink += korvel::common::siphash::siphash13(key);
                }
            }
        }
    };
    double pass_ns = 0, base_ns = 0;
    // The results come back in the order of the two callables, the pass first; swapping them would
    // turn the ratio upside down.
    for (auto _ : state) std::tie(pass_ns, base_ns) = korvel::bench::compare(3, 1, pass, baseline);
    benchmark::DoNotOptimize(sink);
    state.counters["pass_ms"] = pass_ns / 1e6;
    state.counters["decode_hash_ms"] = base_ns / 1e6;
    state.counters["x_decode_hash"] = pass_ns / base_ns;
    fs::remove_all(data);
}

}  // namespace

// The repeated rounds are made inside compare, so one iteration is enough.
BENCHMARK(BM_AnalyzePass)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK_MAIN();
