// Hostile stored chunks: blocks of every encoding and a spread of types, and the zstd frames that hold them,
// truncated, flipped and with their counts stamped. Each decode is a clean Storage or Io error or a column of
// the right length, and no input asks for more than the sweep's allocation bound.

#include <gtest/gtest.h>

#include <cmath>
#include <optional>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "codec_test_util.h"
#include "storage/codec/block_format.h"
#include "storage/codec/column_codec.h"
#include "storage/codec/predicate_scan.h"
#include "storage/codec/scratch.h"
#include "storage/codec/writer.h"
#include "storage/codec/zstd.h"
#include "storage/column_encoding/integer.h"
#include "support/sweep.h"

namespace korvel::storage::codec {
namespace {

namespace sweep = korvel::test::sweep;
using test::Bytes;
using types::ColumnArray;
using types::ColumnDef;
using types::DataType;

constexpr std::uint64_t kRows = 300;

bool clean(const DbError& e) { return e.kind() == ErrorKind::Storage || e.kind() == ErrorKind::Io; }

struct Shape {
    const char* name;
    ColumnArray column;
};

template <DataType D, class F>
ColumnArray generated(F&& value_of, bool with_nulls) {
    std::vector<std::optional<types::element_t<D>>> rows;
    for (std::uint64_t i = 0; i < kRows; ++i) {
        // NULL rows skip `value_of`, so a generator that draws random numbers advances only on
        // rows that hold a value.
        if (with_nulls && i % 7 == 3) {
            rows.push_back(std::nullopt);
        } else {
            rows.push_back(static_cast<types::element_t<D>>(value_of(i)));
        }
    }
    return test::fixed_column<D>(rows);
}

ColumnArray blob_column() {
    types::BlobArray a;
    // Row i holds i % 5 copies of the low byte of i: row 7 is {7, 7}, and rows 0, 5, 10 and so on
    // are empty, so zero-length values are covered.
    for (std::uint64_t i = 0; i < kRows; ++i) a.data.push_bytes(Bytes(i % 5, static_cast<std::uint8_t>(i)));
    a.nulls = types::Bitmap::new_cleared(kRows);
    return ColumnArray(std::move(a));
}

ColumnArray vector_column() {
    types::VectorArray a;
    for (std::uint64_t i = 0; i < kRows; ++i) {
        for (std::uint64_t k = 0; k < i % 3; ++k) a.elements.push_back(static_cast<float>(i + k));
        // The offset is pushed after the row's elements and so marks its end. Row 0 is empty, row
        // 1 holds {1}, row 2 {2, 3} and row 3 none, which gives the ends 0, 1, 3, 3.
        a.offsets.push_back(static_cast<std::uint32_t>(a.elements.size()));
    }
    a.nulls = types::Bitmap::new_cleared(kRows);
    return ColumnArray(std::move(a));
}

// One column for each encoding the adaptive choice makes, plus the plain variable-width forms.
std::vector<Shape> shapes() {
    std::mt19937_64 rng(3);
    std::vector<std::optional<std::string>> categories, words;
    for (std::uint64_t i = 0; i < kRows; ++i) {
        categories.push_back(i % 11 == 0 ? std::nullopt : std::optional<std::string>("k" + std::to_string(i % 9)));
        words.push_back(std::string(1 + rng() % 6, static_cast<char>('a' + rng() % 26)) + "\xC3\xA9");
    }
    std::vector<Shape> out;
    out.push_back({"ascending int64", generated<DataType::Int64>([](std::uint64_t i) { return 1000 + 3 * i; }, false)});
    out.push_back({"constant int32", generated<DataType::Int32>([](std::uint64_t) { return 42; }, false)});
    out.push_back({"runs of uint16", generated<DataType::UInt16>([](std::uint64_t i) { return i / 40; }, true)});
    // The steps between neighbours are 1,000,001, 1,000,001 and 999,998 in turn, so the
    // differences are nearly but not quite constant.
    out.push_back({"timestamps", generated<DataType::Timestamp>(
                                     [](std::uint64_t i) { return 1'700'000'000'000'000 + i * 1'000'000 + i % 3; },
                                     false)});
    out.push_back({"random int8 with NULLs",
                   generated<DataType::Int8>([&](std::uint64_t) { return static_cast<std::int8_t>(rng()); }, true)});
    out.push_back({"decreasing int64", generated<DataType::Int64>(
                                           [](std::uint64_t i) { return 1'000'000 - static_cast<std::int64_t>(i * i); },
                                           false)});
    out.push_back({"float64 walk", generated<DataType::Float64>(
                                       [](std::uint64_t i) { return 100.0 + std::sin(static_cast<double>(i)); }, true)});
    out.push_back({"float32 steps", generated<DataType::Float32>(
                                        [](std::uint64_t i) { return static_cast<float>(i / 10) * 0.5f; }, false)});
    out.push_back({"bool", generated<DataType::Bool>([](std::uint64_t i) { return i % 3 == 0; }, true)});
    out.push_back({"dictionary text", test::varchar_column(categories)});
    out.push_back({"plain text", test::varchar_column(words)});
    out.push_back({"blob", blob_column()});
    out.push_back({"vector", vector_column()});
    return out;
}

// The stamps of a block: the bitmap length, and the first three u32 fields of its body (an envelope's
// counts sit right after the kind byte, a plain body's first length at its start).
std::vector<sweep::Stamp> block_stamps(const Bytes& block) {
    // A block starts with a u32 bitmap length and then the bitmap, so a length of 38 puts the body
    // at offset 42. The seed is still undamaged here, which is why the length can be used as it
    // stands.
    const std::size_t body = 4 + load_u32(block.data());
    std::vector<sweep::Stamp> stamps = {{.offset = 0, .width = 4}};
    const bool envelope = starts_with_envelope(ByteView(block).subspan(body));
    const std::size_t first = envelope ? body + kEnvelopeHeaderLen : body;
    // At most three stamps, at first, first + 4 and first + 8, and fewer when the body is too
    // short for a whole u32.
    for (std::size_t at = first; at + 4 <= block.size() && at < first + 12; at += 4) {
        stamps.push_back({.offset = at, .width = 4});
    }
    if (envelope && first + 16 <= block.size()) stamps.push_back({.offset = first + 4, .width = 8});
    return stamps;
}

// The seeds of one column, with the definition to decode them by. The first seed is a bare block,
// never a zstd frame; the encoding count and the equality scan rely on that.
struct ChunkCase {
    ColumnDef def;
    std::vector<sweep::Seed> seeds;
};

// A block of an integer kind the adaptive choice does not pick for the shapes above, over the non-NULL
// values of an INT64 column, read back as `type`.
ChunkCase integer_kind_case(const char* name, DataType type, ColumnEncoding kind, bool with_nulls,
                            std::int64_t (*value_of)(std::uint64_t)) {
    const ColumnArray col = generated<DataType::Int64>(value_of, with_nulls);
    std::vector<std::int64_t> values;
    for (std::uint64_t i = 0; i < kRows; ++i) {
        // NULL rows are left out of the payload and exist only in the bitmap: rows 3, 10, ..., 297
        // are 43 NULLs, so 257 values stand for 300 rows.
        if (!col.is_null(i)) values.push_back(col.as<types::Int64Array>().values[i]);
    }
    Bytes payload;
    switch (kind) {
        case ColumnEncoding::Rle: payload = column_encoding::encode_rle(values); break;
        case ColumnEncoding::Delta: payload = *column_encoding::encode_delta(values); break;
        default: payload = column_encoding::encode_delta_of_delta(values); break;
    }
    // The envelope is put together by hand so that the kind is the one asked for, not the one the
    // writer would choose. It must follow the bitmap directly, because `block_stamps` and
    // `kind_of` look for it there.
    Bytes block = test::cat(column_codec::new_plain_block(col, 0, kRows), test::mxe1(static_cast<std::uint8_t>(kind), payload));
    // The payload was encoded from INT64 values, so they have to fit `type`: the INT16 case stays
    // at 7 or below, and the UINT32 case reaches 299 * 299 = 89,401.
    return {ColumnDef::make("c", type), {{name, block, block_stamps(block)}}};
}

std::vector<ChunkCase> chunk_cases() {
    std::vector<ChunkCase> cases;
    cases.push_back(integer_kind_case("rle int16", DataType::Int16, ColumnEncoding::Rle, true,
                                      [](std::uint64_t i) { return static_cast<std::int64_t>(i / 40); }));
    cases.push_back(integer_kind_case("delta uint32", DataType::UInt32, ColumnEncoding::Delta, true,
                                      [](std::uint64_t i) { return static_cast<std::int64_t>(i * i); }));
    cases.push_back(integer_kind_case("delta-of-delta timestamp", DataType::Timestamp, ColumnEncoding::DeltaOfDelta,
                                      false, [](std::uint64_t i) { return static_cast<std::int64_t>(i * 1000 + i % 3); }));
    for (Shape& s : shapes()) {
        ChunkCase c{ColumnDef::make("c", s.column.data_type()), {}};
        const auto stored = writer::encode_column_chunk(s.column, 0, kRows, 3, true);
        // The writer may or may not have compressed the chunk. Unpacking it first lets damage
        // reach the column decoder instead of being stopped by zstd.
        const Bytes block =
            is_zstd_frame(stored.bytes) ? zstd_decompress(stored.bytes, kMaxChunkBlockBytes) : stored.bytes;
        c.seeds.push_back({std::string(s.name) + " block", block, block_stamps(block)});
        if (is_zstd_frame(stored.bytes)) c.seeds.push_back({std::string(s.name) + " frame", stored.bytes, {}});
        cases.push_back(std::move(c));
    }
    return cases;
}

TEST(ChunkSweep, SeedsCoverEveryEncoding) {
    std::set<std::string_view> kinds;
    // A block without an envelope counts as Plain, like an envelope that names Plain.
    for (const ChunkCase& c : chunk_cases()) kinds.insert(column_encoding_name(test::kind_of(c.seeds[0].bytes).value_or(ColumnEncoding::Plain)));
    // If a change in the adaptive choice leaves an encoding without a seed, this count drops and
    // the test fails, instead of the sweeps quietly losing coverage.
    EXPECT_EQ(kinds.size(), 8u) << testing::PrintToString(kinds);
}

TEST(ChunkSweep, HostileChunksDecodeWholeToCleanErrors) {
    for (const ChunkCase& c : chunk_cases()) {
        for (const bool keep : {false, true}) {
            SCOPED_TRACE(std::string(types::data_type_sql_name(c.def.data_type)) + (keep ? " kept" : ""));
            sweep::run<DbError>(
                c.seeds,
                [&](ByteView in) {
                    const ColumnArray col = column_codec::decode_chunk(in, kRows, c.def, keep, keep);
                    // A decode may succeed on damaged input, since a flipped value can still be a
                    // valid one, but its length must be right. A mismatch is thrown so that the
                    // sweep sees a failure.
                    if (col.len() != kRows) throw InternalFault("decoded column of another length");
                },
                clean, {.flips = 120, .max_prefixes = 400});
        }
    }
}

TEST(ChunkSweep, HostileChunksDecodeSelectedRowsToCleanErrors) {
    // Ascending, with both ends and a middle row. Row 150 is NULL in the columns of `generated`
    // that have NULLs (150 % 7 == 3), and row 0 is NULL in the dictionary text.
    const std::vector<std::uint64_t> positions = {0, 1, kRows / 2, kRows - 1};
    for (const ChunkCase& c : chunk_cases()) {
        SCOPED_TRACE(types::data_type_sql_name(c.def.data_type));
        sweep::run<DbError>(
            c.seeds,
            [&](ByteView in) {
                const ColumnArray col = column_codec::decode_chunk_selected(in, kRows, c.def, positions);
                if (col.len() != positions.size()) throw InternalFault("selected column of another length");
            },
            clean, {.flips = 120, .max_prefixes = 400});
    }
}

// A constant of the column's type, for the types whose scan compares in place or through a dictionary.
std::optional<types::ScalarValue> probe_constant(DataType t) {
    // In undamaged blocks each constant finds something: 1003 is row 1 of the ascending column, 42
    // is the whole constant column, 3 matches rows 120 to 159 without their six NULLs, 100.0 only
    // row 0, where the sine is 0, and k3 rows such as 3 and 12.
    switch (t) {
        case DataType::Int64: return types::ScalarValue::int64(1003);
        case DataType::Int32: return types::ScalarValue::int32(42);
        case DataType::Int16: return types::ScalarValue::int16(3);
        case DataType::Float64: return types::ScalarValue::float64(100.0);
        case DataType::VarChar: return types::ScalarValue::varchar("k3");
        default: return std::nullopt;
    }
}

TEST(ChunkSweep, HostileBlocksGiveCleanErrorsToTheEqualityScan) {
    std::size_t scanned = 0;
    for (const ChunkCase& c : chunk_cases()) {
        const auto constant = probe_constant(c.def.data_type);
        if (!constant) continue;
        SCOPED_TRACE(types::data_type_sql_name(c.def.data_type));
        ++scanned;
        // Only the first seed is swept, because the scan is given a bare block and not a zstd
        // frame.
        sweep::run<DbError>(
            {c.seeds[0]},
            [&](ByteView in) {
                for (std::uint64_t row : predicate_scan::scan_block(in, kRows, c.def, *constant)) {
                    if (row >= kRows) throw InternalFault("a match past the last row");
                }
            },
            clean, {.flips = 120, .max_prefixes = 400});
    }
    // Seven cases have a constant: INT16, INT32, FLOAT64, two of INT64 and two of VARCHAR. The
    // floor keeps the loop from passing with nothing scanned.
    EXPECT_GE(scanned, 6u);
}

// The offset and width of a frame's content-size field, when the header has one of 4 or 8 bytes.
std::optional<sweep::Stamp> content_size_field(const Bytes& frame) {
    const std::uint8_t fhd = frame[4];
    const unsigned fcs_flag = fhd >> 6, single = (fhd >> 5) & 1, dict_flag = fhd & 3;
    static constexpr std::size_t kDictBytes[] = {0, 1, 2, 4};
    // Fields of one or two bytes give width 0 and so no stamp; the frame with 700 bytes of content
    // falls there.
    const std::size_t width = fcs_flag == 2 ? 4 : fcs_flag == 3 ? 8 : 0;
    if (width == 0) return std::nullopt;
    // Magic and descriptor take 5 bytes, then comes a window byte unless the frame is a single
    // segment, then the dictionary id. A single-segment frame without a dictionary has the field
    // at 5, other frames at 6 or later.
    return sweep::Stamp{.offset = 5 + (single ? 0 : 1) + kDictBytes[dict_flag], .width = width};
}

TEST(ZstdSweep, HostileFramesGiveCleanErrorsWithinTheBound) {
    constexpr std::size_t kBound = 1 << 20;
    std::vector<sweep::Seed> seeds;
    std::mt19937_64 rng(5);
    // The largest outgrows the first step of the bounded stream.
    for (const std::size_t n : {std::size_t{700}, std::size_t{90000}, std::size_t{300000}}) {
        Bytes src(n);
        for (std::size_t i = 0; i < n; ++i) src[i] = static_cast<std::uint8_t>(i % 13 == 0 ? rng() : i / 64);
        const Bytes frame = zstd_compress(src, 3);
        std::vector<sweep::Stamp> stamps;
        if (auto f = content_size_field(frame)) stamps.push_back(*f);
        seeds.push_back({"frame of " + std::to_string(n) + " bytes", frame, stamps});
    }
    ASSERT_FALSE(seeds[1].stamps.empty()) << "a frame of 90000 bytes declares its size";
    sweep::run<DbError>(
        seeds,
        [&](ByteView in) {
            const Bytes own = zstd_decompress(in, kBound);
            // The lease is declared before the view and outlives it, since the comparison below
            // reads through `into`.
            ScratchLease lease(ScratchSlot::Block);
            const ByteView into = zstd_decompress_into(in, kBound, lease);
            // Two decompressions that both succeed must agree byte for byte, and neither may pass
            // the bound. A throw from the first ends the trial before the second runs.
            if (own.size() > kBound || !std::equal(own.begin(), own.end(), into.begin(), into.end())) {
                throw InternalFault("the two decompressions differ");
            }
        },
        clean, {.flips = 100, .max_prefixes = 200});
}

}  // namespace
}  // namespace korvel::storage::codec
