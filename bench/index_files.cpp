// Unique-index files. Each figure comes with a baseline measured in the same run, reported as the baseline's
// time over ours ("x_..." >= 1 means faster than the baseline):
//   lookup_warm  BaseFileReader::lookup on 200,000 entries, every block cached, random present keys, against
//                std::unordered_map<std::string, RowLocation>::find of the same encoded keys ("x_map").
//   lookup_cold  the same on 10,000,000 entries, the file in the page cache but nearly every block outside the
//                reader's cache ("x_map").
//   write_base   BaseFileWriter with 10,000,000 sorted entries against writing as many bytes, in pieces of the
//                mean entry size, through the same 8 KiB buffer to the same kind of file ("x_buffered").
//   fold_delta   parsing and folding 4,194,304 Insert records against inserting their keys with their
//                locations into an std::unordered_map ("x_map").
// Keys are one INT64 column (14 encoded bytes); locations name one of 16 segments "db/orders/seg_000000NN.dat".

#include <time.h>
#include <unistd.h>

#include <bit>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <random>
#include <string>
#include <unordered_map>
#include <vector>

#include <benchmark/benchmark.h>

#include "base/log.h"
#include "platform/buffered_writer.h"
#include "platform/fs.h"
#include "storage/index/codec.h"
#include "storage/index/types.h"

