// The durable tail against the least its work could cost, measured in the same run: the validating scan of
// 64 MiB of tails against a CRC-32 of the same bytes, the row-frame codec on 8192-row INT64 frames against
// a memcpy of the values, and the start-up recovery of 1000 sidecar-free 1 MiB tails against reading each
// file and taking its CRC-32. `x_base` is the baseline's time over ours (1.0: as fast as the baseline).

#include <benchmark/benchmark.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <functional>
#include <random>
#include <vector>

#include "platform/fs.h"
#include "storage/durable_tail/row_frame.h"
#include "storage/codec/crc32.h"
#include "storage/durable_tail/format.h"
#include "storage/durable_tail/names.h"
#include "storage/durable_tail/recovery.h"
#include "storage/segment/context.h"

namespace {

namespace fs = std::filesystem;
namespace dt = korvel::storage::durable_tail;
namespace wal = korvel::storage::durable_tail::row_frame;
using Bytes = std::vector<std::uint8_t>;

// Seconds of one call: the best of several rounds.
double best_seconds(const std::function<void()>& f, int rounds = 5) {
    // Starts above any plausible round, so the first round always replaces it; with rounds at 0
    // this value itself would be returned.
    double best = 1e9;
    for (int r = 0; r < rounds; ++r) {
        const auto start = std::chrono::steady_clock::now();
        f();
        // The minimum drops rounds slowed by other work on the machine. f runs once per round, so
        // whatever it accumulates outside itself grows with the number of rounds.
        best = std::min(best, std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
    }
    return best;
}

// Both times are in seconds and must cover the same work, the given bytes. With base 0.02 s, ours
// 0.04 s and 67,108,864 bytes, x_base is 0.5, MB/s about 1678 and base_MB/s about 3355, a MB being
// 10^6 bytes.
void report(benchmark::State& state, double ours, double base, double bytes) {
    state.counters["x_base"] = base / ours;
    state.counters["MB/s"] = bytes / ours / 1e6;
    state.counters["base_MB/s"] = bytes / base / 1e6;
}

// A tail of 16 frames of 64 KiB of random payload: 1 MiB that a scan must checksum whole.
Bytes random_tail(std::mt19937_64& rng) {
    Bytes out = dt::format::encode_tail_header("p");
    // 65,536 bytes, a multiple of 8, so the 8-byte copies below fill it exactly and never run past
    // its end.
    Bytes payload(64 << 10);
    for (int f = 0; f < 16; ++f) {
        for (std::size_t i = 0; i < payload.size(); i += 8) {
            const std::uint64_t v = rng();
            std::memcpy(payload.data() + i, &v, 8);
        }
        const Bytes frame = dt::format::encode_tail_frame(payload, 100, f + 1, 0);
        out.insert(out.end(), frame.begin(), frame.end());
    }
    return out;
}

void BM_ScanTailLog(benchmark::State& state) {
    // A fixed seed gives every run the same tails.
    std::mt19937_64 rng(7);
    std::vector<Bytes> tails;
    for (int i = 0; i < 64; ++i) tails.push_back(random_tail(rng));
    // Summed from the real sizes, since the header and the framing add to the 64 KiB payloads.
    double bytes = 0;
    for (const Bytes& t : tails) bytes += static_cast<double>(t.size());
    // Both sides add their results here, and the sum is handed to DoNotOptimize at the end, so the
    // compiler can't drop the calls being timed.
    std::uint64_t sink = 0;
    const double base = best_seconds([&] {
        for (const Bytes& t : tails) sink += korvel::storage::codec::crc32(t);
    });
    const double ours = best_seconds([&] {
        for (const Bytes& t : tails) sink += dt::format::scan_tail_log(t).second;
    });
    // The library's own loop scans a single tail, so its reported time is for about 1 MiB, while
    // the counters cover all 64 tails.
    for (auto _ : state) benchmark::DoNotOptimize(dt::format::scan_tail_log(tails[0]));
    benchmark::DoNotOptimize(sink);
    report(state, ours, base, bytes);
}

korvel::types::RecordBatch int64_batch(std::size_t rows) {
    korvel::types::Int64Array a;
    a.values.resize(rows);
    // With a 64-bit size_t the product doesn't wrap: row 2 holds 5308871522 and row 8191 about
    // 2.17e13, well inside INT64.
    for (std::size_t i = 0; i < rows; ++i) a.values[i] = static_cast<std::int64_t>(i * 2654435761u);
    a.nulls = korvel::types::Bitmap::new_cleared(rows);
    std::vector<korvel::types::ColumnArray> cols;
    cols.emplace_back(std::move(a));
    return korvel::types::RecordBatch::try_new(
        korvel::types::Schema{{korvel::types::ColumnDef::make("v", korvel::types::DataType::Int64)}}, std::move(cols));
}

// 8192 values of 8 bytes make 64 KiB a frame, so a timed round of 256 frames handles 16 MiB of
// values.
constexpr std::size_t kFrameRows = 8192;
constexpr int kFrames = 256;

double memcpy_seconds(const korvel::types::RecordBatch& batch) {
    const auto& values = batch.columns()[0].materialized().as<korvel::types::Int64Array>().values;
    std::vector<std::int64_t> copy(values.size());
    return best_seconds([&] {
        for (int i = 0; i < kFrames; ++i) {
            std::memcpy(copy.data(), values.data(), values.size() * 8);
            // Makes the compiler treat the copy as read; without it the repeated identical copies
            // could be removed.
            benchmark::ClobberMemory();
        }
    });
}

void BM_EncodeRowFrame(benchmark::State& state) {
    const korvel::types::RecordBatch batch = int64_batch(kFrameRows);
    const double base = memcpy_seconds(batch);
    const double ours = best_seconds([&] {
        // The returned frame is destroyed within the timed pass, while the memcpy baseline reuses
        // one buffer.
        for (int i = 0; i < kFrames; ++i) benchmark::DoNotOptimize(wal::encode_row_frame(batch));
    });
    for (auto _ : state) benchmark::DoNotOptimize(wal::encode_row_frame(batch));
    // Counts the values alone, not the encoded frame's size, so that both rates refer to the same
    // bytes. The cast comes first to keep the product in floating point.
    report(state, ours, base, static_cast<double>(kFrames) * kFrameRows * 8);
}

void BM_DecodeRowFrame(benchmark::State& state) {
    const korvel::types::RecordBatch batch = int64_batch(kFrameRows);
    // Encoded once, outside the timing, so only the decode is measured.
    const Bytes frame = wal::encode_row_frame(batch);
    const double base = memcpy_seconds(batch);
    const std::vector<korvel::types::ColumnDef> schema = {
        korvel::types::ColumnDef::make("v", korvel::types::DataType::Int64)};
    const double ours = best_seconds([&] {
        for (int i = 0; i < kFrames; ++i) benchmark::DoNotOptimize(wal::decode_row_frame(frame, schema));
    });
    for (auto _ : state) benchmark::DoNotOptimize(wal::decode_row_frame(frame, schema));
    report(state, ours, base, static_cast<double>(kFrames) * kFrameRows * 8);
}

// 1000 tails of 1 MiB, each its own memtable, nothing but tails in the directory.
void BM_RecoverTails(benchmark::State& state) {
    // The process id keeps runs going on at the same time out of each other's directories.
    const fs::path root = fs::temp_directory_path() / ("korvel-bench-tail-" + std::to_string(::getpid()));
    const fs::path table = root / "data" / "db" / "t";
    const fs::path dir = dt::tail_dir_of(table);
    fs::create_directories(dir);
    std::mt19937_64 rng(11);
    std::vector<fs::path> files;
    for (std::uint32_t i = 0; i < 1000; ++i) {
        dt::MemtableId id{};
        // The loop index in the first four bytes makes each id distinct.
        std::memcpy(id.data(), &i, 4);
        id[15] = 0xB0;
        const fs::path p = dir / (dt::file_base(id, 100 + i) + ".tail");
        korvel::platform::File f = korvel::platform::FileLayer().open(p, korvel::platform::OpenMode::Truncate);
        f.write_all(random_tail(rng));
        files.push_back(p);
    }
    korvel::storage::segment::StorageContext::Parts parts = korvel::storage::segment::StorageContext::standalone_parts();
    // Has to be set before create, which takes the parts by move.
    parts.settings = korvel::storage::segment::StorageSettings::installed();
    const auto ctx = korvel::storage::segment::StorageContext::create(std::move(parts));
    const std::vector<korvel::types::ColumnDef> schema = {
        korvel::types::ColumnDef::make("v", korvel::types::DataType::Int64)};

    double bytes = 0;
    std::uint64_t sink = 0;
    const double base = best_seconds(
        [&] {
            // Reset in each round; otherwise three rounds would report three times the size.
            bytes = 0;
            for (const fs::path& p : files) {
                const Bytes b = ctx->files().read_file(p);
                bytes += static_cast<double>(b.size());
                sink += korvel::storage::codec::crc32(b);
            }
        },
        3);
    // The same directory is recovered three times here and once more in the loop below, so the
    // rounds compare only as long as recovery leaves the tails in place.
    const double ours = best_seconds(
        [&] { sink += dt::recovery::recover_table_tails(*ctx, table, schema).size(); }, 3);
    for (auto _ : state) benchmark::DoNotOptimize(dt::recovery::recover_table_tails(*ctx, table, schema));
    benchmark::DoNotOptimize(sink);
    report(state, ours, base, bytes);
    fs::remove_all(root);
}

}  // namespace

// One iteration is enough because the counters come from best_seconds. The codec benchmarks leave
// the count to the library, which may call them several times and repeat those rounds.
BENCHMARK(BM_ScanTailLog)->Unit(benchmark::kMillisecond)->Iterations(1);
BENCHMARK(BM_EncodeRowFrame)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_DecodeRowFrame)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_RecoverTails)->Unit(benchmark::kMillisecond)->Iterations(1);

BENCHMARK_MAIN();
