// The direct bulk append on 1,000,000 rows (INT64 id, TIMESTAMP, FLOAT64, 20-byte VARCHAR) at zstd 3,
// measured in one run against:
//   x_compress          zstd 3 of the same plain blocks alone on every core (the compression floor); goal >= 0.8;
//                       for bulk import mode (no meta flush per chunk) and for the per-chunk meta flush;
//   locked_share        the part of the call spent under the partition locks; goal <= 0.05; epoch_share is the
//                       in-memory flush-epoch advance within it, persist_share the epoch file's synced write
//                       after the locks;
//   stats_x_memcpy      `helpers::bulk_column_stats` on 1,000,000 INT64 without NULLs against a memcpy of their
//                       bytes; goal >= 0.5.
// And the same append on 10,000,000 rows of random 20-byte text (bulk import mode), its best of 3 calls,
// against the same calls with every buffer fresh in 4 KiB pages (`platform::set_fresh_page_savings(false)`:
// no huge pages asked for and no slice ranges kept between calls, the path before either):
//   x_4k_pages          rows per second over those of the calls without huge pages; goal >= 1.4;
//   parse_share, prepare_share   the payload parse's and chunk preparation's part of each call.

#include <unistd.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "bench_bulk_rows.h"
#include "bench_timing.h"
#include "common/exec_pool.h"
#include "platform/large_buffer.h"
#include "protocol/bulk_batch.h"
#include "storage/bulk_payload/bulk_payload.h"
#include "storage/catalog/schema/database_catalog.h"
#include "storage/codec/zstd.h"
#include "storage/segment/context.h"
#include "storage/segment_manager/manager_core.h"
#include "storage/segment_writer/direct_bulk.h"
#include "storage/segment_writer/write_helpers.h"

