/*
 * Pins which rows ColumnArray::filter keeps and which bytes write_raw_values appends, for plain,
 * run-length, dictionary and gathered columns. Each filter case compares its result with a plain
 * column row by row, so encoded and view inputs must yield the same rows as plain ones. The
 * raw-value cases compare exact bytes instead, which also shows what a row comparison cannot, such
 * as a payload stored under a NULL bit.
 */
#include <limits>

#include <gtest/gtest.h>

#include "base/error.h"

#include "types/column_fixtures.h"
#include "types/column_array.h"
#include "types/column_views.h"
#include "types/scalar_value.h"

namespace korvel::types {
namespace {

using fixtures::column_of;
using fixtures::dictionary_column;
using fixtures::gathered;
using fixtures::int32_column;
using fixtures::int64_column;
using fixtures::nulls_at;
using fixtures::rows_of;
using fixtures::varchar_column;

using Bytes = std::vector<std::uint8_t>;

// A non-zero byte of any value selects its row, which is why the masks use 2 and 9 as well as 1. A
// mask shorter than the column drops the rows it does not reach, and a longer one is accepted
// while its extra bytes are zero.
TEST(ColumnFilter, KeepsRowsWithNonZeroMaskBytesInEveryForm) {
    auto source = std::make_shared<const ColumnArray>(varchar_column({"a", std::nullopt, "c", "d"}));
    struct Case {
        const char* name;
        ColumnArray column;
        Bytes mask;
        ColumnArray expected;
    };
    std::vector<Case> cases;
    cases.push_back({"int64 with NULL kept",
                     int64_column({1, std::nullopt, 3}),
                     {1, 2, 0},
                     int64_column({1, std::nullopt})});
    cases.push_back({"all zero", int64_column({1, 2}), {0, 0}, int64_column({})});
    cases.push_back({"short mask drops the tail", int32_column({1, 2, 3}), {0, 1}, int32_column({2})});
    cases.push_back({"long mask of zeros", int32_column({1, 2}), {1, 0, 0, 0}, int32_column({1})});
    cases.push_back({"varchar",
                     varchar_column({"x", std::nullopt, "zz"}),
                     {1, 1, 1},
                     varchar_column({"x", std::nullopt, "zz"})});
    cases.push_back(
        {"blob",
         column_of(DataType::Blob, {ScalarValue::blob(Bytes{1}), ScalarValue::null(DataType::Blob)}),
         {0, 9},
         column_of(DataType::Blob, {ScalarValue::null(DataType::Blob)})});
    cases.push_back({"vector",
                     column_of(DataType::Vector, {ScalarValue::vector(std::vector<float>{1}),
                                                  ScalarValue::vector(std::vector<float>{2, 3})}),
                     {0, 1},
                     column_of(DataType::Vector, {ScalarValue::vector(std::vector<float>{2, 3})})});
    // Runs count only the rows that are not NULL: 2 + 1 values and one NULL make 4 rows, read as
    // 7, NULL, 7, 5. Dropping row 0 leaves NULL, 7, 5.
    cases.push_back({"run-length",
                     ColumnArray::new_run_length({{7, 2}, {5, 1}}, DataType::Int32, nulls_at(4, {1}), 4),
                     {0, 1, 1, 1},
                     int32_column({std::nullopt, 7, 5})});
    // Unlike runs, codes keep a slot for the NULL row. Code 9 lies past the two entries and reads
    // as an empty string instead of raising a fault.
    cases.push_back({"dictionary",
                     dictionary_column({"p", "q"}, {1, 0, 9}, nulls_at(3, {1})),
                     {1, 1, 1},
                     varchar_column({"q", std::nullopt, ""})});
    // The view shows source rows 3, 1, 0, 2, that is d, NULL, a, c. The mask counts view rows, so
    // its zero drops a.
    cases.push_back({"gathered",
                     gathered(DataType::VarChar, {{source, {3, 1}}, {source, {0, 2}}}),
                     {1, 1, 0, 1},
                     varchar_column({"d", std::nullopt, "c"})});
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The hint must not affect the result, whether it is too low or far too high. The largest
        // value could not be reserved as a row count, so filter may not take it at its word.
        for (std::uint64_t hint :
             {std::uint64_t{0}, std::uint64_t{2}, std::numeric_limits<std::uint64_t>::max()}) {
            const ColumnArray out = c.column.filter(c.mask, hint);
            EXPECT_FALSE(out.is_view());
            EXPECT_EQ(out.data_type(), c.column.data_type());
            EXPECT_EQ(rows_of(out), rows_of(c.expected));
            // The null bitmap has to span the whole result, even where no kept row is NULL.
            EXPECT_EQ(out.null_bitmap().len(), out.len());
        }
    }
}

// Extra mask bytes are harmless only while they are zero: here byte 1 selects a row that a one-row
// column does not have.
TEST(ColumnFilter, SelectingARowBeyondTheColumnIsAFault) {
    const ColumnArray c = int32_column({1});
    const Bytes mask{1, 1};
    EXPECT_THROW((void)c.filter(mask, 2), InternalFault);
}

TEST(ColumnFilter, PlainNullRowsKeepTheirStoredPayload) {
    // Rows appended as NULL carry zero; a stored value under a NULL bit is kept by the plain paths.
    Int32Array a;
    a.values = {5, 6};
    a.nulls = nulls_at(2, {0});
    Bytes raw;
    // Row 0 reads as NULL, so only its raw bytes can show that the 5 survived the filter.
    ColumnArray(std::move(a)).filter(Bytes{1, 1}, 2).write_raw_values(raw);
    EXPECT_EQ(raw, (Bytes{5, 0, 0, 0, 6, 0, 0, 0}));
}

// Fixed-width rows follow each other in little-endian order with no header. Each VarChar, Blob or
// Vector row starts with a four-byte length. NULL is not marked in these bytes: a NULL string
// writes length 0, just as an empty one does, so a reader needs the null bitmap as well.
TEST(RawValues, WritesTheWireLayout) {
    struct Case {
        const char* name;
        ColumnArray column;
        Bytes expected;
    };
    // Negative zero compares equal to zero, so only the bytes reveal whether the sign bit was
    // kept.
    const float neg_zero = -0.0f;
    std::vector<Case> cases;
    cases.push_back({"int16",
                     column_of(DataType::Int16, {ScalarValue::int16(1), ScalarValue::int16(-2)}),
                     {0x01, 0x00, 0xfe, 0xff}});
    cases.push_back({"varchar",
                     varchar_column({"ab", std::nullopt, ""}),
                     {0x02, 0x00, 0x00, 0x00, 0x61, 0x62, 0, 0, 0, 0, 0, 0, 0, 0}});
    // The prefix counts floats, not bytes: two elements give 2, followed by 8 bytes of data, where
    // 1.0f is 00 00 80 3f.
    cases.push_back({"vector",
                     column_of(DataType::Vector, {ScalarValue::vector(std::vector<float>{1.0f, 2.0f}),
                                                  ScalarValue::vector(std::vector<float>{})}),
                     {0x02, 0, 0, 0, 0x00, 0x00, 0x80, 0x3f, 0x00, 0x00, 0x00, 0x40, 0, 0, 0, 0}});
    cases.push_back({"decimal",
                     column_of(DataType::Decimal, {ScalarValue::decimal(1234)}),
                     {0xd2, 0x04, 0, 0, 0, 0, 0, 0}});
    cases.push_back({"bool",
                     column_of(DataType::Bool, {ScalarValue::boolean(true), ScalarValue::boolean(false)}),
                     {0x01, 0x00}});
    cases.push_back({"float32 bits as stored",
                     column_of(DataType::Float32, {ScalarValue::float32(neg_zero)}),
                     {0x00, 0x00, 0x00, 0x80}});
    cases.push_back(
        {"blob with NULL",
         column_of(DataType::Blob, {ScalarValue::null(DataType::Blob), ScalarValue::blob(Bytes{0xaa})}),
         {0, 0, 0, 0, 0x01, 0, 0, 0, 0xaa}});
    cases.push_back({"date", column_of(DataType::Date, {ScalarValue::date(-1)}), {0xff, 0xff, 0xff, 0xff}});
    cases.push_back({"empty", ColumnArray::new_empty(DataType::Int64), {}});
    cases.push_back({"empty varchar", ColumnArray::new_empty(DataType::VarChar), {}});
    // Encoded columns write their expanded rows, so one run of two Int8 values gives two bytes.
    cases.push_back(
        {"run-length", ColumnArray::new_run_length({{-1, 2}}, DataType::Int8, Bitmap(), 2), {0xff, 0xff}});
    cases.push_back({"dictionary", dictionary_column({"hi"}, {0}, Bitmap()), {0x02, 0, 0, 0, 'h', 'i'}});
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Bytes out{0xee};  // appends behind what the buffer holds
        c.column.write_raw_values(out);
        Bytes expected{0xee};
        expected.insert(expected.end(), c.expected.begin(), c.expected.end());
        EXPECT_EQ(out, expected);
    }
}

