// Column encodings: stored size, encode and decode speed per data shape, each against baselines measured
// in the same run (memcpy of the decoded bytes, zstd level 3 of the plain blocks). "x_own_block" is the decode
// time over the same decode with a fresh block per chunk (a decompressed vector, a copy of a raw chunk).

#include <benchmark/benchmark.h>

#include <time.h>

#include <bit>
#include <chrono>
#include <cmath>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "storage/codec/block_format.h"
#include "storage/codec/column_codec.h"
#include "storage/codec/writer.h"
#include "storage/codec/zstd.h"
#include "storage/column_encoding/adaptive.h"
#include "storage/column_encoding/gorilla.h"
#include "storage/column_encoding/integer.h"
#include "types/column_array.h"
#include "types/column_def.h"

using korvel::storage::codec::load_u32;

namespace {

using namespace korvel;
using storage::codec::Bytes;
using types::ColumnArray;
using types::DataType;

constexpr std::size_t kRows = 1'000'000;
constexpr std::size_t kChunk = 8192;
constexpr int kLevel = 3;

// Thread CPU time: the figures are ratios of passes of one thread, which a loaded machine's other work
// would otherwise skew by whenever it happens to run.
struct ThreadClock {
    using duration = std::chrono::nanoseconds;
    using time_point = std::chrono::time_point<ThreadClock>;
    static time_point now() {
        timespec ts{};
        clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
        return time_point(std::chrono::seconds(ts.tv_sec) + std::chrono::nanoseconds(ts.tv_nsec));
    }
};

template <DataType D>
ColumnArray fixed(std::vector<types::element_t<D>> v) {
    types::FixedArray<D> a;
    a.nulls = types::Bitmap::new_cleared(v.size());
    a.values = std::move(v);
    return ColumnArray(std::move(a));
}

ColumnArray varchar(const std::vector<std::string>& v) {
    types::VarCharArray a;
    for (const auto& s : v) a.data.push_str(s);
    a.nulls = types::Bitmap::new_cleared(v.size());
    return ColumnArray(std::move(a));
}

struct Shape {
    const char* name;
    DataType type;
    ColumnArray column;
};

std::vector<Shape> make_shapes() {
    std::mt19937_64 rng(12345);
    std::vector<Shape> shapes;
    shapes.push_back({"constant_int64", DataType::Int64, fixed<DataType::Int64>(std::vector<std::int64_t>(kRows, 42))});
    std::vector<std::int64_t> ids(kRows);
    for (std::size_t i = 0; i < kRows; ++i) ids[i] = 5'000'000'000 + static_cast<std::int64_t>(i);
    shapes.push_back({"sorted_ids", DataType::Int64, fixed<DataType::Int64>(ids)});
    std::vector<std::int64_t> small(kRows);
    for (auto& x : small) x = static_cast<std::int64_t>(rng() % 1000);
    shapes.push_back({"random_0_1000", DataType::Int64, fixed<DataType::Int64>(small)});
    // Microseconds, one per second; 1% of the rows are off by up to +-10 ms (1% of the step).
    std::vector<std::int64_t> ts(kRows);
    for (std::size_t i = 0; i < kRows; ++i) {
        ts[i] = 1'700'000'000'000'000 + static_cast<std::int64_t>(i) * 1'000'000;
        if (rng() % 100 == 0) ts[i] += static_cast<std::int64_t>(rng() % 20001) - 10000;
    }
    shapes.push_back({"timestamp_1s_jitter", DataType::Timestamp, fixed<DataType::Timestamp>(ts)});
    std::vector<double> walk(kRows);
    std::normal_distribution<double> step(0.0, 1.0);
    double w = 1000.0;
    for (auto& x : walk) x = w += step(rng);
    shapes.push_back({"float64_walk", DataType::Float64, fixed<DataType::Float64>(walk)});
    std::vector<std::string> names(50);
    for (std::size_t i = 0; i < names.size(); ++i) names[i] = "category-" + std::to_string(i * 7919);
    std::vector<std::string> cats(kRows), randoms(kRows);
    for (auto& s : cats) s = names[rng() % 50];
    for (auto& s : randoms) {
        s.resize(20);
        for (auto& c : s) c = static_cast<char>('a' + rng() % 26);
    }
    shapes.push_back({"varchar_50_distinct", DataType::VarChar, varchar(cats)});
    shapes.push_back({"varchar_random_20b", DataType::VarChar, varchar(randoms)});
    // Narrow integers, which decode into their own width; the second with one row in 20 NULL.
    std::vector<std::int16_t> narrow(kRows);
    for (auto& x : narrow) x = static_cast<std::int16_t>(rng() % 1000);
    shapes.push_back({"int16_random_0_1000", DataType::Int16, fixed<DataType::Int16>(narrow)});
    std::vector<std::int32_t> steps(kRows);
    for (std::size_t i = 0; i < kRows; ++i) steps[i] = static_cast<std::int32_t>(i * 3);
    std::vector<std::uint8_t> flags(kRows, 0);
    for (std::size_t i = 0; i < kRows; i += 20) flags[i] = 1;
    types::Int32Array sparse;
    sparse.values = std::move(steps);
    sparse.nulls = types::Bitmap::from_bool_bytes(flags);
    shapes.push_back({"int32_steps_5pct_null", DataType::Int32, ColumnArray(std::move(sparse))});
    return shapes;
}

const std::vector<Shape>& shapes() {
    static const std::vector<Shape> s = make_shapes();
    return s;
}

// Bytes of the decoded values (what a reader holds afterwards): W per value, or offsets and bytes.
std::size_t raw_bytes(const ColumnArray& c) {
    if (c.is<types::VarCharArray>()) {
        const auto& d = c.as<types::VarCharArray>().data;
        return d.bytes.size() + 4 * d.len();
    }
    return c.len() * types::data_type_fixed_width(c.data_type());
}

std::vector<storage::codec::writer::EncodedChunk> encode_all(const ColumnArray& c) {
    std::vector<storage::codec::writer::EncodedChunk> out;
    for (std::size_t s = 0; s < c.len(); s += kChunk) {
        out.push_back(storage::codec::writer::encode_column_chunk(c, s, std::min(kChunk, c.len() - s), kLevel, true));
    }
    return out;
}

std::size_t decode_all(const std::vector<storage::codec::writer::EncodedChunk>& chunks, std::size_t rows,
                       const types::ColumnDef& def) {
    std::size_t total = 0;
    for (std::size_t i = 0; i < chunks.size(); ++i) {
        const std::size_t n = std::min(kChunk, rows - i * kChunk);
        ColumnArray col = storage::codec::column_codec::decode_chunk(chunks[i].bytes, n, def, false, false);
        total += col.len();
        benchmark::DoNotOptimize(col);
    }
    return total;
}

// The same through a decompressed block of its own per chunk, as chunks were read before the block buffer
// was reused.
std::size_t decode_all_own_block(const std::vector<storage::codec::writer::EncodedChunk>& chunks, std::size_t rows,
                                 const types::ColumnDef& def) {
    std::size_t total = 0;
    for (std::size_t i = 0; i < chunks.size(); ++i) {
        const std::size_t n = std::min(kChunk, rows - i * kChunk);
        const auto& bytes = chunks[i].bytes;
        ColumnArray col;
        if (storage::codec::is_zstd_frame(bytes)) {
            const Bytes block = storage::codec::zstd_decompress(bytes, storage::codec::kMaxChunkBlockBytes);
            col = storage::codec::column_codec::decode_block(block, n, def, false, false);
        } else {
            const Bytes block(bytes.begin(), bytes.end());
            col = storage::codec::column_codec::decode_block(block, n, def, false, false);
        }
        total += col.len();
        benchmark::DoNotOptimize(col);
    }
    return total;
}

// Chunk-by-chunk copy of the decoded bytes into a reused buffer; best of several passes, in MB/s.
double memcpy_mbps(std::size_t bytes) {
    std::vector<std::uint8_t> src(bytes, 1), dst(kChunk * 8 * 4);
    const std::size_t step = std::max<std::size_t>(1, bytes / ((kRows + kChunk - 1) / kChunk));
    double best = 0;
    for (int pass = 0; pass < 20; ++pass) {
        const auto t0 = ThreadClock::now();
        for (std::size_t off = 0; off < bytes; off += step) {
            const std::size_t n = std::min(step, bytes - off);
            std::memcpy(dst.data(), src.data() + off, n);
            benchmark::ClobberMemory();
        }
        const double s = std::chrono::duration<double>(ThreadClock::now() - t0).count();
        best = std::max(best, static_cast<double>(bytes) / s / 1e6);
    }
    return best;
}

void BM_Shape(benchmark::State& state) {
    const Shape& shape = shapes()[static_cast<std::size_t>(state.range(0))];
    state.SetLabel(shape.name);
    const ColumnArray& col = shape.column;
    const types::ColumnDef def = types::ColumnDef::make("c", shape.type);
    const std::size_t raw = raw_bytes(col);

    // Sizes: ours and zstd-3 of the plain block of every chunk.
    const auto chunks = encode_all(col);
    std::size_t stored = 0, zstd3 = 0;
    for (const auto& c : chunks) stored += c.bytes.size();
    for (std::size_t s = 0; s < col.len(); s += kChunk) {
        zstd3 += storage::codec::zstd_compress(
                     storage::codec::column_codec::plain_block(col, s, std::min(kChunk, col.len() - s)), 3)
                     .size();
    }

    // Encode, timed outside the benchmark loop so that one run gives every figure.
    double enc_best = 1e30;
    for (int pass = 0; pass < 3; ++pass) {
        const auto t0 = ThreadClock::now();
        benchmark::DoNotOptimize(encode_all(col));
        enc_best = std::min(enc_best, std::chrono::duration<double>(ThreadClock::now() - t0).count());
    }

    double dec_best = 1e30;
    for (int pass = 0; pass < 9; ++pass) {
        const auto t0 = ThreadClock::now();
        benchmark::DoNotOptimize(decode_all(chunks, col.len(), def));
        dec_best = std::min(dec_best, std::chrono::duration<double>(ThreadClock::now() - t0).count());
    }

    double own_best = 1e30;
    for (int pass = 0; pass < 9; ++pass) {
        const auto t0 = ThreadClock::now();
        benchmark::DoNotOptimize(decode_all_own_block(chunks, col.len(), def));
        own_best = std::min(own_best, std::chrono::duration<double>(ThreadClock::now() - t0).count());
    }

    for (auto _ : state) benchmark::DoNotOptimize(decode_all(chunks, col.len(), def));
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * raw));

    const double base = memcpy_mbps(raw);
    state.counters["ratio_stored_raw"] = static_cast<double>(stored) / static_cast<double>(raw);
    state.counters["ratio_stored_zstd3"] = static_cast<double>(stored) / static_cast<double>(zstd3);
    state.counters["encode_MBps"] = static_cast<double>(raw) / enc_best / 1e6;
    state.counters["decode_MBps"] = static_cast<double>(raw) / dec_best / 1e6;
    state.counters["memcpy_MBps"] = base;
    state.counters["decode_vs_memcpy"] = static_cast<double>(raw) / dec_best / 1e6 / base;
    state.counters["x_own_block"] = dec_best / own_best;
}
BENCHMARK(BM_Shape)->DenseRange(0, 8)->Unit(benchmark::kMillisecond);

