/*
 * Checks that a column reads the same whatever form holds its rows: plain typed arrays, dictionary
 * text, run lengths, or gathered views over shared chunks. Most tests build a column with the
 * fixtures or by filling a raw array, then read it through scalar, int_at, f64_at and the null
 * bitmap. Later tests look inside the views with as<> to tell shared parts from copied ones and to
 * see when a cache is filled. Appending is covered for its type check, for null bits landing on
 * the right row, and for turning a view into a plain array.
 */
#include "types/column_array.h"

#include <cmath>
#include <limits>

#include <gtest/gtest.h>

#include "base/error.h"

#include "types/column_fixtures.h"
#include "types/column_views.h"
#include "types/scalar_value.h"

namespace korvel::types {
namespace {

using namespace fixtures;

TEST(ColumnArray, EmptyVarCharHasOneOffset) {
    const ColumnArray c = ColumnArray::new_empty(DataType::VarChar);
    EXPECT_EQ(c.len(), 0u);
    EXPECT_EQ(c.as<VarCharArray>().data.offsets, std::vector<std::uint32_t>{0});
    // One offset stands for zero rows, so the row count is one less than the offsets. With no
    // offsets at all that subtraction would wrap, and the length must still be 0.
    VarCharArray no_offsets;
    no_offsets.data.offsets.clear();
    EXPECT_EQ(ColumnArray(std::move(no_offsets)).len(), 0u);
    EXPECT_EQ(ColumnArray().data_type(), DataType::Int64);
}

TEST(ColumnArray, WithCapacityReservesRowsAndBits) {
    const ColumnArray c = ColumnArray::with_capacity(DataType::Int16, 130);
    EXPECT_GE(c.as<Int16Array>().values.capacity(), 130u);
    // 130 null bits need three 64-bit words.
    EXPECT_GE(c.null_bitmap().word_capacity(), 3u);
    const ColumnArray s = ColumnArray::with_capacity(DataType::Blob, 10);
    // Text and blob columns keep one offset more than rows, so 10 rows need 11. No bytes are
    // reserved, as a row count says nothing about their total size.
    EXPECT_GE(s.as<BlobArray>().data.offsets.capacity(), 11u);
    EXPECT_EQ(s.as<BlobArray>().data.bytes.capacity(), 0u);
}

// Every type takes its own scalars, NULL included, and reads them back unchanged.
TEST(ColumnArray, PushedScalarsReadBackForEveryType) {
    // Values at the edge of a type's range, such as the int64 minimum and the uint64 maximum,
    // would show a narrowing or a sign change on the way in or out.
    const std::vector<ScalarValue> values = {
        ScalarValue::boolean(true),
        ScalarValue::int8(-7),
        ScalarValue::int16(-300),
        ScalarValue::int32(-70000),
        ScalarValue::int64(std::numeric_limits<std::int64_t>::min()),
        ScalarValue::uint8(255),
        ScalarValue::uint16(65535),
        ScalarValue::uint32(4294967295u),
        ScalarValue::uint64(18446744073709551615ull),
        ScalarValue::float32(1.5f),
        ScalarValue::float64(-2.25),
        ScalarValue::decimal(12345),
        ScalarValue::date(-1),
        ScalarValue::time(86399999999),
        ScalarValue::timestamp(1700000000000000),
        ScalarValue::interval(-5),
        ScalarValue::varchar("héllo"),
        ScalarValue::blob(ScalarValue::Bytes{0, 1, 255}),
        ScalarValue::vector(ScalarValue::FloatList{1.0f, 2.0f}),
    };
    for (const ScalarValue& v : values) {
        SCOPED_TRACE(v.debug());
        ColumnArray c = ColumnArray::new_empty(v.data_type());
        // Row 0 holds the value; rows 1 and 2 are NULL by the two routes, a typed NULL scalar and
        // push_null, which must read back alike.
        c.push_scalar(v);
        c.push_scalar(ScalarValue::null(v.data_type()));
        c.push_null();
        ASSERT_EQ(c.len(), 3u);
        EXPECT_EQ(c.data_type(), v.data_type());
        EXPECT_EQ(c.scalar(0), v);
        EXPECT_EQ(c.scalar(1), ScalarValue::null(v.data_type()));
        EXPECT_EQ(c.scalar(2), ScalarValue::null(v.data_type()));
        EXPECT_EQ(c.non_null_count(), 1u);
        EXPECT_EQ(c.null_bitmap().len(), 3u);
    }
}

TEST(ColumnArray, PushRefusesAnyOtherTypeAndAppendsNothing) {
    struct Case {
        DataType column;
        ScalarValue value;
        const char* message;
    };
    // No conversion is tried, not even a widening one such as INT32 into INT64. A NULL is checked
    // too: a BLOB NULL does not fit a VARCHAR column.
    const Case cases[] = {
        {DataType::Int32, ScalarValue::int64(5), "type mismatch: column is INT32 but value is INT64"},
        {DataType::Int64, ScalarValue::int32(5), "type mismatch: column is INT64 but value is INT32"},
        {DataType::VarChar, ScalarValue::blob(std::nullopt),
         "type mismatch: column is VARCHAR but value is BLOB"},
        {DataType::Decimal, ScalarValue::int64(1), "type mismatch: column is DECIMAL but value is INT64"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.message);
        ColumnArray col = ColumnArray::new_empty(c.column);
        // With one row already present, a push that added a value or a null bit before failing
        // would show as a length of 2 below.
        col.push_null();
        try {
            col.push_scalar(c.value);
            FAIL() << "accepted";
        } catch (const DbError& e) {
            EXPECT_EQ(e.kind(), ErrorKind::Internal);
            EXPECT_EQ(e.message(), c.message);
        }
        EXPECT_EQ(col.len(), 1u);
        EXPECT_EQ(col.null_bitmap().len(), 1u);
    }
}

TEST(ColumnArray, NullRowStoresAZeroElement) {
    ColumnArray c = int32_column({std::nullopt});
    // The NULL takes a slot among the values, which keeps row i at values[i] for the rows after
    // it.
    EXPECT_EQ(c.as<Int32Array>().values, std::vector<std::int32_t>{0});
    EXPECT_TRUE(c.null_bitmap().is_set(0));
    EXPECT_EQ(c.scalar(0), ScalarValue::int32(std::nullopt));

    ColumnArray s = varchar_column({"ab"});
    s.push_null();
    // A NULL text row repeats the previous end offset, giving it zero bytes: "ab" spans 0 to 2,
    // the NULL 2 to 2.
    EXPECT_EQ(s.as<VarCharArray>().data.offsets, (std::vector<std::uint32_t>{0, 2, 2}));
}

// A bitmap shorter than the rows means "no NULLs there"; an append must land its bit at its own row.
TEST(ColumnArray, AppendBehindAShortBitmapMarksTheRightRow) {
    // Three values but an empty bitmap. The push has to fill the bitmap up to row 3 before adding
    // its bit; otherwise the NULL would land on row 0.
    Int64Array raw;
    raw.values = {1, 2, 3};
    ColumnArray c(std::move(raw));
    c.push_null();
    EXPECT_EQ(c.null_bitmap().len(), 4u);
    EXPECT_FALSE(c.is_null(0));
    EXPECT_TRUE(c.is_null(3));
    EXPECT_EQ(c.non_null_count(), 3u);

    VarCharArray text;
    text.data.push_str("a");
    text.data.push_str("b");
    ColumnArray t(std::move(text));
    // The same rule for text, this time through push_scalar with a NULL.
    t.push_scalar(ScalarValue::varchar(std::nullopt));
    EXPECT_EQ(t.scalar(0), ScalarValue::varchar("a"));
    EXPECT_EQ(t.scalar(2), ScalarValue::varchar(std::nullopt));
}

TEST(ColumnArray, IntAndFloatReadingsByType) {
    struct Case {
        ScalarValue value;
        std::optional<std::int64_t> as_int;
        std::optional<double> as_f64;
    };
    // The first UINT64 is one above the int64 maximum and has neither reading, not even as a
    // double; the second is the maximum itself and has both. Dates and decimals give their stored
    // number unscaled, booleans and text give nothing, and a float reads only as a double.
    const Case cases[] = {
        {ScalarValue::uint64(9223372036854775808ull), std::nullopt, std::nullopt},
        {ScalarValue::uint64(9223372036854775807ull), 9223372036854775807ll, 9223372036854775807.0},
        {ScalarValue::boolean(true), std::nullopt, std::nullopt},
        {ScalarValue::date(-1), -1, -1.0},
        {ScalarValue::uint8(200), 200, 200.0},
        {ScalarValue::int16(-2), -2, -2.0},
        {ScalarValue::decimal(12345), 12345, 12345.0},
        {ScalarValue::float64(2.5), std::nullopt, 2.5},
        {ScalarValue::varchar("1"), std::nullopt, std::nullopt},
        {ScalarValue::int32(std::nullopt), std::nullopt, std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.value.debug());
        ColumnArray col = ColumnArray::new_empty(c.value.data_type());
        col.push_scalar(c.value);
        EXPECT_EQ(col.int_at(0), c.as_int);
        EXPECT_EQ(col.f64_at(0), c.as_f64);
    }
    // Kept out of the table because NaN is unequal to itself, so EXPECT_EQ would fail on a correct
    // result.
    ColumnArray nan = ColumnArray::new_empty(DataType::Float32);
    nan.push_scalar(ScalarValue::float32(std::numeric_limits<float>::quiet_NaN()));
    ASSERT_TRUE(nan.f64_at(0).has_value());
    EXPECT_TRUE(std::isnan(*nan.f64_at(0)));
}

TEST(ColumnArray, ReadingPastTheEndIsAnInternalFault) {
    const ColumnArray c = int32_column({1});
    EXPECT_THROW(c.scalar(1), InternalFault);
    EXPECT_THROW(c.int_at(1), InternalFault);
    EXPECT_THROW(c.f64_at(5), InternalFault);
    // A view without chunks has to raise the same fault as a plain column, before it looks for a
    // chunk holding the row.
    const ColumnArray empty_view = gathered(DataType::Int32, {});
    try {
        empty_view.scalar(0);
        FAIL();
    } catch (const InternalFault& e) {
        EXPECT_STREQ(e.what(), "ColumnArray::scalar: index 0 out of bounds");
    }
}

TEST(ColumnArray, DictionaryCodeOutOfRangeReadsAsEmptyText) {
    DictionaryVarChar d;
    // The dictionary has two entries, so code 2 in row 1 is out of range and reads as empty text,
    // not as NULL or a fault. Row 3 has the valid code 0, but its null bit wins.
    d.codes = {0, 2, 1, 0};
    d.dictionary.push_str("x");
    d.dictionary.push_str("yz");
    d.nulls = Bitmap::new_cleared(4);
    d.nulls.set(3);
    const ColumnArray c(std::move(d));
    EXPECT_EQ(c.data_type(), DataType::VarChar);
    EXPECT_EQ(c.len(), 4u);
    EXPECT_EQ(c.scalar(0), ScalarValue::varchar("x"));
    EXPECT_EQ(c.scalar(1), ScalarValue::varchar(""));
    EXPECT_EQ(c.scalar(2), ScalarValue::varchar("yz"));
    EXPECT_EQ(c.scalar(3), ScalarValue::varchar(std::nullopt));
    EXPECT_EQ(c.int_at(0), std::nullopt);
}

TEST(ColumnArray, GatheredViewReadsThroughItsChunks) {
    auto src = std::make_shared<const ColumnArray>(int32_column({10, std::nullopt, 30}));
    // The index lists join end to end: rows 0 to 2 take source rows 1, 1, 0 and row 3 takes source
    // row 2, giving NULL, NULL, 10, 30.
    const ColumnArray view = gathered(DataType::Int32, {{src, {1, 1, 0}}, {src, {2}}});
    EXPECT_EQ(view.len(), 4u);
    EXPECT_EQ(view.scalar(0), ScalarValue::int32(std::nullopt));
    EXPECT_EQ(view.scalar(2), ScalarValue::int32(10));
    EXPECT_EQ(view.int_at(3), 30);
    EXPECT_EQ(view.f64_at(2), 10.0);
    EXPECT_EQ(view.non_null_count(), 2u);
    EXPECT_EQ(view.null_bitmap().len(), 4u);
    EXPECT_TRUE(view.is_null(1));
    EXPECT_FALSE(view.is_null(2));

    // Counts follow the picked rows, not the source: the source has two non-NULL rows, but picking
    // its NULL twice and the 10 once leaves one.
    const ColumnArray one = gathered(DataType::Int32, {{src, {1, 1, 0}}});
    EXPECT_EQ(int32_column({1, std::nullopt, 3}).non_null_count(), 2u);
    EXPECT_EQ(one.non_null_count(), 1u);
}

TEST(ColumnArray, NullOrNanMarksNanOnlyInPlainFloatColumns) {
    const double nan = std::numeric_limits<double>::quiet_NaN();
    ColumnArray c = ColumnArray::new_empty(DataType::Float64);
    c.push_scalar(ScalarValue::float64(1.0));
    c.push_scalar(ScalarValue::float64(nan));
    c.push_null();
    const Bitmap plain = c.null_or_nan_bitmap();
    EXPECT_EQ(plain.len(), 3u);
    EXPECT_FALSE(plain.is_set(0));
    EXPECT_TRUE(plain.is_set(1));
    EXPECT_TRUE(plain.is_set(2));

    const ColumnArray view =
        gathered(DataType::Float64, {{std::make_shared<const ColumnArray>(c), {0, 1, 2}}});
    // The same rows behind a view mark only the NULL, so a caller that needs NaN marked cannot
    // rely on this call for a gathered column.
    const Bitmap through_view = view.null_or_nan_bitmap();
    EXPECT_FALSE(through_view.is_set(1));
    EXPECT_TRUE(through_view.is_set(2));
}

TEST(ColumnArray, MemorySizeCountsSharedSourcesOnce) {
    ColumnArray plain = ColumnArray::with_capacity(DataType::Int64, 10);
    // Size is counted from capacity, not length: this column has no rows yet reports the space it
    // reserved, 8 bytes per value and per bitmap word.
    EXPECT_EQ(plain.memory_size(),
              8 * plain.as<Int64Array>().values.capacity() + 8 * plain.null_bitmap().word_capacity());

    auto src = std::make_shared<const ColumnArray>(int64_column({1, 2, 3}));
    auto rows = std::make_shared<const std::vector<std::uint32_t>>(std::vector<std::uint32_t>{0, 1});
    Gathered g;
    // All three chunks share one source and the first two share one index list. Each shared part
    // counts once: the source, 4 * 2 bytes for the shared list and 4 * 1 for the last.
    g.chunks = std::make_shared<const std::vector<GatherChunk>>(std::vector<GatherChunk>{
        {src, rows},
        {src, rows},
        {src, std::make_shared<const std::vector<std::uint32_t>>(std::vector<std::uint32_t>{2})}});
    // Nothing here derives the row count from the chunks, so it is given by hand: 2 + 2 + 1.
    g.row_count = 5;
    g.data_type = DataType::Int64;
    const ColumnArray view(std::move(g));
    EXPECT_EQ(view.memory_size(), src->memory_size() + 4 * 2 + 4 * 1);

    // A run is a value and its repeat count: 1 twice and 3 four times make the 6 rows. Two runs
    // count 12 bytes each, and the empty bitmap adds nothing.
    const ColumnArray runs = ColumnArray::new_run_length({{1, 2}, {3, 4}}, DataType::Int32, Bitmap(), 6);
    EXPECT_EQ(runs.memory_size(), 24u);
}

// Copies share runs and chunk lists but own their bitmaps and filled caches.
TEST(ColumnArray, CopiesShareRunsAndChunksOnly) {
    const ColumnArray runs = ColumnArray::new_run_length({{7, 3}}, DataType::Int32, Bitmap(), 3);
    (void)runs.materialized();
    // Copied after materialized() has filled the decoded cache, so the copy must hold a decoded
    // column too, but one of its own.
    const ColumnArray runs_copy = runs;
    EXPECT_EQ(runs_copy.as<RunLength>().runs.get(), runs.as<RunLength>().runs.get());
    ASSERT_NE(runs_copy.as<RunLength>().decoded.get(), nullptr);
    EXPECT_NE(runs_copy.as<RunLength>().decoded.get(), runs.as<RunLength>().decoded.get());

    auto src = std::make_shared<const ColumnArray>(int32_column({1, 2}));
    const ColumnArray view = gathered(DataType::Int32, {{src, {1, 0}}});
    // Copied before any cache is filled, so its null cache is empty. The calls below then fill the
    // caches of the original, which clone() carries over as separate objects.
    const ColumnArray empty_copy = view;
    EXPECT_EQ(empty_copy.as<Gathered>().null_cache.get(), nullptr);
    (void)view.null_bitmap();
    (void)view.materialized();
    const ColumnArray filled_copy = view.clone();
    EXPECT_EQ(filled_copy.as<Gathered>().chunks.get(), view.as<Gathered>().chunks.get());
    ASSERT_NE(filled_copy.as<Gathered>().plain.get(), nullptr);
    EXPECT_NE(filled_copy.as<Gathered>().plain.get(), view.as<Gathered>().plain.get());
    EXPECT_EQ(rows_of(filled_copy), rows_of(view));
}

TEST(ColumnArray, PushIntoAViewMakesItPlainFirst) {
    ColumnArray c = ColumnArray::new_run_length({{7, 2}}, DataType::Int32, Bitmap(), 2);
    // A run list has no place for a single typed append, so the rows are first written out as a
    // plain array: 7, 7, then 5.
    c.push_scalar(ScalarValue::int32(5));
    ASSERT_TRUE(c.is<Int32Array>());
    EXPECT_EQ(ints_of(c), (std::vector<std::optional<std::int64_t>>{7, 7, 5}));
    EXPECT_EQ(c.null_bitmap().len(), 3u);

    ColumnArray mismatch = ColumnArray::new_run_length({{7, 1}}, DataType::Int32, Bitmap(), 1);
    EXPECT_THROW(mismatch.push_scalar(ScalarValue::int64(1)), DbError);
    // A refused push may still change the form of the column: the view is already plain when the
    // type check throws. Its rows stay the same, but a reference to the old RunLength must not be
    // kept across a push.
    EXPECT_TRUE(mismatch.is<Int32Array>());
    EXPECT_EQ(mismatch.len(), 1u);
}

}  // namespace
}  // namespace korvel::types