// Short values are copied in fixed blocks that the rows after them overwrite: every length around the
// block size, a first offset past 0 and the last row's end must still come out as one row after another.
TEST(RawValues, VariableRowsOfEveryLengthAroundTheBlockCopy) {
    VarData data;
    data.bytes.assign(5, 0xaa);  // bytes ahead of the first row, which no row may show
    data.offsets = {5};
    Bytes expected;
    // The lengths 31, 32 and 33 straddle 32, and the zero lengths check that a row adding no bytes
    // still writes its prefix. The last row has 31 bytes and no row after it to overwrite a copy
    // that ran too far.
    for (std::uint32_t n : {0u, 1u, 31u, 32u, 33u, 0u, 64u, 2u, 32u, 7u, 0u, 31u}) {
        Bytes value(n);
        // Each byte holds its own position in the buffer. The buffer ends at 238 bytes, so no two
        // value bytes are alike and a copy from a wrong offset shows up.
        for (std::uint32_t k = 0; k < n; ++k) value[k] = static_cast<std::uint8_t>(data.bytes.size() + k);
        data.bytes.insert(data.bytes.end(), value.begin(), value.end());
        data.offsets.push_back(static_cast<std::uint32_t>(data.bytes.size()));
        for (int b = 0; b < 4; ++b) expected.push_back(static_cast<std::uint8_t>(n >> (8 * b)));
        expected.insert(expected.end(), value.begin(), value.end());
    }
    // Both types hold the same offsets and bytes, so they must write identical output.
    for (const bool blob : {false, true}) {
        SCOPED_TRACE(blob ? "blob" : "varchar");
        Bytes out{0xee};
        if (blob) {
            BlobArray a;
            a.data = data;
            ColumnArray(std::move(a)).write_raw_values(out);
        } else {
            VarCharArray a;
            a.data = data;
            ColumnArray(std::move(a)).write_raw_values(out);
        }
        Bytes want{0xee};
        want.insert(want.end(), expected.begin(), expected.end());
        EXPECT_EQ(out, want);
    }
}

// The chunks show source rows 2, 0 and then 2 again, so the output is 3, 1, 3: rows come in view
// order and a repeated row is written each time.
TEST(RawValues, GatheredViewWritesItsPlainCopy) {
    auto source = std::make_shared<const ColumnArray>(int32_column({1, 2, 3}));
    const ColumnArray g = gathered(DataType::Int32, {{source, {2, 0}}, {source, {2}}});
    Bytes out;
    g.write_raw_values(out);
    EXPECT_EQ(out, (Bytes{3, 0, 0, 0, 1, 0, 0, 0, 3, 0, 0, 0}));
}

}  // namespace
}  // namespace korvel::types
