/*
 * Checks how a range of column rows becomes an encoded chunk and how the chunks of a row group are
 * then described. Small columns are built by hand and encoded, and the results are held against
 * values worked out in the test or against a second route, such as the plain encoder or the sort
 * operators' comparison. Bounds, sum and null count describe the encoded rows, while the value set
 * is optional and goes missing once a column has too many distinct values. The last test takes two
 * columns through encode_row_group and hands the finished chunks to row_group_meta with the offset
 * where the group starts.
 */
#include "storage/segment_writer/row_group.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <string>

#include <gtest/gtest.h>

#include "storage/codec/crc32.h"
#include "storage/codec/zstd.h"
#include "storage/column_encoding/plain.h"
#include "storage/segment/stats.h"
#include "types/compare_scalars.h"

namespace korvel::storage::segment_manager::active_writer {
namespace {

using types::ColumnArray;
using types::ColumnDef;
using types::DataType;
using types::ScalarValue;

// A set bit in nulls marks a null row. The value under it stays in the array, so a test can tell
// whether the encoder really skips it: {7, 100, 8} with row 1 null must sum to 15, not 115.
template <class A, class V>
ColumnArray rg_fixed(std::vector<V> values, std::vector<std::size_t> null_rows = {}) {
    A a;
    for (V v : values) a.values.push_back(static_cast<typename decltype(a.values)::value_type>(v));
    a.nulls = types::Bitmap::new_cleared(a.values.size());
    for (std::size_t r : null_rows) a.nulls.set(r);
    return ColumnArray(std::move(a));
}

ColumnArray rg_strings(const std::vector<std::string>& v) {
    types::VarCharArray a;
    for (const auto& s : v) a.data.push_str(s);
    a.nulls = types::Bitmap::new_cleared(v.size());
    return ColumnArray(std::move(a));
}

EncodedColumnChunk rg_encode(const ColumnArray& c, DataType declared) {
    return encode_column_chunk(c, 0, c.len(), 3, declared);
}

TEST(ActiveSegmentRowGroup, ChunkIsOneZstdFrameOfThePlainBlock) {
    const ColumnArray c = rg_fixed<types::Int64Array>(std::vector<std::int64_t>{5, 6, 7, 8, 9});
    // The arguments after the column are a first row and a row count, not an end: 1 and 3 select
    // rows 1 to 3, the values 6, 7 and 8, whose sum is 21.
    const EncodedColumnChunk e = encode_column_chunk(c, 1, 3, 3, DataType::Int64);
    const std::vector<std::uint8_t> plain = column_encoding::encode_plain(c, 1, 3);
    EXPECT_EQ(e.plain_len, plain.size());
    EXPECT_EQ(codec::zstd_decompress(e.stored, 1 << 20), plain);
    EXPECT_EQ(e.stats.min, ScalarValue::int64(6));
    EXPECT_EQ(e.stats.max, ScalarValue::int64(8));
    EXPECT_EQ(e.stats.row_count, 3u);
    EXPECT_EQ(e.sum, 21);
    ASSERT_TRUE(e.value_set);
    EXPECT_EQ(*e.value_set, (std::vector<ScalarValue>{ScalarValue::int64(6), ScalarValue::int64(7),
                                                      ScalarValue::int64(8)}));
}

// A null bound still carries the column's type. The value set is present but empty, which says
// that no non-null value exists; an absent set would say that the values were too many to keep.
TEST(ActiveSegmentRowGroup, AllNullColumnHasNullBoundsAndAnEmptyValueSet) {
    const ColumnArray c = rg_fixed<types::Int32Array>(std::vector<std::int32_t>{1, 2, 3}, {0, 1, 2});
    const EncodedColumnChunk e = rg_encode(c, DataType::Int32);
    EXPECT_TRUE(e.stats.min.is_null());
    EXPECT_TRUE(e.stats.max.is_null());
    EXPECT_EQ(e.stats.min.data_type(), DataType::Int32);
    EXPECT_EQ(e.stats.null_count, 3u);
    EXPECT_EQ(e.stats.row_count, 3u);
    ASSERT_TRUE(e.value_set);
    EXPECT_TRUE(e.value_set->empty());
    EXPECT_EQ(e.sum, 0);
}

TEST(ActiveSegmentRowGroup, SumFollowsTheDeclaredType) {
    struct Case {
        const char* name;
        ColumnArray column;
        DataType declared;
        std::int64_t sum;
    };
    // Types without a sum report 0, so 0 alone does not tell an empty sum from an unsupported one.
    // Decimals add their stored integers, 150 - 25 + 5 = 130, and overflow wraps in two's
    // complement, so the largest int64 plus 1 gives the smallest.
    const std::vector<Case> cases = {
        {"decimal stored integers", rg_fixed<types::DecimalArray>(std::vector<std::int64_t>{150, -25, 5}),
         DataType::Decimal, 130},
        {"uint64 keeps none", rg_fixed<types::UInt64Array>(std::vector<std::uint64_t>{1, 2, 3}), DataType::UInt64, 0},
        {"float64 keeps none", rg_fixed<types::Float64Array>(std::vector<double>{1.5, 2.5}), DataType::Float64, 0},
        {"date is summed", rg_fixed<types::DateArray>(std::vector<std::int32_t>{10, 20, -5}), DataType::Date, 25},
        {"timestamp is summed", rg_fixed<types::TimestampArray>(std::vector<std::int64_t>{1000, 2000}),
         DataType::Timestamp, 3000},
        {"nulls skipped", rg_fixed<types::Int16Array>(std::vector<std::int16_t>{7, 100, 8}, {1}), DataType::Int16, 15},
        {"wraps", rg_fixed<types::Int64Array>(std::vector<std::int64_t>{std::numeric_limits<std::int64_t>::max(), 1}),
         DataType::Int64, std::numeric_limits<std::int64_t>::min()},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(rg_encode(c.column, c.declared).sum, c.sum) << c.name;
    }
}

TEST(ActiveSegmentRowGroup, ValueSetGivesUpPastTheLimit) {
    for (std::size_t distinct : {std::size_t{1024}, std::size_t{1025}}) {
        std::vector<std::int64_t> v(2048);
        // The values run downwards and every remainder occurs within the 2048 rows. For 1024 the
        // column starts 0, 1023, 1022, so finding 0 in front and 1023 at the back shows that the
        // set was sorted and not left in row order.
        for (std::size_t i = 0; i < v.size(); ++i) v[i] = static_cast<std::int64_t>((v.size() - i) % distinct);
        const EncodedColumnChunk e = rg_encode(rg_fixed<types::Int64Array>(v), DataType::Int64);
        if (distinct == 1024) {
            ASSERT_TRUE(e.value_set);
            ASSERT_EQ(e.value_set->size(), 1024u);
            EXPECT_EQ(e.value_set->front(), ScalarValue::int64(0));
            EXPECT_EQ(e.value_set->back(), ScalarValue::int64(1023));
        } else {
            EXPECT_FALSE(e.value_set);
        }
    }
}

// The value set comes out in the sort operators' order for every type, including the pairs a plain
// signed or bytewise comparison gets wrong.
TEST(ActiveSegmentRowGroup, ValueSetsAscendInTheSortOrder) {
    struct Case {
        const char* name;
        ColumnArray column;
        DataType declared;
    };
    // UINT64_MAX and 1 << 63 would sort below 0 if read as signed, and the byte 0xc3 would sort
    // below "a" if char were compared as signed. The values within a case are distinct and none is
    // null, which the size check below relies on.
    const Case cases[] = {
        {"int64", rg_fixed<types::Int64Array>(std::vector<std::int64_t>{5, -7, INT64_MIN, 0, INT64_MAX}),
         DataType::Int64},
        {"uint64", rg_fixed<types::UInt64Array>(std::vector<std::uint64_t>{UINT64_MAX, 1, 1ull << 63, 0}),
         DataType::UInt64},
        {"int8", rg_fixed<types::Int8Array>(std::vector<std::int8_t>{-128, 127, -1, 0}), DataType::Int8},
        {"float64", rg_fixed<types::Float64Array>(std::vector<double>{2.5, -1e300, -0.0, 1e-300, -2.5}),
         DataType::Float64},
        {"timestamp", rg_fixed<types::TimestampArray>(std::vector<std::int64_t>{-5, 3, -9}), DataType::Timestamp},
        {"varchar", rg_strings({"b", "\xc3\xa9", "a", "", "ab", "\x7f"}), DataType::VarChar},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const EncodedColumnChunk e = rg_encode(c.column, c.declared);
        ASSERT_TRUE(e.value_set);
        // A stable sort leaves a sequence that is already in order untouched, so equality with the
        // sorted copy proves the order without spelling out the expected list for each type.
        std::vector<ScalarValue> want = *e.value_set;
        std::stable_sort(want.begin(), want.end(), [](const ScalarValue& a, const ScalarValue& b) {
            return types::compare_scalars(a, b, types::nulls_last) < 0;
        });
        EXPECT_EQ(*e.value_set, want);
        EXPECT_EQ(e.value_set->size(), c.column.len());
    }
}

// Text values are kept by their bytes: lengths around the hash's word size and a shared prefix stay apart,
// and the set gives up past the limit as it does for numbers.
TEST(ActiveSegmentRowGroup, TextValueSetKeepsDistinctBytesUpToTheLimit) {
    // The lengths are 0, 1, 7, 8, 9, 9 and 16. The explicit length 9 keeps the trailing zero byte,
    // which the plain constructor would cut off, making the entry a duplicate of "abcdefgh".
    const std::vector<std::string> near = {"", "a", "abcdefg", "abcdefgh", "abcdefghi", std::string("abcdefgh\0", 9),
                                           "abcdefghabcdefgh"};
    std::vector<std::string> repeated;
    for (int k = 0; k < 3; ++k) repeated.insert(repeated.end(), near.begin(), near.end());
    const EncodedColumnChunk e = rg_encode(rg_strings(repeated), DataType::VarChar);
    ASSERT_TRUE(e.value_set);
    EXPECT_EQ(e.value_set->size(), near.size());
    EXPECT_EQ(e.stats.min, ScalarValue::varchar(""));
    EXPECT_EQ(e.stats.max, ScalarValue::varchar("abcdefghi"));

    for (std::size_t distinct : {std::size_t{1024}, std::size_t{1025}}) {
        std::vector<std::string> v;
        for (std::size_t i = 0; i < 3000; ++i) v.push_back("value-" + std::to_string(i % distinct));
        const EncodedColumnChunk s = rg_encode(rg_strings(v), DataType::VarChar);
        EXPECT_EQ(s.value_set.has_value(), distinct == 1024) << distinct;
        // Bounds compare as text, so "value-999" beats "value-1024" because '9' is above '1'. They
        // must stay right for 1025 values too, where the set has been given up.
        EXPECT_EQ(s.stats.max, ScalarValue::varchar("value-999"));
    }
}

TEST(ActiveSegmentRowGroup, SignedZerosAreOneValueSetEntry) {
    const EncodedColumnChunk e =
        rg_encode(rg_fixed<types::Float64Array>(std::vector<double>{-0.0, 0.0, 1.0, -0.0}), DataType::Float64);
    ASSERT_TRUE(e.value_set);
    ASSERT_EQ(e.value_set->size(), 2u);
    // The first zero in the column is negative, yet the entry kept must be the positive one. Only
    // the sign bit shows this, since -0.0 == 0.0 holds.
    EXPECT_FALSE(std::signbit(e.value_set->front().as_f64()));
}

TEST(ActiveSegmentRowGroup, NanStaysOutOfBoundsUnlessAlone) {
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const EncodedColumnChunk mixed =
        rg_encode(rg_fixed<types::Float64Array>(std::vector<double>{nan, 3.0, -1.0}), DataType::Float64);
    EXPECT_EQ(mixed.stats.min, ScalarValue::float64(-1.0));
    EXPECT_EQ(mixed.stats.max, ScalarValue::float64(3.0));
    const EncodedColumnChunk only =
        rg_encode(rg_fixed<types::Float64Array>(std::vector<double>{nan, nan}), DataType::Float64);
    // A column of nothing but NaN gets NaN bounds rather than null ones, which keeps it apart from
    // an all-null column.
    ASSERT_FALSE(only.stats.min.is_null());
    EXPECT_TRUE(std::isnan(only.stats.min.as_f64()));
    EXPECT_TRUE(std::isnan(only.stats.max.as_f64()));
}

TEST(ActiveSegmentRowGroup, BoundsOfTextAndSingleRows) {
    // "ab" is a prefix of "abc" and sorts before it. It comes second in the column, so the minimum
    // has to be replaced after the first row.
    const EncodedColumnChunk text = rg_encode(rg_strings({"abc", "ab"}), DataType::VarChar);
    EXPECT_EQ(text.stats.min, ScalarValue::varchar("ab"));
    EXPECT_EQ(text.stats.max, ScalarValue::varchar("abc"));
    const EncodedColumnChunk one = rg_encode(rg_fixed<types::Int32Array>(std::vector<std::int32_t>{42}), DataType::Int32);
    EXPECT_EQ(one.stats.row_count, 1u);
    EXPECT_EQ(one.stats.min, one.stats.max);
}

TEST(ActiveSegmentRowGroup, MetaRecordsChunksBackToBack) {
    const std::vector<ColumnDef> schema = {ColumnDef::make("a", DataType::Int64), ColumnDef::make("s", DataType::VarChar)};
    const std::vector<ColumnArray> cols = {rg_fixed<types::Int64Array>(std::vector<std::int64_t>{1, 2, 3}),
                                           rg_strings({"x", "y", "z"})};
    std::vector<EncodedColumnChunk> chunks = encode_row_group(cols, schema, 0, 3, 3);
    ASSERT_EQ(chunks.size(), 2u);
    // Copied before row_group_meta is called, so the expected lengths and checksums do not depend
    // on what that call does with chunks.
    const std::vector<std::uint8_t> first = chunks[0].stored, second = chunks[1].stored;
    const segment::RowGroupMeta g = row_group_meta(chunks, 32, 3);
    EXPECT_EQ(g.offset, 32u);
    EXPECT_EQ(g.row_count, 3u);
    // Lengths and checksums refer to the stored, compressed bytes, not to plain_len, and the
    // group's byte_len is their total with no padding between chunks.
    EXPECT_EQ(g.chunk_lens, (std::vector<std::uint64_t>{first.size(), second.size()}));
    EXPECT_EQ(g.compressed_lens, g.chunk_lens);
    EXPECT_EQ(g.byte_len, first.size() + second.size());
    EXPECT_EQ(g.crcs, (std::vector<std::uint32_t>{codec::crc32(first), codec::crc32(second)}));
    // There is one bloom slot per column even where no filter was built, so the slots can be
    // indexed by column.
    EXPECT_EQ(g.blooms.size(), 2u);
    EXPECT_FALSE(g.blooms[0]);
    // The sums are held as unsigned: 1 + 2 + 3 gives 6, and the text column, which has no sum,
    // holds 0.
    EXPECT_EQ(g.sums, (std::vector<std::uint64_t>{6, 0}));
}

}  // namespace
}  // namespace korvel::storage::segment_manager::active_writer
