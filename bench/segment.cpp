// Segment files: writing a segment of (INT64 sorted id, TIMESTAMP, FLOAT64, VARCHAR of 50 values) with one
// pool thread and with every core, reading it back in parallel, and opening sealed segments. Each figure
// comes with a baseline measured in the same run: "x_memcpy" is the time over a memcpy of the same raw
// column bytes, "x_stat" the open time over one stat() of the file, "x_full_parse" the open time over
// reading and parsing the whole footer (what an open did before it kept an index only). "scaling" is the
// all-core writer rate over the one-thread rate, "per_core" that divided by the cores.

#include <malloc.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "common/exec_pool.h"
#include "platform/fs.h"
#include "platform/system.h"
#include "storage/codec/column_codec.h"
#include "storage/segment/format.h"
#include "storage/segment/meta.h"
#include "storage/segment/reader.h"
#include "storage/segment/stats.h"
#include "storage/segment/writer.h"
#include "types/record_batch.h"

namespace {

namespace fs = std::filesystem;
namespace seg = korvel::storage::segment;
using korvel::types::ColumnArray;
using korvel::types::ColumnDef;
using korvel::types::DataType;
using korvel::types::RecordBatch;
using Clock = std::chrono::steady_clock;

constexpr std::size_t kRows = 10'000'000;
constexpr int kLevel = 3;

const seg::StorageContext& ctx() {
    static seg::StorageContextPtr c = [] {
        seg::StorageContext::Parts parts = seg::StorageContext::standalone_parts();
        parts.settings = seg::StorageSettings::installed();
        return seg::StorageContext::create(std::move(parts));
    }();
    return *c;
}

double seconds_since(Clock::time_point t0) {
    return std::chrono::duration<double>(Clock::now() - t0).count();
}

struct Fixture {
    fs::path dir;
    std::vector<ColumnDef> columns;
    RecordBatch batch;
    std::size_t raw_bytes = 0;        // the four columns' values and offsets
    std::size_t fixed_raw_bytes = 0;  // the three fixed-width columns
    fs::path sealed;                  // written once, read by the read and open benchmarks
    double one_thread_rate = 0;

    static RecordBatch make_batch(const std::vector<ColumnDef>& cols) {
        std::mt19937_64 rng(7);
        korvel::types::Int64Array id;
        korvel::types::TimestampArray ts;
        korvel::types::Float64Array price;
        korvel::types::VarCharArray cat;
        id.values.resize(kRows);
        ts.values.resize(kRows);
        price.values.resize(kRows);
        std::vector<std::string> names;
        for (int i = 0; i < 50; ++i) names.push_back("category_" + std::to_string(i));
        cat.data.reserve(kRows, kRows * 12);
        std::int64_t t = 1'700'000'000'000'000;
        for (std::size_t i = 0; i < kRows; ++i) {
            id.values[i] = static_cast<std::int64_t>(i);
            t += 1000 + static_cast<std::int64_t>(rng() % 50);
            ts.values[i] = t;
            price.values[i] = static_cast<double>(rng() % 1'000'000) / 100.0;
            cat.data.push_str(names[rng() % names.size()]);
        }
        id.nulls = korvel::types::Bitmap::new_cleared(kRows);
        ts.nulls = korvel::types::Bitmap::new_cleared(kRows);
        price.nulls = korvel::types::Bitmap::new_cleared(kRows);
        cat.nulls = korvel::types::Bitmap::new_cleared(kRows);
        std::vector<ColumnArray> arrays;
        arrays.emplace_back(std::move(id));
        arrays.emplace_back(std::move(ts));
        arrays.emplace_back(std::move(price));
        arrays.emplace_back(std::move(cat));
        return RecordBatch::try_new(korvel::types::Schema{cols}, std::move(arrays));
    }