// Plain fixed-width block of 8192 INT64 without NULLs, decoded whole, against memcpy of the same bytes
// into a reused buffer.
void BM_PlainFixedDecode(benchmark::State& state) {
    std::vector<std::int64_t> v(kChunk);
    for (std::size_t i = 0; i < kChunk; ++i) v[i] = static_cast<std::int64_t>(i * 2654435761u);
    const ColumnArray col = fixed<DataType::Int64>(v);
    const Bytes block = storage::codec::column_codec::plain_block(col, 0, kChunk);
    const types::ColumnDef def = types::ColumnDef::make("c", DataType::Int64);
    for (auto _ : state) {
        auto out = storage::codec::column_codec::decode_block(block, kChunk, def, false, false);
        benchmark::DoNotOptimize(out);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kChunk * 8));
    std::vector<std::uint8_t> dst(kChunk * 8);
    double best = 0;
    for (int pass = 0; pass < 2000; ++pass) {
        const auto t0 = std::chrono::steady_clock::now();
        for (int k = 0; k < 10; ++k) {
            std::memcpy(dst.data(), block.data() + 4 + load_u32(block.data()), kChunk * 8);
            benchmark::ClobberMemory();
        }
        const double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
        best = std::max(best, 10.0 * kChunk * 8 / s / 1e6);
    }
    state.counters["memcpy_MBps"] = best;
    state.counters["decode_vs_memcpy"] = benchmark::Counter(static_cast<double>(state.iterations()) * kChunk * 8 / 1e6 / best,
                                                            benchmark::Counter::kIsRate);
}
BENCHMARK(BM_PlainFixedDecode);