namespace {

namespace fs = std::filesystem;
namespace codec = korvel::storage::index::index_codec;
using korvel::storage::index::BaseFileReader;
using korvel::storage::index::BaseFileWriter;
using korvel::storage::index::EncodedKey;
using korvel::storage::index::IndexWatermark;
using korvel::storage::index::RowLocation;
using korvel::types::ScalarValue;
// The thread's CPU time, user and system: the machine is shared, and a wall clock would count the time other
// processes hold the core. Writes into the page cache and preads from it are system time of this thread.
struct Clock {
    using time_point = double;
    static double now() {
        timespec ts{};
        ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
        return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
    }
};

double seconds_since(double t0) { return Clock::now() - t0; }

const korvel::platform::FileLayer& files() {
    static const korvel::platform::FileLayer f;
    return f;
}

struct Dir {
    fs::path path = fs::temp_directory_path() / ("korvel-bench-index-" + std::to_string(::getpid()));
    Dir() { fs::create_directories(path); }
    ~Dir() {
        std::error_code ec;
        fs::remove_all(path, ec);
    }
};

Dir& dir() {
    static Dir d;
    return d;
}

const std::vector<std::string>& segment_paths() {
    static const std::vector<std::string> paths = [] {
        std::vector<std::string> p;
        for (int i = 0; i < 16; ++i) {
            char name[64];
            std::snprintf(name, sizeof name, "db/orders/seg_%08d.dat", i + 1);
            p.emplace_back(name);
        }
        return p;
    }();
    return paths;
}

// Key i in sorted position i: the INT64 whose little-endian bytes are i's big-endian bytes.
EncodedKey sorted_key(std::uint64_t i) {
    const ScalarValue v[] = {ScalarValue::int64(static_cast<std::int64_t>(__builtin_bswap64(i)))};
    return codec::encode_key(v);
}

RowLocation location_of(std::uint64_t i) {
    return {segment_paths()[(i * 0x9E3779B97F4A7C15ull) >> 60], i};
}

void write_sorted_base(const fs::path& path, std::uint64_t n) {
    korvel::storage::index::write_base_file(files(), path, {"db", "orders", "u_id", {"id"}}, [&](BaseFileWriter& w) {
        RowLocation loc;
        for (std::uint64_t i = 0; i < n; ++i) {
            loc = location_of(i);
            w.add_entry(sorted_key(i), loc);
        }
        return IndexWatermark{};
    });
}

void lookup_benchmark(benchmark::State& state, std::uint64_t n, std::size_t probes, bool warm) {
    const fs::path path = dir().path / ("lookup_" + std::to_string(n) + ".keys.kvi");
    if (!fs::exists(path)) write_sorted_base(path, n);
    files().read_file(path);  // into the page cache

    std::mt19937_64 rng(42);
    std::vector<EncodedKey> keys;
    keys.reserve(probes);
    for (std::size_t i = 0; i < probes; ++i) keys.push_back(sorted_key(rng() % n));

    std::unordered_map<std::string, RowLocation> map;
    map.reserve(n);
    for (std::uint64_t i = 0; i < n; ++i) map.emplace(sorted_key(i), location_of(i));

    double ours = 0, theirs = 0;
    std::size_t found = 0;
    for (auto _ : state) {
        const auto reader = BaseFileReader::open(files(), path);
        if (warm) {
            for (std::uint32_t b = 0; b < reader->block_count(); ++b) reader->block(b);
        }
        auto t0 = Clock::now();
        for (const EncodedKey& k : keys) {
            auto locs = reader->lookup(k);
            found += locs.size();
            benchmark::DoNotOptimize(locs.data());
        }
        ours += seconds_since(t0);
        t0 = Clock::now();
        for (const EncodedKey& k : keys) {
            auto it = map.find(k);
            found += it != map.end();
            benchmark::DoNotOptimize(it);
        }
        theirs += seconds_since(t0);
    }
    if (found != 2 * probes * static_cast<std::size_t>(state.iterations())) state.SkipWithError("missing keys");
    const double per = static_cast<double>(probes * static_cast<std::size_t>(state.iterations()));
    state.counters["lookup_ns"] = ours / per * 1e9;
    state.counters["map_find_ns"] = theirs / per * 1e9;
    state.counters["x_map"] = theirs / ours;
}

void BM_LookupWarm(benchmark::State& state) { lookup_benchmark(state, 200'000, 1'000'000, true); }
void BM_LookupCold(benchmark::State& state) { lookup_benchmark(state, 10'000'000, 200'000, false); }

void BM_WriteBase(benchmark::State& state) {
    constexpr std::uint64_t kEntries = 10'000'000;
    // Keys and locations made beforehand, so that both sides time writing alone.
    std::string key_bytes;
    key_bytes.reserve(kEntries * 14);
    std::vector<std::uint8_t> segment(kEntries);
    for (std::uint64_t i = 0; i < kEntries; ++i) {
        key_bytes += sorted_key(i);
        segment[i] = static_cast<std::uint8_t>((i * 0x9E3779B97F4A7C15ull) >> 60);
    }
    std::vector<RowLocation> locations;
    for (const std::string& p : segment_paths()) locations.push_back({p, 0});
    const fs::path path = dir().path / "write.keys.kvi";
    const fs::path plain = dir().path / "write.plain";
    double ours = 0, theirs = 0;
    std::uint64_t bytes = 0;
    for (auto _ : state) {
        {
            auto f = files().open(path, korvel::platform::OpenMode::Truncate);
            korvel::platform::BufferedWriter out(f, 8192);
            const auto t0 = Clock::now();
            BaseFileWriter w = BaseFileWriter::create(out, {"db", "orders", "u_id", {"id"}});
            for (std::uint64_t i = 0; i < kEntries; ++i) {
                RowLocation& loc = locations[segment[i]];
                loc.row = i;
                w.add_entry(std::string_view(key_bytes).substr(i * 14, 14), loc);
            }
            w.finish({});
            ours += seconds_since(t0);
            bytes = f.size();
        }
        {
            auto f = files().open(plain, korvel::platform::OpenMode::Truncate);
            korvel::platform::BufferedWriter out(f, 8192);
            const std::size_t piece = bytes / kEntries;
            const auto src = std::span(reinterpret_cast<const std::uint8_t*>(key_bytes.data()), key_bytes.size());
            const auto t0 = Clock::now();
            std::uint64_t done = 0;
            for (std::uint64_t i = 0; done + piece <= bytes; ++i, done += piece) {
                out.write(src.subspan((i % kEntries) * 14, piece));
            }
            out.write(src.subspan(0, bytes - done));
            out.flush();
            theirs += seconds_since(t0);
        }
    }
    const double n = static_cast<double>(state.iterations());
    state.counters["entries_per_s"] = static_cast<double>(kEntries) / (ours / n);
    state.counters["file_MiB"] = static_cast<double>(bytes) / (1 << 20);
    state.counters["x_buffered"] = theirs / ours;
    state.counters["entry_ns"] = ours / n / kEntries * 1e9;
    state.counters["buffered_ns"] = theirs / n / kEntries * 1e9;
}

void BM_FoldDelta(benchmark::State& state) {
    constexpr std::size_t kRecords = 4'194'304;
    std::mt19937_64 rng(9);
    std::vector<codec::DeltaRecord::Insert> inserts;
    inserts.reserve(kRecords);
    for (std::size_t i = 0; i < kRecords; ++i) {
        const ScalarValue v[] = {ScalarValue::int64(static_cast<std::int64_t>(rng()))};
        inserts.push_back({codec::encode_key(v), {v[0]}, location_of(i)});
    }
    const fs::path path = dir().path / "fold.delta.kvi";
    fs::remove(path);
    codec::append_insert_records_synced(files(), path, inserts, std::nullopt);
    const std::vector<std::uint8_t> image = files().read_file(path);

    double ours = 0, theirs = 0;
    std::size_t held = 0;
    for (auto _ : state) {
        {
            const auto t0 = Clock::now();
            codec::DeltaState s = codec::fold_delta_records(codec::parse_delta_file(image).records);
            ours += seconds_since(t0);
            held += s.inserted_count;
        }
        {
            const auto t0 = Clock::now();
            std::unordered_map<std::string, RowLocation> map;
            for (const auto& e : inserts) map.emplace(e.key, e.location);
            theirs += seconds_since(t0);
            held += map.size();
        }
    }
    benchmark::DoNotOptimize(held);
    const double n = static_cast<double>(state.iterations());
    state.counters["records_per_s"] = static_cast<double>(kRecords) / (ours / n);
    state.counters["image_MiB"] = static_cast<double>(image.size()) / (1 << 20);
    state.counters["x_map"] = theirs / ours;
}

}  // namespace

BENCHMARK(BM_LookupWarm)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_LookupCold)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_WriteBase)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_FoldDelta)->Unit(benchmark::kMillisecond)->Iterations(3);

BENCHMARK_MAIN();
