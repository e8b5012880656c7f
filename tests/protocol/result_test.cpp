/*
 * Pins the bytes that encode_batches writes. The payload is a column count, one descriptor per
 * column, the total row count, and then for each column a section of NULL flags and one of values,
 * each behind its byte length. Rows of all batches run together in those sections, in batch order,
 * so a batch leaves no mark of its own. The expected hex uses spaces and bars only to show the
 * parts. One test compares encoded column forms with equal plain columns instead of with fixed
 * bytes.
 */
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "protocol/result.h"
#include "protocol/wire_test_support.h"
#include "types/column_array.h"
#include "types/column_fixtures.h"
#include "types/column_views.h"
#include "types/record_batch.h"

namespace korvel::protocol::result {
namespace {

using test::hex;
using test::to_hex;
using types::ColumnArray;
using types::ColumnDef;
using types::DataType;
using types::RecordBatch;
using types::ScalarValue;
using namespace types::fixtures;

// Takes int for scale and precision so that a test can pass values wider than the byte each gets
// in the payload.
ColumnDef column(std::string name, DataType t, int scale = 0, int precision = 0) {
    ColumnDef c = ColumnDef::make(std::move(name), t);
    c.scale = scale;
    c.precision = precision;
    return c;
}

RecordBatch batch(const std::vector<ColumnDef>& columns, std::vector<ColumnArray> arrays) {
    return RecordBatch::try_new(types::Schema{columns}, std::move(arrays));
}

// An empty optional becomes a NULL row; the numbers are passed as stored, with no scale applied.
ColumnArray decimal_column(const std::vector<std::optional<std::int64_t>>& rows) {
    ColumnArray c = ColumnArray::new_empty(DataType::Decimal);
    for (auto r : rows) c.push_scalar(ScalarValue::decimal(r));
    return c;
}

// A NULL row has flag 01 and still fills its place in the values: eight zero bytes for a 64-bit
// type, a zero length for text. In the text case, 4 + 2 bytes for "hi" and 4 for the NULL make the
// 0A of the section length.
TEST(BinaryResult, EncodesDescriptorsRowCountAndColumnBodies) {
    const std::vector<ColumnDef> money = {column("v", DataType::Int64), column("d", DataType::Decimal, 2, 10)};
    const std::vector<ColumnDef> mixed = {column("a", DataType::Int32), column("s", DataType::VarChar)};
    struct Case {
        const char* name;
        std::vector<ColumnDef> columns;
        std::vector<RecordBatch> batches;
        std::string expected;
    };
    std::vector<Case> cases;
    cases.push_back({"two batches, scale and precision", money,
                     {batch(money, {int64_column({1}), decimal_column({150})}),
                      batch(money, {int64_column({std::nullopt}), decimal_column({std::nullopt})})},
                     "02000000 01000000 76 050000 01000000 64 0C020A 02000000"
                     "| 02000000 0001 10000000 0100000000000000 0000000000000000"
                     "| 02000000 0001 10000000 9600000000000000 0000000000000000"});
    cases.push_back({"text with a NULL row", mixed,
                     {batch(mixed, {int32_column({5, std::nullopt}), varchar_column({"hi", std::nullopt})})},
                     "02000000 01000000 61 040000 01000000 73 110000 02000000"
                     "| 02000000 0001 08000000 05000000 00000000"
                     "| 02000000 0001 0A000000 02000000 6869 00000000"});
    // Even with no rows, each column writes both sections, with a length of zero.
    cases.push_back({"no batches", mixed, {},
                     "02000000 01000000 61 040000 01000000 73 110000 00000000"
                     "| 00000000 00000000 | 00000000 00000000"});
    cases.push_back({"batches of 3 and 2 rows", {column("a", DataType::Int32)},
                     {batch({column("a", DataType::Int32)}, {int32_column({1, std::nullopt, 3})}),
                      batch({column("a", DataType::Int32)}, {int32_column({std::nullopt, 5})})},
                     "01000000 01000000 61 040000 05000000"
                     "| 05000000 0001000100 14000000 01000000 00000000 03000000 00000000 05000000"});
    // Only the low eight bits of scale and precision fit their bytes.
    cases.push_back({"wide scale", {column("x", DataType::Decimal, 0x102, 0x1FF)}, {},
                     "01000000 01000000 78 0C02FF 00000000 | 00000000 00000000"});
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(to_hex(encode_batches(c.columns, c.batches)), to_hex(hex(c.expected)));
    }
}

TEST(BinaryResult, EncodedColumnFormsAreWrittenPlain) {
    const std::vector<ColumnDef> text = {column("s", DataType::VarChar)};
    const std::vector<ColumnDef> ints = {column("n", DataType::Int64)};
    const auto plain_text = varchar_column({"b", std::nullopt, "a", "b"});
    // Codes 1, 0, 0, 1 give b, a, a, b, and the NULL at row 1 hides the first a.
    const auto dictionary = dictionary_column({"a", "b"}, {1, 0, 0, 1}, nulls_at(4, {1}));
    const auto plain_ints = int64_column({7, 7, std::nullopt, 9});
    // The runs count only the rows that are not NULL: 2 + 1 values and the NULL at row 2 fill the
    // four rows, 7, 7, NULL, 9.
    const auto runs = ColumnArray::new_run_length({{7, 2}, {9, 1}}, DataType::Int64, nulls_at(4, {2}), 4);
    auto source = std::make_shared<const ColumnArray>(int64_column({9, std::nullopt, 7}));
    // Rows 2, 2 of the source give 7, 7, and rows 1, 0 give NULL, 9, so rows repeat and come out
    // of order.
    const auto view = gathered(DataType::Int64, {{source, {2, 2}}, {source, {1, 0}}});
    struct Case {
        const char* name;
        const std::vector<ColumnDef>& columns;
        const ColumnArray& encoded;
        const ColumnArray& plain;
    };
    const std::vector<Case> cases = {
        {"dictionary", text, dictionary, plain_text},
        {"run length", ints, runs, plain_ints},
        {"gathered", ints, view, plain_ints},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(encode_batches(c.columns, std::vector{batch(c.columns, {c.encoded})}),
                  encode_batches(c.columns, std::vector{batch(c.columns, {c.plain})}));
    }
}

TEST(BinaryResult, NullFlagsFollowRowsWhenABitmapCoversFewerRows) {
    // A bitmap shorter than its column means no NULL in the rows it leaves out; those rows still get their
    // flag byte, or the flags of the next batch would land on the wrong rows.
    const std::vector<ColumnDef> ints = {column("n", DataType::Int64)};
    types::Int64Array bare;
    bare.values = {1, 2, 3};
    const auto second = int64_column({std::nullopt, 5});
    const auto bytes = encode_batches(ints, std::vector{batch(ints, {ColumnArray(std::move(bare))}),
                                                        batch(ints, {second})});
    // Three zero flags for the first batch come before the 01 00 of the second. Without them the
    // flags would be just 01 00, and row 0 would read as NULL instead of row 3.
    const auto expected = hex("01000000 01000000 6E 050000 05000000 | 05000000 0000000100 28000000"
                              "0100000000000000 0200000000000000 0300000000000000 0000000000000000 0500000000000000");
    EXPECT_EQ(to_hex(bytes), to_hex(expected));
}

// A vector's prefix counts elements while a section's counts bytes: 01000000 with one float is 8
// bytes, and the 4-byte prefix of the NULL row makes 0C. A blob's prefix counts bytes, so 4 + 1 +
// 4 gives 09.
TEST(BinaryResult, VariableWidthNullRowsCarryZeroLengths) {
    const std::vector<ColumnDef> cols = {column("b", DataType::Blob), column("v", DataType::Vector)};
    ColumnArray blobs = column_of(DataType::Blob, {ScalarValue::blob(ScalarValue::Bytes{0xFF}),
                                                   ScalarValue::null(DataType::Blob)});
    ColumnArray vectors = column_of(DataType::Vector, {ScalarValue::null(DataType::Vector),
                                                       ScalarValue::vector(ScalarValue::FloatList{1.0f})});
    const auto bytes = encode_batches(cols, std::vector{batch(cols, {std::move(blobs), std::move(vectors)})});
    const auto expected = hex("02000000 01000000 62 120000 01000000 76 130000 02000000"
                              "| 02000000 0001 09000000 01000000FF 00000000"
                              "| 02000000 0100 0C000000 00000000 01000000 0000803F");
    EXPECT_EQ(to_hex(bytes), to_hex(expected));
}

}  // namespace
}  // namespace korvel::protocol::result