// A BitPacked payload of one chunk whose steps are `width` random bits (1 for width 0), seeded by the width.
std::vector<std::uint8_t> bitpacked_payload(unsigned width) {
    std::mt19937_64 rng(width);
    std::vector<std::int64_t> x(kChunk);
    std::int64_t v = 0;
    for (auto& e : x) {
        v += width == 0 ? 1 : static_cast<std::int64_t>(rng() & ((std::uint64_t{1} << width) - 1));
        e = v;
    }
    return *storage::column_encoding::encode_bitpacked(x);
}

// BitPacked payload of 8192 values at a given width, decoded to the value list; values per second.
void BM_BitPackedDecode(benchmark::State& state) {
    const unsigned width = static_cast<unsigned>(state.range(0));
    const auto payload = bitpacked_payload(width);
    for (auto _ : state) {
        auto out = storage::column_encoding::decode_bitpacked(payload, kChunk);
        benchmark::DoNotOptimize(out);
    }
    state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * kChunk));
}
BENCHMARK(BM_BitPackedDecode)->Arg(0)->Arg(1)->Arg(5)->Arg(8)->Arg(13)->Arg(16)->Arg(24)->Arg(32)->Arg(48);

// The same payloads decoded straight into a reused column buffer of 8 or 4 bytes a value, as a scan does:
// the unpack alone, without allocating or zeroing the output.
void BM_BitPackedDecodeInto(benchmark::State& state) {
    const unsigned width = static_cast<unsigned>(state.range(0));
    const unsigned bytes = static_cast<unsigned>(state.range(1));
    const auto payload = bitpacked_payload(width);
    std::vector<std::uint64_t> out(kChunk);
    for (auto _ : state) {
        benchmark::DoNotOptimize(storage::column_encoding::decode_integers_into(
            storage::codec::ColumnEncoding::BitPacked, payload, kChunk, out.data(), bytes));
        benchmark::ClobberMemory();
    }
    state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * kChunk));
}
BENCHMARK(BM_BitPackedDecodeInto)->ArgsProduct({{1, 8, 11, 21, 32, 48}, {8, 4}});