namespace {

namespace fs = std::filesystem;
namespace seg = korvel::storage::segment;
namespace sm = korvel::storage::segment_manager;
namespace db = korvel::storage::segment_manager::direct_bulk;
using korvel::types::ColumnDef;
using korvel::types::DataType;
using Bytes = std::vector<std::uint8_t>;

constexpr std::uint32_t kRows = 1'000'000;
constexpr std::uint64_t kChunk = 8192;

using korvel::bench::bulk_rows::put_column_head;
using korvel::bench::bulk_rows::put_le;
using korvel::bench::bulk_rows::put_u32;

Bytes bench_payload(std::uint32_t rows = kRows, bool random_text = false) {
    return korvel::bench::bulk_rows::payload("t", rows, random_text);
}

korvel::storage::catalog::schema::DatabaseCatalog bench_catalog() {
    auto m = std::make_shared<korvel::storage::catalog::schema::TableMeta>();
    m->name = "t";
    m->database = "d";
    m->columns = {ColumnDef::make("id", DataType::Int64), ColumnDef::make("ts", DataType::Timestamp),
                  ColumnDef::make("x", DataType::Float64), ColumnDef::make("s", DataType::VarChar)};
    auto c = korvel::storage::catalog::schema::DatabaseCatalog::make("d");
    c.tables["t"] = std::move(m);
    return c;
}

std::shared_ptr<sm::SegmentManager> bench_manager(const fs::path& data) {
    seg::StorageContext::Parts parts = seg::StorageContext::standalone_parts();
    parts.settings = seg::StorageSettings::installed();
    sm::SegmentSizing sizing;
    sizing.row_group_rows = kChunk;
    return sm::SegmentManager::create(seg::StorageContext::create(std::move(parts)), data, sizing);
}

// The direct append's timings with the parse that comes before it, as the bulk insert runs the two.
struct AppendTimings : db::BulkAppendTimings {
    std::chrono::nanoseconds parse{0};
};

// Payload bytes parsed, then appended; `total` covers both.
void bench_append(sm::SegmentManager& m, const Bytes& payload,
                  const korvel::storage::catalog::schema::DatabaseCatalog& catalog, bool per_chunk,
                  AppendTimings* timings = nullptr) {
    const auto start = std::chrono::steady_clock::now();
    const auto parsed = korvel::protocol::bulk_batch::parse(payload);
    const std::chrono::nanoseconds parse = std::chrono::steady_clock::now() - start;
    db::bulk_append(m, "d", parsed, catalog, per_chunk, timings);
    if (timings) {
        timings->parse = parse;
        timings->total += parse;
    }
}

// The plain blocks the append compresses: every column of every chunk.
std::vector<Bytes> bench_plain_blocks(const korvel::storage::bulk_payload::BulkPayload& p) {
    std::vector<Bytes> out;
    for (std::uint64_t from = 0; from < p.rows; from += kChunk) {
        const std::uint64_t n = std::min<std::uint64_t>(kChunk, p.rows - from);
        for (const auto& c : p.columns) {
            db::BulkSlice s = db::slice_bulk_column(c, from, n);
            out.push_back(db::bulk_plain_block(s.column, n));
        }
    }
    return out;
}

void BM_DirectBulkAppend(benchmark::State& state) {
    const Bytes payload = bench_payload();
    const auto parsed = korvel::protocol::bulk_batch::parse(payload);
    const std::vector<Bytes> blocks = bench_plain_blocks(parsed);
    const auto catalog = bench_catalog();
    const fs::path data = fs::temp_directory_path() / ("korvel-bench-bulk-" + std::to_string(::getpid()));
    // A few rows first, so the timed call appends to an open segment as a bulk load after its first call does.
    const Bytes small = [] {
        Bytes b = {1, 0, 't'};
        put_u32(b, 1);
        put_u32(b, 4);
        for (const auto& [name, t] : {std::pair{"id", DataType::Int64}, std::pair{"ts", DataType::Timestamp},
                                      std::pair{"x", DataType::Float64}}) {
            b.push_back(static_cast<std::uint8_t>(std::strlen(name)));
            b.push_back(0);
            b.insert(b.end(), name, name + std::strlen(name));
            b.push_back(korvel::types::data_type_tag(t));
            b.push_back(0);
            b.push_back(18);
            put_u32(b, 1);
            put_u32(b, 0);
            put_le<std::int64_t>(b, 1);
        }
        b.insert(b.end(), {1, 0, 's', korvel::types::data_type_tag(DataType::VarChar), 0, 18});
        put_u32(b, 1);
        put_u32(b, 0);
        put_u32(b, 1);
        b.push_back('a');
        return b;
    }();
    int run = 0;
    double epoch_s = 0, persist_s = 0, parse_s = 0, prepare_s = 0;
    // One call on a table with an open segment; returns (seconds, locked seconds).
    auto append = [&](bool per_chunk) {
        const fs::path dir = data / std::to_string(++run);
        auto m = bench_manager(dir);
        bench_append(*m, small, catalog, per_chunk);
        AppendTimings t;
        bench_append(*m, payload, catalog, per_chunk, &t);
        m.reset();
        fs::remove_all(dir);
        epoch_s = std::chrono::duration<double>(t.epoch).count();
        persist_s = std::chrono::duration<double>(t.epoch_persist).count();
        parse_s = std::chrono::duration<double>(t.parse).count();
        prepare_s = std::chrono::duration<double>(t.prepare).count();
        return std::pair{std::chrono::duration<double>(t.total).count(), std::chrono::duration<double>(t.locked).count()};
    };
    for (auto _ : state) {
        double compress_s = 1e300, import_s = 1e300, chunk_s = 1e300, import_locked = 0, chunk_locked = 0,
               import_epoch = 0, import_persist = 0, import_parse = 0, import_prepare = 0;
        for (int round = 0; round < 5; ++round) {
            compress_s = std::min(compress_s, korvel::bench::batch_ns(1, [&] {
                                                  korvel::common::exec_pool::run(blocks.size(), [&](std::size_t i) {
                                                      benchmark::DoNotOptimize(
                                                          korvel::storage::codec::zstd_compress(blocks[i], 3));
                                                  });
                                              }) / 1e9);
            const auto [is, il] = append(false);
            if (is < import_s) import_s = is, import_locked = il, import_epoch = epoch_s, import_persist = persist_s, import_parse = parse_s,
                              import_prepare = prepare_s;
            const auto [cs, cl] = append(true);
            if (cs < chunk_s) chunk_s = cs, chunk_locked = cl;
        }
        state.counters["rows_per_s"] = kRows / import_s;
        state.counters["x_compress"] = compress_s / import_s;
        state.counters["locked_share"] = import_locked / import_s;
        state.counters["epoch_share"] = import_epoch / import_s;
        state.counters["persist_share"] = import_persist / import_s;
        state.counters["parse_share"] = import_parse / import_s;
        state.counters["prepare_share"] = import_prepare / import_s;
        state.counters["x_compress_meta_per_chunk"] = compress_s / chunk_s;
        state.counters["locked_share_meta_per_chunk"] = chunk_locked / chunk_s;
        state.counters["cores"] = static_cast<double>(korvel::common::exec_pool::concurrency());
    }
    fs::remove_all(data);
}
BENCHMARK(BM_DirectBulkAppend)->Unit(benchmark::kMillisecond)->Iterations(1);

void BM_DirectBulkAppend10MRandomText(benchmark::State& state) {
    constexpr std::uint32_t kBigRows = 10'000'000;
    const Bytes payload = bench_payload(kBigRows, true);
    const auto catalog = bench_catalog();
    const fs::path data = fs::temp_directory_path() / ("korvel-bench-bulk10m-" + std::to_string(::getpid()));
    int run = 0;
    // One call into a fresh table; its timings.
    auto append = [&] {
        const fs::path dir = data / std::to_string(++run);
        auto m = bench_manager(dir);
        AppendTimings t;
        bench_append(*m, payload, catalog, false, &t);
        m.reset();
        fs::remove_all(dir);
        return t;
    };
    for (auto _ : state) {
        // Alternating, so both sides meet the same machine.
        AppendTimings best[2];
        for (AppendTimings& b : best) b.total = std::chrono::nanoseconds::max();
        for (int round = 0; round < 3; ++round) {
            for (int side = 0; side < 2; ++side) {
                korvel::platform::set_fresh_page_savings(side == 1);
                const AppendTimings t = append();
                if (t.total < best[side].total) best[side] = t;
            }
        }
        korvel::platform::set_fresh_page_savings(true);
        const double total = std::chrono::duration<double>(best[1].total).count();
        const double baseline = std::chrono::duration<double>(best[0].total).count();
        state.counters["rows_per_s"] = kBigRows / total;
        state.counters["rows_per_s_4k_pages"] = kBigRows / baseline;
        state.counters["x_4k_pages"] = baseline / total;
        state.counters["parse_share"] = std::chrono::duration<double>(best[1].parse).count() / total;
        state.counters["prepare_share"] = std::chrono::duration<double>(best[1].prepare).count() / total;
        state.counters["parse_share_4k_pages"] = std::chrono::duration<double>(best[0].parse).count() / baseline;
        state.counters["prepare_share_4k_pages"] = std::chrono::duration<double>(best[0].prepare).count() / baseline;
    }
    fs::remove_all(data);
}
BENCHMARK(BM_DirectBulkAppend10MRandomText)->Unit(benchmark::kMillisecond)->Iterations(1);

void BM_BulkColumnStatsVsMemcpy(benchmark::State& state) {
    Bytes b = {1, 0, 't'};
    put_u32(b, kRows);
    put_u32(b, 1);
    put_column_head(b, "id", DataType::Int64, kRows);
    for (std::uint32_t r = 0; r < kRows; ++r) put_le<std::int64_t>(b, (std::int64_t{r} * 7919) % 1'000'003 - 500'000);
    const auto parsed = korvel::protocol::bulk_batch::parse(b);
    const auto& values = parsed.columns[0].values;
    std::vector<std::uint8_t> copy(values.size());
    for (auto _ : state) {
        const auto [stats_ns, memcpy_ns] = korvel::bench::compare(
            15, 4,
            [&] { benchmark::DoNotOptimize(sm::helpers::bulk_column_stats(parsed.columns, kRows)); },
            [&] {
                std::memcpy(copy.data(), values.data(), values.size());
                benchmark::ClobberMemory();
            });
        state.counters["stats_x_memcpy"] = memcpy_ns / stats_ns;
        state.counters["stats_gb_per_s"] = static_cast<double>(values.size()) / stats_ns;
    }
}
BENCHMARK(BM_BulkColumnStatsVsMemcpy)->Unit(benchmark::kMillisecond)->Iterations(1);

}  // namespace

BENCHMARK_MAIN();
