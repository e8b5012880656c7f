// Adaptive choice, stored form of chunks and adaptive decoding.

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <functional>
#include <limits>
#include <random>
#include <string>

#include "codec_test_util.h"
#include "base/error.h"
#include "storage/codec/block_format.h"
#include "storage/codec/column_codec.h"
#include "storage/codec/writer.h"
#include "storage/codec/zstd.h"
#include "storage/column_encoding/adaptive.h"
#include "storage/column_encoding/plain.h"
#include "types/column_views.h"

namespace korvel::storage::codec {
namespace {

using column_encoding::encode_adaptive;
using test::Bytes;
using test::error_of;
using test::kind_of;
using types::Bitmap;
using types::ColumnArray;
using types::ColumnDef;
using types::DataType;

// Cuts the encoded values out of an enveloped block: a u32 length, that many bitmap bytes, then
// five bytes of envelope header (the four "MXE1" bytes and one kind byte). It does no bounds
// check, so call it only on a block for which kind_of gives a kind; a plain block has no such
// header to skip.
Bytes payload_of(const Bytes& block) {
    const std::uint32_t l = load_u32(block.data());
    return Bytes(block.begin() + 4 + l + 5, block.end());
}

// What a reader gets back from a stored chunk.
ColumnArray read_back(const writer::EncodedChunk& chunk, std::uint64_t rows, DataType t) {
    // A stored chunk carries no flag for its form, so the reader tells a compressed chunk from a
    // raw one by the zstd frame magic alone.
    const Bytes block = is_zstd_frame(chunk.bytes) ? zstd_decompress(chunk.bytes, kMaxChunkBlockBytes) : chunk.bytes;
    // uncompressed_len is the length of the block itself in both forms, so for a raw chunk it
    // equals the stored size.
    EXPECT_EQ(block.size(), chunk.uncompressed_len);
    return column_codec::decode_block(block, rows, ColumnDef::make("c", t), false, false);
}

TEST(AdaptiveChoice, ConstantInt32ChoosesDeltaRle) {
    const auto col = test::dense_column<DataType::Int32>(std::vector<std::int32_t>(1000, 7));
    const auto [block, raw_eligible] = encode_adaptive(col, 0, 1000);
    EXPECT_EQ(kind_of(block), ColumnEncoding::DeltaRle);
    // Raw eligible means the block may be stored without zstd when that is no larger. Plain blocks
    // report false further down.
    EXPECT_TRUE(raw_eligible);
    // The value 7 shows up zigzag-encoded as 0x0E (14), and the run length 1000 as the varint E8
    // 07: 0x68 + 7 * 128 = 104 + 896.
    EXPECT_EQ(payload_of(block), (Bytes{0x01, 0x00, 0x00, 0x00, 0x0E, 0xE8, 0x07}));
    // 1000 rows need 125 bytes of bits, rounded up to whole 64-bit words: 16 * 8 = 128.
    EXPECT_EQ(load_u32(block.data()), 128u);  // 16 words of bitmap even without NULLs
    const auto back = column_codec::decode_block(block, 1000, ColumnDef::make("c", DataType::Int32), false, false);
    EXPECT_EQ(back.as<types::Int32Array>().values, std::vector<std::int32_t>(1000, 7));
}

TEST(AdaptiveChoice, AscendingInt64ChoosesBitPackedStoredRaw) {
    std::vector<std::int64_t> v(1000);
    for (int i = 0; i < 1000; ++i) v[i] = i;
    const auto col = test::dense_column<DataType::Int64>(v);
    const auto [block, raw_eligible] = encode_adaptive(col, 0, 1000);
    EXPECT_EQ(kind_of(block), ColumnEncoding::BitPacked);
    // The trace test at the end of this file encodes the same 0..999 column and expects
    // payload_len=88, so the two numbers have to change together.
    EXPECT_EQ(payload_of(block).size(), 88u);
    const auto chunk = writer::encode_column_chunk(col, 0, 1000, 3, true);
    // Equality with the adaptive block shows that it was stored as it is, with no zstd frame
    // around it.
    EXPECT_EQ(chunk.bytes, block);
    EXPECT_EQ(chunk.uncompressed_len, block.size());
    EXPECT_EQ(read_back(chunk, 1000, DataType::Int64).as<types::Int64Array>().values, v);
}

TEST(AdaptiveChoice, SmallOrSparseChunksStayPlain) {
    std::vector<std::optional<std::int32_t>> with_null(128, 5);
    // 128 rows less one NULL leave 127 values. The minimum of 128 counts values present, not rows,
    // so this column stays plain although its row count reaches the limit.
    with_null[17] = std::nullopt;
    std::vector<std::optional<std::uint64_t>> high(300, 1);
    // 2^63 does not fit a signed 64-bit integer. This one value keeps the whole column plain,
    // though 300 rows are enough and the rest are all 1.
    high[5] = std::uint64_t{1} << 63;
    struct Case {
        const char* name;
        ColumnArray column;
        std::uint64_t count;
    };
    const std::vector<Case> cases = {
        {"127 rows", test::dense_column<DataType::Int32>(std::vector<std::int32_t>(127, 1)), 127},
        {"127 values", test::fixed_column<DataType::Int32>(with_null), 128},
        {"uint64 high bit", test::fixed_column<DataType::UInt64>(high), 300},
        {"bool", test::dense_column<DataType::Bool>(std::vector<std::uint8_t>(500, 1)), 500},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto [block, raw_eligible] = encode_adaptive(c.column, 0, c.count);
        // No kind means the body has no envelope. Being small does not guarantee this by itself:
        // the EnvelopeGuard cases are shorter still and do get one.
        EXPECT_FALSE(kind_of(block).has_value());
        EXPECT_FALSE(raw_eligible);
        EXPECT_EQ(block, column_codec::plain_block(c.column, 0, c.count));
    }
}

TEST(AdaptiveChoice, DecreasingValuesNeverGetDelta) {
    std::vector<std::int64_t> v(1000);
    // The series climbs except for one drop: row 499 is 499001497 and row 500 is 500001500 -
    // 2000000 = 498001500. A single negative step is enough to rule out both delta kinds.
    for (int i = 0; i < 1000; ++i) v[i] = i * 1000003 + (i == 500 ? -2000000 : 0);
    const auto [block, _] = encode_adaptive(test::dense_column<DataType::Int64>(v), 0, 1000);
    const auto kind = kind_of(block);
    // kind may also be empty (a plain block), which passes too; the test only excludes two kinds
    // and leaves the choice among the others open.
    EXPECT_NE(kind, ColumnEncoding::Delta);
    EXPECT_NE(kind, ColumnEncoding::DeltaOfDelta);
}

TEST(ChunkStorage, ZeroRowsGiveTheEmptyBlockAsAFrame) {
    const auto col = test::dense_column<DataType::Int32>({});
    // Raw storage is allowed here, yet the chunk must still come out as a frame. The block inside
    // is just a zero bitmap length with no bitmap and no body, hence four bytes.
    const auto chunk = writer::encode_column_chunk(col, 0, 0, 3, true);
    EXPECT_TRUE(is_zstd_frame(chunk.bytes));
    EXPECT_EQ(chunk.uncompressed_len, 4u);
    EXPECT_EQ(zstd_decompress(chunk.bytes, kMaxChunkBlockBytes), (Bytes{0, 0, 0, 0}));
}

TEST(ChunkStorage, PlainDictionaryAndDeltaBlocksAreAlwaysCompressed) {
    std::vector<std::optional<std::string>> words;
    for (int i = 0; i < 400; ++i) words.push_back("w" + std::to_string(i % 10));
    std::vector<std::int64_t> sparse(400);
    std::mt19937_64 rng(3);
    // Running sum, so the column never decreases, which Delta needs. The jumps of 2^40 fall on
    // rows 99, 199, 299 and 399; every other step is 1.
    std::int64_t acc = 0;
    // Small steps with a rare huge one: BitPacked widens whole blocks, Delta pays only for the big steps.
    for (std::size_t i = 0; i < sparse.size(); ++i) sparse[i] = acc += (i % 100 == 99 ? std::int64_t{1} << 40 : 1);
    struct Case {
        const char* name;
        ColumnArray column;
        std::optional<ColumnEncoding> kind;
    };
    const std::vector<Case> cases = {
        {"dictionary", test::varchar_column(words), ColumnEncoding::Dictionary},
        {"delta", test::dense_column<DataType::Int64>(sparse), ColumnEncoding::Delta},
        {"plain", test::dense_column<DataType::Int16>(std::vector<std::int16_t>(10, 3)), std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::uint64_t n = c.column.len();
        const auto [block, _] = encode_adaptive(c.column, 0, n);
        EXPECT_EQ(kind_of(block), c.kind);
        const auto chunk = writer::encode_column_chunk(c.column, 0, n, 3, true);
        EXPECT_TRUE(is_zstd_frame(chunk.bytes));
        // The frame wraps the adaptive block byte for byte, so compression is a separate outer
        // layer and does not affect the choice of encoding.
        EXPECT_EQ(zstd_decompress(chunk.bytes, kMaxChunkBlockBytes), block);
        // Without allow_raw every kind is compressed.
        const auto forced = writer::encode_column_chunk(c.column, 0, n, 3, false);
        EXPECT_TRUE(is_zstd_frame(forced.bytes));
    }
}

TEST(ChunkStorage, RawEligibleKindsStoreTheSmallerForm) {
    // Per kind: the stored form is never larger than the raw adaptive block, and always decodes back.
    std::vector<std::int64_t> runs(8192), dod(8192);
    std::vector<double> walk(8192);
    std::mt19937_64 rng(9);
    double w = 100;
    for (int i = 0; i < 8192; ++i) {
        // Twelve runs: values 0, 3, ... 33, each 700 rows long except the last, which covers rows
        // 7700 to 8191.
        runs[i] = (i / 700) * 3;
        // About one row in a hundred is shifted by up to 19999, far less than the 1000000 step, so
        // the timestamps still increase strictly. The walk below draws from the same generator, so
        // an added or removed draw here changes that column as well.
        dod[i] = 1700000000000000 + std::int64_t{1000000} * i + (rng() % 100 == 0 ? static_cast<int>(rng() % 20000) : 0);
        // Moves by -1, 0 or 1. The remainder is cast to a signed int before the subtraction, so
        // the step can go negative.
        w += static_cast<double>(static_cast<int>(rng() % 3) - 1);
        walk[i] = w;
    }
    struct Case {
        const char* name;
        ColumnArray column;
        DataType type;
    };
    const std::vector<Case> cases = {
        {"runs", test::dense_column<DataType::Int64>(runs), DataType::Int64},
        {"timestamps", test::dense_column<DataType::Timestamp>(dod), DataType::Timestamp},
        {"walk", test::dense_column<DataType::Float64>(walk), DataType::Float64},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto [block, eligible] = encode_adaptive(c.column, 0, 8192);
        // The size bound below is a promise about raw-eligible blocks only, so a case that drifts
        // to another kind must stop here.
        ASSERT_TRUE(eligible);
        const auto chunk = writer::encode_column_chunk(c.column, 0, 8192, 3, true);
        // Equal sizes are allowed because a raw-stored chunk is the block itself.
        EXPECT_LE(chunk.bytes.size(), block.size());
        const auto back = read_back(chunk, 8192, c.type);
        EXPECT_EQ(back.len(), 8192u);
        for (std::uint64_t r : {0ul, 4000ul, 8191ul}) EXPECT_EQ(back.scalar(r), c.column.scalar(r));
    }
}

// Plain bodies beginning with "MXE1" are never written: the writers give such rows an envelope.
TEST(EnvelopeGuard, PlainBodiesThatLookLikeAnEnvelopeAreNotWritten) {
    // As a little-endian number this is 0x3145584D. A plain body that starts with it would have
    // the same first four bytes as an adaptive envelope, and a reader could not tell the two
    // apart.
    const std::int32_t magic32 = 826628173;  // bytes 4D 58 45 31
    std::vector<std::int32_t> long_run(300);
    std::mt19937 rng(1);
    for (auto& x : long_run) x = static_cast<std::int32_t>(rng());
    long_run[0] = magic32;
    struct Case {
        const char* name;
        ColumnArray column;
        DataType type;
    };
    // Each column puts the bytes 4D 58 45 31 at the front of its plain body by another route: four
    // Int8 values (77, 88, 69, 49), two UInt16 values stored low byte first, a float's bit
    // pattern, or the low half of an Int64. In the case with a leading NULL, the magic is the
    // first value present.
    const std::vector<Case> cases = {
        {"int32 one row", test::dense_column<DataType::Int32>({magic32}), DataType::Int32},
        {"int32 random", test::dense_column<DataType::Int32>(long_run), DataType::Int32},
        {"int32 after null", test::fixed_column<DataType::Int32>({std::nullopt, magic32, 5}), DataType::Int32},
        {"int8", test::dense_column<DataType::Int8>({77, 88, 69, 49, 0}), DataType::Int8},
        {"uint16", test::dense_column<DataType::UInt16>({0x584D, 0x3145}), DataType::UInt16},
        {"float32", test::dense_column<DataType::Float32>({std::bit_cast<float>(0x3145584Du), 1.0f}),
         DataType::Float32},
        {"int64", test::dense_column<DataType::Int64>({0x123456783145584DLL}), DataType::Int64},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::uint64_t n = c.column.len();
        const ColumnDef def = ColumnDef::make("c", c.type);
        const auto [block, eligible] = encode_adaptive(c.column, 0, n);
        // An envelope is required even for one row, overriding the 128-value minimum that
        // otherwise keeps short columns plain.
        ASSERT_TRUE(kind_of(block).has_value());
        const auto expected_kind = is_float(c.type) ? ColumnEncoding::GorillaXor : ColumnEncoding::DeltaRle;
        // Below 128 values the guard's fallback decides the kind: GorillaXor for floats, DeltaRle
        // for the rest. The 300-row column goes through the normal choice, so its kind is not
        // pinned.
        if (n < 128) {
            EXPECT_EQ(kind_of(block), expected_kind);
        }
        const auto chunk = writer::encode_column_chunk(c.column, 0, n, 3, true);
        const auto plain = column_encoding::encode_plain(c.column, 0, n);
        // Three routes must give the same rows: the stored chunk, the adaptive block decoded
        // directly, and the output of encode_plain, which skips the adaptive choice.
        for (const ColumnArray& back :
             {read_back(chunk, n, c.type), column_codec::decode_block(block, n, def, false, false),
              column_codec::decode_block(plain, n, def, false, false)}) {
            ASSERT_EQ(back.len(), n);
            for (std::uint64_t r = 0; r < n; ++r) EXPECT_EQ(back.scalar(r), c.column.scalar(r)) << r;
        }
    }
}

TEST(AdaptiveDecode, EnvelopeErrors) {
    const Bitmap none = Bitmap::new_cleared(4);
    // Returns a closure instead of decoding at once, so that the throw happens inside error_of.
    // The envelope is moved into the closure, while the bitmap is held by reference and must
    // outlive the cases.
    auto decode = [&](Bytes env, DataType t) {
        return [env = std::move(env), t, &none] {
            column_codec::decode_adaptive(env, 4, ColumnDef::make("c", t), none, false, false);
        };
    };
    struct Case {
        const char* name;
        std::function<void()> run;
        std::string expected;
    };
    // In the two 16-byte numeric payloads the last four bytes are the value count. The float case
    // has the right count, 4, so only the type can be at fault; the last case says 3 where four
    // rows without NULLs need 4.
    const std::vector<Case> cases = {
        {"no kind", decode({0x4D, 0x58, 0x45, 0x31}, DataType::Int32), "Storage: adaptive column header truncated"},
        {"kind 8", decode(test::mxe1(8, {}), DataType::Int32), "Storage: unknown encoding type: 8"},
        {"plain", decode(test::mxe1(0, {}), DataType::Int32),
         "Storage: unsupported adaptive column encoding Plain for INT32"},
        {"dictionary int", decode(test::mxe1(2, {}), DataType::Int32),
         "Storage: unsupported adaptive column encoding Dictionary for INT32"},
        {"gorilla int", decode(test::mxe1(6, {}), DataType::Int32), "Storage: gorilla xor encoding cannot decode INT32"},
        {"numeric float", decode(test::mxe1(1, {1, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0, 4, 0, 0, 0}), DataType::Float64),
         "Storage: adaptive numeric encoding cannot decode FLOAT64"},
        {"count", decode(test::mxe1(1, {1, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0, 3, 0, 0, 0}), DataType::Int32),
         "Storage: adaptive numeric value count mismatch: got 3, expected 4"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(error_of(c.run), c.expected);
    }
}

TEST(AdaptiveDecode, KeepRunsAndKeepDictionaryReturnViews) {
    std::vector<std::optional<std::int32_t>> v(300, 4);
    v[10] = std::nullopt;
    for (int i = 200; i < 300; ++i) v[i] = 9;
    const auto col = test::fixed_column<DataType::Int32>(v);
    const auto [block, _] = encode_adaptive(col, 0, 300);
    ASSERT_EQ(kind_of(block), ColumnEncoding::DeltaRle);
    // The last two flags are keep-dictionary and then keep-runs; the VarChar call below sets them
    // the other way round.
    const auto runs = column_codec::decode_block(block, 300, ColumnDef::make("c", DataType::Int32), false, true);
    ASSERT_TRUE(runs.is<types::RunLength>());
    // The runs cover only the 299 values present: rows 0 to 199 less the NULL at row 10 give 199
    // fours. The NULL does not split the run; it lives in the bitmap alone.
    EXPECT_EQ(*runs.as<types::RunLength>().runs, (std::vector<types::RunEntry>{{4, 199}, {9, 100}}));
    EXPECT_TRUE(runs.is_null(10));
    // Row lookup has to allow for the NULL: row 250 is value number 249 counting from zero, which
    // lies past the first 199 and so falls in the run of nines.
    EXPECT_EQ(runs.scalar(250), types::ScalarValue::int32(9));

    // UINT64 is always expanded.
    std::vector<std::uint64_t> u(300, 5);
    const auto [ublock, __] = encode_adaptive(test::dense_column<DataType::UInt64>(u), 0, 300);
    const auto expanded = column_codec::decode_block(ublock, 300, ColumnDef::make("c", DataType::UInt64), true, true);
    EXPECT_TRUE(expanded.is<types::UInt64Array>());

    std::vector<std::optional<std::string>> words;
    for (int i = 0; i < 300; ++i) words.push_back(i == 7 ? std::nullopt : std::optional<std::string>("k" + std::to_string(i % 3)));
    const auto wcol = test::varchar_column(words);
    const auto [wblock, ___] = encode_adaptive(wcol, 0, 300);
    const auto dict = column_codec::decode_block(wblock, 300, ColumnDef::make("c", DataType::VarChar), true, false);
    ASSERT_TRUE(dict.is<types::DictionaryVarChar>());
    // Expanding the dictionary view must reproduce the string bytes of the source column.
    EXPECT_EQ(dict.materialized().as<types::VarCharArray>().data, wcol.as<types::VarCharArray>().data);
}

TEST(NumericMaterialisation, NarrowsAndPlacesValues) {
    // A set bit marks a NULL, so row 0 is NULL and the calls below supply two values for three
    // rows.
    const Bitmap nulls = Bitmap::from_bool_bytes(std::vector<std::uint8_t>{1, 0, 0});
    // Values fill the non-NULL rows in order and are cut to the target width: 300 is 0x12C, whose
    // low byte 0x2C is 44. The NULL row gets 0.
    const auto i8 = column_codec::materialize_numeric({300, -1}, 3, DataType::Int8, nulls);
    EXPECT_EQ(i8.as<types::Int8Array>().values, (std::vector<std::int8_t>{0, 44, -1}));
    // For UInt64 the signed value is reinterpreted, so -1 becomes 2^64 - 1.
    const auto u64 = column_codec::materialize_numeric({-1, 2}, 3, DataType::UInt64, nulls);
    EXPECT_EQ(u64.as<types::UInt64Array>().values[1], ~std::uint64_t{0});
    const auto date = column_codec::materialize_numeric({-5, 7}, 3, DataType::Date, nulls);
    EXPECT_EQ(date.as<types::DateArray>().values, (std::vector<std::int32_t>{0, -5, 7}));
    const auto all_null = column_codec::materialize_numeric({}, 2, DataType::Int64, Bitmap::new_all_set(2));
    EXPECT_EQ(all_null.as<types::Int64Array>().values, (std::vector<std::int64_t>{0, 0}));
    // The count is checked against the non-NULL rows, not the row count: three rows less one NULL
    // expect 2.
    EXPECT_EQ(error_of([&] { column_codec::materialize_numeric({1, 2, 3}, 3, DataType::Bool, nulls); }),
              "Storage: adaptive numeric value count mismatch: got 3, expected 2");
}

// The trace switch is read once per process, so it is tested in a child run of this binary.
TEST(AdaptiveDecode, TraceLineIsWrittenOnlyForTheValueOne) {
    // This variable marks the child run. The child does one decode, which may write the trace
    // line, and returns before the loop; without that return it would start children of its own.
    if (const char* child = std::getenv("KORVEL_CODEC_TRACE_CHILD")) {
        std::vector<std::int64_t> v(1000);
        for (int i = 0; i < 1000; ++i) v[i] = i;
        const auto [block, _] = encode_adaptive(test::dense_column<DataType::Int64>(v), 0, 1000);
        column_codec::decode_block(block, 1000, ColumnDef::make("c", DataType::Int64), false, false);
        (void)child;
        return;
    }
    struct Case {
        const char* value;
        bool traced;
    };
    for (const Case& c : {Case{"1", true}, Case{"true", false}, Case{"01", false}, Case{"1 ", false}}) {
        SCOPED_TRACE(c.value);
        // The single quotes keep the trailing space of "1 " intact through the shell. The path
        // uses this process's own pid because /proc/self/exe would name the shell instead of the
        // test binary. Stderr is merged into stdout since popen captures only the latter.
        const std::string cmd = std::string("KORVEL_CODEC_TRACE_CHILD=1 KORVEL_ENC_TRACE='") + c.value +
                                "' /proc/" + std::to_string(getpid()) +
                                "/exe --gtest_filter=AdaptiveDecode.TraceLineIsWrittenOnlyForTheValueOne 2>&1";
        FILE* p = popen(cmd.c_str(), "r");
        ASSERT_NE(p, nullptr);
        std::string out;
        char buf[4096];
        while (std::size_t n = fread(buf, 1, sizeof buf, p)) out.append(buf, n);
        pclose(p);
        const bool found = out.find("DBGENC col=c enc=BitPacked rows=1000 payload_len=88\n") != std::string::npos;
        EXPECT_EQ(found, c.traced) << out;
        // The search for the bare prefix makes the negative cases strict: a trace line of any
        // other shape fails them too.
        EXPECT_EQ(out.find("DBGENC") != std::string::npos, c.traced);
    }
}

}  // namespace
}  // namespace korvel::storage::codec