// As above into 8-byte values, each pass into the next of 256 buffers (16 MiB): the output lines are not in
// the core's caches, as a scan's decoded columns mostly are not.
void BM_BitPackedDecodeIntoCold(benchmark::State& state) {
    const unsigned width = static_cast<unsigned>(state.range(0));
    const auto payload = bitpacked_payload(width);
    std::vector<std::vector<std::uint64_t>> outs(256, std::vector<std::uint64_t>(kChunk));
    std::size_t next = 0;
    for (auto _ : state) {
        benchmark::DoNotOptimize(storage::column_encoding::decode_integers_into(
            storage::codec::ColumnEncoding::BitPacked, payload, kChunk, outs[next].data(), 8));
        benchmark::ClobberMemory();
        next = (next + 1) % outs.size();
    }
    state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * kChunk));
}
BENCHMARK(BM_BitPackedDecodeIntoCold)->Arg(11)->Arg(21);

// The adaptive choice alone (every candidate measured, the winner built), per shape.
void BM_AdaptiveEncode(benchmark::State& state) {
    const Shape& shape = shapes()[static_cast<std::size_t>(state.range(0))];
    state.SetLabel(shape.name);
    const std::size_t raw = raw_bytes(shape.column);
    for (auto _ : state) {
        for (std::size_t s = 0; s < shape.column.len(); s += kChunk) {
            benchmark::DoNotOptimize(storage::column_encoding::encode_adaptive(
                shape.column, s, std::min(kChunk, shape.column.len() - s)));
        }
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * raw));
}
BENCHMARK(BM_AdaptiveEncode)->DenseRange(0, 8)->Unit(benchmark::kMillisecond);

// Xor-encoded doubles decoded into a reused buffer: a price-like series (a random walk in cents) whose
// records mostly open a window, and a series that repeats each value a few times, mostly one-bit records.
void BM_GorillaDecodeInto(benchmark::State& state) {
    const bool repeats = state.range(0) != 0;
    std::mt19937_64 rng(11);
    std::vector<std::uint64_t> patterns(kChunk);
    double price = 100.0;
    for (std::size_t i = 0; i < kChunk; ++i) {
        if (!repeats || i % 4 == 0) price = std::round((price + static_cast<double>(rng() % 201) / 100.0 - 1.0) * 100.0) / 100.0;
        patterns[i] = std::bit_cast<std::uint64_t>(price);
    }
    const std::vector<std::uint8_t> payload = storage::column_encoding::encode_gorilla(patterns, 64);
    std::vector<double> out(kChunk);
    for (auto _ : state) {
        benchmark::DoNotOptimize(
            storage::column_encoding::decode_gorilla_into(payload, types::DataType::Float64, kChunk, out.data()));
        benchmark::ClobberMemory();
    }
    state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * kChunk));
}
BENCHMARK(BM_GorillaDecodeInto)->Arg(0)->Arg(1);

}  // namespace

BENCHMARK_MAIN();
