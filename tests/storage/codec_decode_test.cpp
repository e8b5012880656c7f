// Whole-block and selected-row decoding of plain and adaptive blocks.

#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "codec_test_util.h"
#include "base/error.h"
#include "storage/codec/column_codec.h"
#include "storage/codec/predicate_scan.h"
#include "storage/column_encoding/adaptive.h"
#include "support/alloc_probe.h"
#include "types/buffer_pool.h"

namespace korvel::storage::codec::column_codec {
namespace {

using test::Bytes;
using test::error_of;
using test::put_u32;
using types::ColumnArray;
using types::ColumnDef;
using types::DataType;

// A block with `bitmap_len` bitmap bytes (NULL bits from `null_rows`) and the given body.
Bytes block(std::uint32_t bitmap_len, std::vector<std::size_t> null_rows, const Bytes& body) {
    // Writes a little header by hand: a four-byte bitmap length, the bitmap, then the body as
    // given. The bitmap length is independent of any row count, so tests can make it too long or
    // zero. Row r sets bit r % 8 of byte r / 8, so row 9 sets bit 1 of byte 1; each NULL row must
    // therefore be below bitmap_len * 8.
    Bytes b;
    put_u32(b, bitmap_len);
    Bytes bm(bitmap_len, 0);
    for (std::size_t r : null_rows) bm[r / 8] |= static_cast<std::uint8_t>(1u << (r % 8));
    b.insert(b.end(), bm.begin(), bm.end());
    b.insert(b.end(), body.begin(), body.end());
    return b;
}

// Holds values of non-NULL rows only. A NULL row has no bytes in the body, so callers leave it out
// here and name it in the bitmap.
Bytes i32s(std::vector<std::int32_t> v) {
    Bytes b;
    for (auto x : v) put_u32(b, static_cast<std::uint32_t>(x));
    return b;
}

// Puts a four-byte length before each value. An empty value thus still takes four zero bytes,
// which sets it apart from a NULL row, which takes none.
Bytes var(std::vector<Bytes> values) {
    Bytes b;
    for (const auto& v : values) {
        put_u32(b, static_cast<std::uint32_t>(v.size()));
        b.insert(b.end(), v.begin(), v.end());
    }
    return b;
}

// A decode failure leaves here as an exception, so the same helper serves the tests that compare
// values and those that wrap the call in error_of.
ColumnArray whole(const Bytes& b, std::uint64_t rows, DataType t) {
    return decode_block(b, rows, ColumnDef::make("c", t), false, false);
}

TEST(WholeBlockDecoding, PlainLayouts) {
    // All NULL: no value bytes, zeros in the slots.
    const auto all_null = whole(block(8, {0, 1, 2}, {}), 3, DataType::Int64);
    // The body is empty, so this passes only if the decoder consults the bitmap before it asks for
    // value bytes.
    EXPECT_EQ(all_null.as<types::Int64Array>().values, (std::vector<std::int64_t>{0, 0, 0}));
    EXPECT_EQ(all_null.null_bitmap().count_set(), 3u);
    // Bitmap length 9 for 64 rows: the ninth byte is ignored; trailing value bytes too.
    Bytes body(64 * 4, 1);
    // 64 rows need 64 * 4 = 256 value bytes; this 257th byte must be left unread without an error.
    body.push_back(0xAA);
    const auto nine = whole(block(9, {}, body), 64, DataType::UInt32);
    EXPECT_EQ(nine.as<types::UInt32Array>().values.size(), 64u);
    // Bitmap length 0 for 100 rows: no NULLs.
    const auto none = whole(block(0, {}, Bytes(100, 2)), 100, DataType::UInt8);
    EXPECT_EQ(none.null_bitmap().count_set(), 0u);
    // A zero-length bitmap in the block still gives the array a bitmap with one bit for each of
    // the 100 rows.
    EXPECT_EQ(none.null_bitmap().len(), 100u);
    // NULLs between values take no bytes.
    const auto mixed = whole(block(8, {1}, i32s({10, 30})), 3, DataType::Int32);
    // The body has two values for three rows: 10 goes to row 0, row 1 takes a zero without moving
    // the read position, and 30 goes to row 2.
    EXPECT_EQ(mixed.as<types::Int32Array>().values, (std::vector<std::int32_t>{10, 0, 30}));
    // VARCHAR: lossy UTF-8, empty non-NULL value, NULL value.
    const auto text = whole(block(8, {2}, var({{0x66, 0xFF, 0x6F}, {}})), 3, DataType::VarChar);
    const auto& t = text.as<types::VarCharArray>();
    // 0xFF cannot occur in UTF-8, so it is replaced by U+FFFD, three bytes long. The stored three
    // bytes become five, and the decoded offsets must follow the repaired length.
    EXPECT_EQ(t.data.string_at(0), "\x66\xEF\xBF\xBD\x6F");
    EXPECT_EQ(t.data.string_at(1), "");
    // Rows 1 and 2 both hold no text; only the bitmap tells the empty value from the NULL.
    EXPECT_FALSE(text.is_null(1));
    EXPECT_TRUE(text.is_null(2));
    // A character split over two values is invalid in each.
    const auto split = whole(block(0, {}, var({{0xC3}, {0xA9}})), 2, DataType::VarChar);
    // 0xC3 0xA9 would be one valid character if the values were joined, so validating the packed
    // buffer as a whole would miss the damage. Each value gets its own U+FFFD.
    EXPECT_EQ(split.as<types::VarCharArray>().data.string_at(0), "\xEF\xBF\xBD");
    EXPECT_EQ(split.as<types::VarCharArray>().data.string_at(1), "\xEF\xBF\xBD");
    // VECTOR: count of elements, then floats; count 0 is an empty non-NULL vector.
    Bytes vec;
    // The prefix counts elements, not bytes: 2 here is followed by eight bytes of floats, written
    // by their bit patterns.
    put_u32(vec, 2);
    put_u32(vec, std::bit_cast<std::uint32_t>(1.5f));
    put_u32(vec, std::bit_cast<std::uint32_t>(-2.0f));
    put_u32(vec, 0);
    const auto v = whole(block(0, {}, vec), 2, DataType::Vector);
    EXPECT_EQ(v.as<types::VectorArray>().rows(), (std::vector<std::vector<float>>{{1.5f, -2.0f}, {}}));
    // Zero rows.
    EXPECT_EQ(whole(Bytes{0, 0, 0, 0}, 0, DataType::Float32).len(), 0u);
}

// Pins the exact error kind and text for each place where a block can end too early. The wording
// differs by type and by the step that ran out of bytes, so a change to a shared read helper can
// show up here.
TEST(WholeBlockDecoding, DamagedBlocks) {
    struct Case {
        const char* name;
        Bytes bytes;
        std::uint64_t rows;
        DataType type;
        std::string expected;
    };
    // Each body falls short by a known amount. The overlong bitmap claims 10 bytes where 8 follow;
    // the NULL case has 3 bytes for the one non-NULL int32, which needs 4; the vector claims 2
    // floats, or 8 bytes, and has 4. The entry named "bitmap" is the counterexample: with a
    // zero-length bitmap its 8 bytes are more than enough for one row.
    const std::vector<Case> cases = {
        {"short", {0, 0, 0}, 0, DataType::Int32, "Io: failed to fill whole buffer"},
        {"bitmap", block(0, {}, Bytes(8, 0)), 1, DataType::Int32, "no error"},
        {"bitmap too long", {10, 0, 0, 0, 1, 2, 3, 4, 5, 6, 7, 8}, 1, DataType::Int32,
         "Storage: null bitmap length exceeds column block"},
        {"int32", block(0, {}, {}), 1, DataType::Int32, "Storage: read error: failed to fill whole buffer"},
        {"int32 nulls", block(8, {0}, {1, 2, 3}), 2, DataType::Int32, "Storage: read error: failed to fill whole buffer"},
        {"varchar length", block(0, {}, {}), 1, DataType::VarChar, "Storage: varchar decode: truncated length"},
        {"varchar value", block(0, {}, {5, 0, 0, 0, 1}), 1, DataType::VarChar, "Storage: varchar decode: truncated value"},
        {"blob length", block(0, {}, {}), 1, DataType::Blob, "Io: failed to fill whole buffer"},
        {"blob value", block(0, {}, {5, 0, 0, 0, 1}), 1, DataType::Blob, "Storage: blob decode: truncated value"},
        {"vector count", block(0, {}, {1}), 1, DataType::Vector, "Io: failed to fill whole buffer"},
        {"vector value", block(0, {}, {2, 0, 0, 0, 1, 2, 3, 4}), 1, DataType::Vector,
         "Storage: vector decode: truncated value"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(error_of([&] { whole(c.bytes, c.rows, c.type); }), c.expected);
    }
}

// The output has one slot per entry of positions, in that order; rows is the size of the whole
// block, not of the selection.
ColumnArray selected(const Bytes& b, std::uint64_t rows, DataType t, std::vector<std::uint64_t> positions) {
    return decode_selected(b, rows, ColumnDef::make("c", t), positions);
}

// Covers two ways to reach a fixed-width value. Without NULLs the offset is the position times the
// width, so any order and repeats work. With NULLs the offset depends on how many NULLs come
// before, so the block is walked forward and positions must be strictly ascending.
TEST(SelectedRowDecoding, FixedWidthPaths) {
    const Bytes dense = block(0, {}, i32s({10, 11, 12, 13}));
    EXPECT_EQ(selected(dense, 4, DataType::Int32, {3, 0, 3}).as<types::Int32Array>().values,
              (std::vector<std::int32_t>{13, 10, 13}));
    // Rows run from 0 to 3, so 4 is the first position past the end.
    EXPECT_EQ(error_of([&] { selected(dense, 4, DataType::Int32, {4}); }), "Storage: selected row 4 out of bounds 4");
    // Without NULLs an empty selection reads nothing, even a stream that is cut short.
    EXPECT_EQ(selected(block(0, {}, {}), 4, DataType::Int32, {}).len(), 0u);
    // Row 2 is within the 4 rows, so the position check passes; its value would start at byte 8,
    // but the body has only 4 bytes.
    EXPECT_EQ(error_of([&] { selected(block(0, {}, i32s({1})), 4, DataType::Int32, {2}); }),
              "Storage: fixed column selected offset exceeds data");
    EXPECT_EQ(error_of([&] { selected(Bytes{0, 0, 0, 0}, 0, DataType::Int32, {0}); }),
              "Storage: selected row 0 out of bounds 0");

    // Row 1 NULL: the walk.
    const Bytes sparse = block(8, {1}, i32s({10, 12, 13}));
    const auto got = selected(sparse, 4, DataType::Int32, {1, 2});
    // Selected row 1 is NULL and gives a zero slot. Row 2 is the second stored value, 12, because
    // the NULL before it took no bytes.
    EXPECT_EQ(got.as<types::Int32Array>().values, (std::vector<std::int32_t>{0, 12}));
    EXPECT_TRUE(got.is_null(0));
    EXPECT_FALSE(got.is_null(1));
    // A forward walk can't go back for the 1 in {2, 1}, can't serve row 2 twice and doesn't reach
    // row 9. In each case a position is left over, and that is what the error reports.
    for (std::vector<std::uint64_t> bad : {std::vector<std::uint64_t>{2, 1}, {2, 2}, {9}}) {
        EXPECT_EQ(error_of([&] { selected(sparse, 4, DataType::Int32, bad); }),
                  "Storage: selected decode did not cover every selected row");
    }
    // The walk stops after the last selected non-NULL value, not after a selected NULL.
    const Bytes cut = block(8, {0}, i32s({11}));
    // Row 0 is NULL and the body has one value for rows 1 and 2. Once row 1 is read the walk ends,
    // so the missing value of row 2 goes unnoticed.
    EXPECT_EQ(selected(cut, 3, DataType::Int32, {1}).as<types::Int32Array>().values, (std::vector<std::int32_t>{11}));
    // The only selected row is NULL, so no selected value ends the walk. It goes on through row 1
    // to row 2, whose bytes are missing.
    EXPECT_EQ(error_of([&] { selected(cut, 3, DataType::Int32, {0}); }),
              "Storage: fixed column selected scan exceeds data");
}

// Variable-width values can only be found by reading every length before them, so damage in an
// unselected row can fail the decode.
TEST(SelectedRowDecoding, VariableWidthWalks) {
    const Bytes blob_cut = block(0, {}, {5, 0, 0, 0, 1, 2, 3});
    // The cut value belongs to row 0, which is not selected: its prefix claims 5 bytes and 3
    // follow. The error still speaks of a selected value.
    EXPECT_EQ(error_of([&] { selected(blob_cut, 2, DataType::Blob, {1}); }),
              "Storage: blob column selected value truncated");
    EXPECT_EQ(error_of([&] { selected(block(0, {}, {5, 0}), 2, DataType::Blob, {1}); }),
              "Storage: blob column length prefix truncated");
    // Unlike the fixed-width path without NULLs, an empty selection still walks the prefixes here
    // and meets the cut one.
    EXPECT_EQ(error_of([&] { selected(block(0, {}, {5, 0}), 2, DataType::VarChar, {}); }),
              "Storage: variable column length prefix truncated");
    EXPECT_EQ(error_of([&] { selected(block(0, {}, {1, 0, 0, 0}), 1, DataType::Vector, {0}); }),
              "Storage: vector column selected value truncated");

    // An invalid value of an unselected row is stepped over; a selected one is decoded lossily.
    const Bytes text = block(8, {1}, var({{0xFF}, {0x66, 0xFF, 0x6F}}));
    const auto got = selected(text, 3, DataType::VarChar, {1, 2});
    const auto& t = got.as<types::VarCharArray>();
    // Output slots follow the selection, not the block: slot 0 is NULL row 1 and slot 1 is row 2.
    EXPECT_EQ(t.data.string_at(0), "");
    EXPECT_TRUE(got.is_null(0));
    EXPECT_EQ(t.data.string_at(1), "\x66\xEF\xBF\xBD\x6F");
    // The walk finds row 2 but cannot return to row 0, as with fixed-width blocks that have NULLs.
    EXPECT_EQ(error_of([&] { selected(text, 3, DataType::VarChar, {2, 0}); }),
              "Storage: selected decode did not cover every selected row");

    Bytes vec;
    put_u32(vec, 0);
    put_u32(vec, 1);
    put_u32(vec, std::bit_cast<std::uint32_t>(4.0f));
    const auto v = selected(block(0, {}, vec), 2, DataType::Vector, {0, 1});
    // A count of 0 takes just its four bytes, so the prefix of row 1 follows at once. The empty
    // vector stays distinct from NULL.
    EXPECT_EQ(v.as<types::VectorArray>().rows(), (std::vector<std::vector<float>>{{}, {4.0f}}));
    EXPECT_FALSE(v.is_null(0));
}

// Descending positions work for an adaptive block: 199 gives 199 * 3 = 597 and 2 gives 6.
TEST(SelectedRowDecoding, AdaptiveBlocksAreGathered) {
    std::vector<std::int64_t> values(200);
    for (int i = 0; i < 200; ++i) values[i] = i * 3;
    const auto col = test::dense_column<DataType::Int64>(values);
    const auto [b, _] = column_encoding::encode_adaptive(col, 0, 200);
    EXPECT_EQ(selected(b, 200, DataType::Int64, {199, 2}).as<types::Int64Array>().values,
              (std::vector<std::int64_t>{597, 6}));
    // Both 212 and 205 are out of range; the error names the first one in selection order, not the
    // smallest.
    EXPECT_EQ(error_of([&] { selected(b, 200, DataType::Int64, {2, 212, 205}); }),
              "Storage: selected row 212 out of bounds 200");
    EXPECT_EQ(selected(b, 200, DataType::Int64, {}).len(), 0u);
}

// Decoded into a kept buffer full of other values, `values` come back whole: every row is written.
template <DataType D>
void expect_decoded_over_stale(const char* name, const std::vector<types::element_t<D>>& values, bool plain) {
    using E = types::element_t<D>;
    SCOPED_TRACE(name);
    Bytes b;
    if (plain) {
        // The values are appended as they lie in memory, which matches the block's little-endian
        // layout only on a little-endian host.
        b = block(0, {}, {});
        const auto* raw = reinterpret_cast<const std::uint8_t*>(values.data());
        b.insert(b.end(), raw, raw + values.size() * sizeof(E));
    } else {
        // Every row from 0 to values.size() is encoded, and the column is dense, so no slot may be
        // left for a NULL.
        b = column_encoding::encode_adaptive(test::dense_column<D>(values), 0, values.size()).block;
    }
    // After the encoding, whose own column gave its buffer too.
    types::buffer_pool::release();
    // Taken first, as a decoder's buffer is: the pool keeps only sizes takes ask for.
    std::vector<E> stale = types::buffer_pool::take<E>(values.size());
    // Gives the buffer known old content. A range of rows the decoder skipped would come back as
    // 0x5a values instead of the expected ones.
    std::fill(stale.begin(), stale.end(), static_cast<E>(0x5a));
    // Taken before the move, and later used only to compare addresses.
    const E* p = stale.data();
    types::buffer_pool::give(std::move(stale));
    const ColumnArray c = whole(b, values.size(), D);
    EXPECT_EQ(c.as<types::FixedArray<D>>().values, values);
    // Proves that the decoder really took the dirty buffer. In a fresh buffer the check of the
    // values would say nothing about leftovers.
    EXPECT_EQ(c.as<types::FixedArray<D>>().values.data(), p);
    // Empties the pool again, so that no buffer of this case is handed to the next one.
    types::buffer_pool::release();
}

// Runs the dirty-buffer check over differently shaped data, since each decoding path has its own
// loop that must write every row.
TEST(WholeBlockDecoding, AKeptBufferHoldsOnlyTheDecodedRows) {
    constexpr std::size_t kRows = 8192;
    std::vector<std::int64_t> steps(kRows), spread(kRows);
    std::vector<std::int32_t> small(kRows);
    std::vector<double> floats(kRows);
    for (std::size_t i = 0; i < kRows; ++i) {
        steps[i] = static_cast<std::int64_t>(i) * 3;
        // The product is formed in std::size_t and reduced to 0..1000002. Rows 1, 2 and 3 give
        // 427799, 855598 and 283394, so there is no constant step as in the first column.
        spread[i] = static_cast<std::int64_t>((i * 2654435761u) % 1000003);
        // Stays within -400..576, including negative values, and drops back every 977 rows.
        small[i] = static_cast<std::int32_t>(i % 977) - 400;
        floats[i] = static_cast<double>(i) * 0.25;
    }
    expect_decoded_over_stale<DataType::Int64>("delta", steps, false);
    expect_decoded_over_stale<DataType::Int64>("bit-packed", spread, false);
    expect_decoded_over_stale<DataType::Int32>("narrow integers", small, false);
    expect_decoded_over_stale<DataType::Float64>("floats", floats, false);
    expect_decoded_over_stale<DataType::Int32>("plain", small, true);
}

// The 25-byte chunk of one Rle run of `run` values: no bitmap, "MXE1", kind 1, one (value, length) run.
Bytes one_rle_run(std::uint32_t run) {
    // The size adds up as 4 bytes of bitmap length, 4 of marker, 1 of kind, 4 of run count, 8 of
    // value and 4 of run length. It stays 25 whatever the run claims, so the chunk's size gives no
    // hint of the rows it expands to.
    Bytes payload;
    put_u32(payload, 1);
    test::put_u64(payload, 7);
    put_u32(payload, run);
    return block(0, {}, test::mxe1(1, payload));
}

// Each entry point is called with a row count it must reject by itself. The blocks have no values,
// so getting the row-count message also shows that the check comes before the body is read.
TEST(ChunkBounds, RowCountsAboveTheRowGroupLimitAreRefusedBeforeAnyAllocation) {
    const ColumnDef int64 = ColumnDef::make("c", DataType::Int64);
    const Bytes empty = {0, 0, 0, 0};
    const std::string refused = "Storage: column chunk row count 18446744073709551615 exceeds the row group limit of 16384";
    struct Case {
        const char* name;
        std::function<void()> run;
        std::string expected;
    };
    // The limit is tested from both sides: 16384 decodes and 16385 does not. The run of 8388608
    // appears twice: with a matching row count the row check refuses it, while with 16384 rows
    // that check passes and the run expansion must refuse it.
    const std::vector<Case> cases = {
        {"whole block", [&] { decode_block(empty, UINT64_MAX, int64, false, false); }, refused},
        {"selected rows", [&] { decode_selected(empty, UINT64_MAX, int64, std::vector<std::uint64_t>{0}); }, refused},
        {"equality scan",
         [&] { predicate_scan::scan_block(empty, UINT64_MAX, int64, types::ScalarValue::int64(1)); }, refused},
        {"adaptive envelope",
         [&] { decode_adaptive(test::mxe1(1, Bytes(4, 0)), UINT64_MAX, int64, types::Bitmap(), false, false); },
         refused},
        {"one past the limit", [&] { decode_block(empty, 16385, int64, false, false); },
         "Storage: column chunk row count 16385 exceeds the row group limit of 16384"},
        {"a run of 2^23 rows", [&] { decode_block(one_rle_run(8388608), 8388608, int64, false, false); },
         "Storage: column chunk row count 8388608 exceeds the row group limit of 16384"},
        {"a run longer than the row group",
         [&] { decode_block(one_rle_run(8388608), 16384, int64, false, false); },
         "Storage: RLE run expansion reaches 8388608 values, exceeding the row group's 16384"},
        {"the limit itself", [&] { decode_block(one_rle_run(16384), 16384, int64, false, false); }, "no error"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Built anew for each case, so the largest allocation seen belongs to that case alone.
        korvel::test::AllocationProbe probe(1 << 20);
        EXPECT_EQ(error_of(c.run), c.expected);
        // 16384 * 8 = 131072 bytes is a full row group of Int64 values, which the accepted case
        // needs. Honouring the run of 8388608 would take 64 MiB.
        EXPECT_LE(probe.largest(), 16384u * 8);
    }
}

TEST(ChunkBounds, AnExhaustedHeapIsAResourceBusyErrorNamingTheChunk) {
    // A legal dictionary chunk: one 8 KiB entry named by 200 rows expands to 1.6 MB of text.
    Bytes payload;
    // The payload is one entry count, one length, the text, a code count of 200 and 800 zero
    // bytes, which are 200 four-byte codes that all name entry 0.
    put_u32(payload, 1);
    put_u32(payload, 8192);
    payload.insert(payload.end(), 8192, 'a');
    put_u32(payload, 200);
    payload.insert(payload.end(), 800, 0);
    const Bytes chunk = block(0, {}, test::mxe1(2, payload));
    const ColumnDef text = ColumnDef::make("c", DataType::VarChar);
    // Decoding once before the probe exists shows that the chunk itself is valid, so the later
    // errors can only come from memory.
    EXPECT_EQ(decode_block(chunk, 200, text, false, false).as<types::VarCharArray>().data.bytes.size(), 200u * 8192);
    // 1 << 20 is 1048576 bytes, below the 200 * 8192 = 1638400 that the decoded text takes.
    // Raising it past that size would let both decodes succeed.
    korvel::test::AllocationProbe probe(1 << 20);
    const std::string expected = "ResourceBusy: out of memory decoding a column chunk of " +
                                 std::to_string(chunk.size()) + " bytes and 200 rows";
    EXPECT_EQ(error_of([&] { decode_block(chunk, 200, text, false, false); }), expected);
    // Two selected rows need only 16 KiB of text, yet the call fails the same way and reports all
    // 200 rows, because an adaptive chunk is expanded whole before rows are picked.
    EXPECT_EQ(error_of([&] { decode_selected(chunk, 200, text, std::vector<std::uint64_t>{0, 1}); }), expected);
    // Two failing calls mean at least two refused allocations, so neither error was produced
    // without the heap saying no.
    EXPECT_GE(probe.refused(), 2u);
}

}  // namespace
}  // namespace korvel::storage::codec::column_codec