    Fixture()
        : dir(fs::temp_directory_path() / ("korvel-bench-segment-" + std::to_string(::getpid()))),
          columns({ColumnDef::make("id", DataType::Int64), ColumnDef::make("ts", DataType::Timestamp),
                   ColumnDef::make("price", DataType::Float64),
                   ColumnDef::make("category", DataType::VarChar)}),
          batch(make_batch(columns)) {
        fs::create_directories(dir);
        fixed_raw_bytes = kRows * 24;
        const auto& text = batch.columns()[3].as<korvel::types::VarCharArray>().data;
        raw_bytes = fixed_raw_bytes + text.bytes.size() + text.offsets.size() * 4;
        sealed = dir / "seg_00001.dat";
    }
    ~Fixture() {
        std::error_code ec;
        fs::remove_all(dir, ec);
    }
};

Fixture& fixture() {
    static Fixture f;
    return f;
}

// Time of copying `bytes` once, the baseline of the writer and reader figures.
double memcpy_seconds(std::size_t bytes) {
    std::vector<char> a(bytes, 1), b(bytes);
    const auto t0 = Clock::now();
    std::memcpy(b.data(), a.data(), bytes);
    benchmark::DoNotOptimize(b.data());
    return seconds_since(t0);
}

void write_segment(const fs::path& path) {
    Fixture& f = fixture();
    auto w = seg::SegmentWriter::create(ctx(), path, f.columns, 16384, {}, kLevel);
    w.append_batch(f.batch);
    std::move(w).seal({}, 0);
}

void BM_WriteSegment(benchmark::State& state) {
    Fixture& f = fixture();
    const auto threads = static_cast<std::size_t>(state.range(0));
    korvel::common::exec_pool::init(threads);
    const fs::path path = f.dir / ("write_" + std::to_string(threads) + ".dat");
    double secs = 0;
    for (auto _ : state) {
        const auto t0 = Clock::now();
        write_segment(path);
        secs = seconds_since(t0);
    }
    const double rate = static_cast<double>(kRows) / secs;
    state.counters["rows_per_s"] = rate;
    state.counters["threads"] = static_cast<double>(korvel::common::exec_pool::concurrency());
    state.counters["file_MiB"] = static_cast<double>(fs::file_size(path)) / (1 << 20);
    state.counters["x_memcpy"] = secs / memcpy_seconds(f.raw_bytes);
    if (threads == 1) {
        f.one_thread_rate = rate;
    } else if (f.one_thread_rate > 0) {
        state.counters["scaling"] = rate / f.one_thread_rate;
        state.counters["per_core"] =
            rate / f.one_thread_rate / static_cast<double>(korvel::common::exec_pool::concurrency());
    }
    if (!fs::exists(f.sealed)) fs::rename(path, f.sealed);
    fs::remove(path);
    korvel::common::exec_pool::init(0);
}

void ensure_sealed() {
    if (!fs::exists(fixture().sealed)) write_segment(fixture().sealed);
}

// Every row group decoded on the pool, the listed columns of a group in parallel inside each task; the same
// scan without the chunk checksums gives the checksums' cost (`x_no_crc`) in the same run. `x_copy_path` is
// the scan over the same scan through a fresh buffer per chunk (a decompressed vector, a copy of a raw
// chunk), as the reader decoded before it read chunks where they lie.
void BM_ReadSegmentParallel(benchmark::State& state) {
    ensure_sealed();
    Fixture& f = fixture();
    const bool with_text = state.range(0) != 0;
    const std::vector<std::size_t> positions =
        with_text ? std::vector<std::size_t>{0, 1, 2, 3} : std::vector<std::size_t>{0, 1, 2};
    const auto reader = seg::SegmentReader::open(ctx(), f.sealed, false);
    const auto unchecked = seg::SegmentReader::open(ctx(), f.sealed, false, {.verify_chunk_crc = false});
    auto scan = [&](const seg::SegmentReader& r) {
        std::atomic<std::size_t> rows{0};
        const auto t0 = Clock::now();
        korvel::common::exec_pool::for_each(r.row_groups().size(), [&](std::size_t g) {
            auto cols = r.decode_columns_parallel(g, positions, false, false);
            rows += cols.front().second.len();
        });
        if (rows != kRows) state.SkipWithError("row count");
        return seconds_since(t0);
    };
    auto scan_copying = [&](const seg::SegmentReader& r) {
        std::atomic<std::size_t> rows{0};
        const auto t0 = Clock::now();
        // Split as `decode_columns_parallel` splits (a task per group, a nested task per column), so the
        // ratio is the buffers' alone.
        korvel::common::exec_pool::for_each(r.row_groups().size(), [&](std::size_t g) {
            auto lens = korvel::common::exec_pool::map(positions.size(), [&](std::size_t i) {
                const std::size_t p = positions[i];
                const std::vector<std::uint8_t> block = r.verify_column_checksum(g, p);
                return korvel::storage::codec::column_codec::decode_block(block, r.row_group_rows(g),
                                                                          r.columns()[p], false, false)
                    .len();
            });
            rows += lens.front();
        });
        if (rows != kRows) state.SkipWithError("row count");
        return seconds_since(t0);
    };
    double secs = 0, secs_unchecked = 0, secs_copying = 0;
    for (auto _ : state) {
        secs_unchecked += scan(unchecked);
        secs += scan(reader);
        secs_copying += scan_copying(reader);
    }
    const double n = static_cast<double>(state.iterations());
    state.counters["rows_per_s"] = static_cast<double>(kRows) / (secs / n);
    state.counters["x_memcpy"] = secs / n / memcpy_seconds(with_text ? f.raw_bytes : f.fixed_raw_bytes);
    state.counters["x_no_crc"] = secs / secs_unchecked;
    state.counters["x_copy_path"] = secs / secs_copying;
}

// A sparse copy of the sealed segment grown to 1 GiB: its row-group entries repeated over the larger data
// region, so the footer is as large as a real 1 GiB segment's while the disk holds almost nothing.
fs::path big_segment() {
    ensure_sealed();
    Fixture& f = fixture();
    const fs::path path = f.dir / "big_1gib.dat";
    if (fs::exists(path)) return path;
    auto [footer, offset] = seg::reader::read_footer(ctx(), f.sealed);
    const std::uint64_t data = offset - seg::kHeaderSize;
    const std::uint64_t target = 1ull << 30;
    std::vector<seg::RowGroupMeta> groups;
    std::uint64_t total = 0;
    for (std::uint64_t base = 0; base + data <= target; base += data) {
        for (seg::RowGroupMeta g : footer.row_groups) {
            g.offset += base;
            total += g.row_count;
            groups.push_back(std::move(g));
        }
    }
    const std::uint64_t end = seg::kHeaderSize + (target / data) * data;
    auto bytes = korvel::storage::segment::meta::encode_footer(
        footer.columns, total, groups, {}, 0, "",
        korvel::storage::segment::segment_stats::merge_row_group_stats(groups, footer.columns.size()));
    seg::append_u64(bytes, end);
    auto file = ctx().files().open(path, korvel::platform::OpenMode::Truncate);
    std::vector<std::uint8_t> header(seg::kHeaderSize, 0);
    const std::vector<std::uint8_t> real = korvel::platform::read_file(f.sealed);
    std::memcpy(header.data(), real.data(), seg::kHeaderSize);
    file.pwrite_all(header, 0);
    file.pwrite_all(bytes, end);
    return path;
}

// CPU time of the calling thread: on a loaded machine the wall time of a short call is mostly waiting.
double thread_cpu_ns() {
    struct timespec ts {};
    ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    return static_cast<double>(ts.tv_sec) * 1e9 + static_cast<double>(ts.tv_nsec);
}

// Heap bytes in use, from the allocator's own count.
double heap_in_use() {
    const struct mallinfo2 m = ::mallinfo2();
    return static_cast<double>(m.uordblks + m.hblkhd);
}

// "open_cpu_us" is the opening thread's CPU time (the checksum of a large footer runs on the pool besides),
// "x_full_parse_cpu" the ratio of "x_full_parse" in CPU time; "held_of_footer" is the heap an open reader
// holds over the footer's size, "full_held_of_footer" the same for a whole parsed footer; "x_first_entry"
// is the first use of a full row-group entry (a read of the file for a mapped reader, and its parse) over a
// later use.
void BM_OpenSealedSegment(benchmark::State& state) {
    const fs::path path = state.range(0) ? big_segment() : (ensure_sealed(), fixture().sealed);
    std::size_t groups = 0;
    double open_ns = 0;
    double open_cpu = 0;
    std::int64_t n = 0;
    for (auto _ : state) {
        const double c0 = thread_cpu_ns();
        const auto t0 = Clock::now();
        auto r = seg::SegmentReader::open(ctx(), path, false);
        open_ns += std::chrono::duration<double, std::nano>(Clock::now() - t0).count();
        open_cpu += thread_cpu_ns() - c0;
        groups = r.row_groups().size();
        ++n;
    }
    double full_ns = 0;
    double full_cpu = 0;
    double footer_bytes = 0;
    double full_held = 0;
    for (std::int64_t i = 0; i < n; ++i) {
        const double before = heap_in_use();
        const double c0 = thread_cpu_ns();
        const auto t0 = Clock::now();
        auto footer = seg::reader::read_embedded_footer_bytes(ctx(), path);
        auto parsed = seg::reader::parse_footer(footer.footer);
        full_ns += std::chrono::duration<double, std::nano>(Clock::now() - t0).count();
        full_cpu += thread_cpu_ns() - c0;
        footer_bytes = static_cast<double>(footer.footer.size());
        footer = {};
        full_held = heap_in_use() - before;
        benchmark::DoNotOptimize(parsed.row_groups.data());
    }
    const double before = heap_in_use();
    auto reader = seg::SegmentReader::open(ctx(), path, false);
    const double held = heap_in_use() - before;
    auto t0 = Clock::now();
    benchmark::DoNotOptimize(reader.row_group(groups / 2).stats.data());
    const double first_ns = std::chrono::duration<double, std::nano>(Clock::now() - t0).count();
    t0 = Clock::now();
    benchmark::DoNotOptimize(reader.row_group(groups / 2).stats.data());
    const double warm_ns = std::chrono::duration<double, std::nano>(Clock::now() - t0).count();
    state.counters["x_full_parse"] = open_ns / full_ns;
    state.counters["x_full_parse_cpu"] = open_cpu / full_cpu;
    state.counters["open_cpu_us"] = open_cpu / static_cast<double>(n) / 1000.0;
    state.counters["footer_MiB"] = footer_bytes / (1 << 20);
    state.counters["held_of_footer"] = held / footer_bytes;
    state.counters["full_held_of_footer"] = full_held / footer_bytes;
    state.counters["first_entry_us"] = first_ns / 1000.0;
    state.counters["x_first_entry"] = first_ns / std::max(warm_ns, 1.0);
    // The baseline: stat() of the same file, the least an open must do.
    constexpr int kStats = 2000;
    struct stat st {};
    t0 = Clock::now();
    for (int i = 0; i < kStats; ++i) benchmark::DoNotOptimize(::stat(path.c_str(), &st));
    const double stat_ns = std::chrono::duration<double, std::nano>(Clock::now() - t0).count() / kStats;
    state.counters["open_us"] = open_ns / static_cast<double>(n) / 1000.0;
    state.counters["x_stat"] = open_ns / static_cast<double>(n) / stat_ns;
    state.counters["file_MiB"] = static_cast<double>(fs::file_size(path)) / (1 << 20);
    state.counters["row_groups"] = static_cast<double>(groups);
}

BENCHMARK(BM_WriteSegment)
    ->Arg(1)
    ->Arg(static_cast<std::int64_t>(korvel::platform::available_parallelism()))
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();
BENCHMARK(BM_ReadSegmentParallel)
    ->Arg(0)
    ->Arg(1)
    ->Iterations(5)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();
BENCHMARK(BM_OpenSealedSegment)->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
