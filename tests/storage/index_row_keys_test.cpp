// Keys encoded straight from column buffers against the per-row path they replace: the stored unique-index
// key of each row's values, byte for byte, on every column type and form, NULLs included.

#include <cmath>
#include <limits>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "storage/index/codec.h"
#include "types/column_array.h"
#include "types/column_views.h"
#include "types/gathered_view.h"
#include "types/row_keys.h"
#include "types/scalar_value.h"

namespace korvel::storage::index {
namespace {

using types::ColumnArray;
using types::DataType;
using types::KeyFloats;
using types::RowKeys;
using types::ScalarValue;

// Checks that keys encoded in bulk from column buffers equal those encoded from one row's scalar
// values at a time. A shared helper encodes a row range in both float modes and compares each key,
// and the NULL flag, with what the column's own scalar() yields. The tests pass it plain columns
// of many types, several columns at once, and dictionary, run-length and gathered views. The last
// two tests check directly how the float modes differ and where a row range may end.
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr float kNaNf = std::numeric_limits<float>::quiet_NaN();

struct Case {
    const char* name;
    DataType type;
    std::vector<ScalarValue> rows;
};

// Each type has its NULL next to edge values such as the lowest and highest integers, -0.0, NaN,
// and empty text, blobs and vectors. Int32 and interval start with the NULL, so a NULL in the
// first row is covered too.
std::vector<Case> every_type() {
    using S = ScalarValue;
    return {
        {"bool", DataType::Bool, {S::boolean(true), S::boolean(std::nullopt), S::boolean(false)}},
        {"int8", DataType::Int8, {S::int8(-128), S::int8(std::nullopt), S::int8(127)}},
        {"int16", DataType::Int16, {S::int16(-32768), S::int16(7), S::int16(std::nullopt)}},
        {"int32", DataType::Int32, {S::int32(std::nullopt), S::int32(-1), S::int32(2147483647)}},
        {"int64", DataType::Int64, {S::int64(std::numeric_limits<std::int64_t>::min()), S::int64(std::nullopt), S::int64(0)}},
        {"uint8", DataType::UInt8, {S::uint8(255), S::uint8(std::nullopt), S::uint8(0)}},
        {"uint16", DataType::UInt16, {S::uint16(65535), S::uint16(1), S::uint16(std::nullopt)}},
        {"uint32", DataType::UInt32, {S::uint32(4294967295u), S::uint32(std::nullopt), S::uint32(3)}},
        {"uint64", DataType::UInt64, {S::uint64(std::numeric_limits<std::uint64_t>::max()), S::uint64(std::nullopt)}},
        {"float32", DataType::Float32, {S::float32(-0.0f), S::float32(kNaNf), S::float32(std::nullopt), S::float32(1.5f)}},
        {"float64", DataType::Float64, {S::float64(-0.0), S::float64(-kNaN), S::float64(std::nullopt), S::float64(2.25)}},
        {"decimal", DataType::Decimal, {S::decimal(-12345), S::decimal(std::nullopt), S::decimal(99)}},
        {"date", DataType::Date, {S::date(-1), S::date(std::nullopt), S::date(19000)}},
        {"time", DataType::Time, {S::time(86399999999), S::time(std::nullopt)}},
        {"timestamp", DataType::Timestamp, {S::timestamp(-5), S::timestamp(std::nullopt), S::timestamp(1700000000)}},
        {"interval", DataType::Interval, {S::interval(std::nullopt), S::interval(-86400)}},
        {"varchar", DataType::VarChar, {S::varchar("abc"), S::varchar(std::nullopt), S::varchar(""), S::varchar("zz")}},
        {"blob", DataType::Blob, {S::blob(S::Bytes{0, 255, 7}), S::blob(std::nullopt), S::blob(S::Bytes{})}},
        {"vector", DataType::Vector,
         {S::vector(S::FloatList{1.0f, -0.0f, kNaNf}), S::vector(std::nullopt), S::vector(S::FloatList{}),
          S::vector(S::FloatList{2.5f})}},
    };
}

ColumnArray column_of(DataType t, const std::vector<ScalarValue>& rows) {
    ColumnArray c = ColumnArray::new_empty(t);
    for (const ScalarValue& v : rows) c.push_scalar(v);
    return c;
}

// The old path: a ScalarValue per row, then the stored key of the tuple.
std::string old_key(std::span<const ColumnArray* const> columns, std::size_t row) {
    std::vector<ScalarValue> values;
    for (const ColumnArray* c : columns) values.push_back(c->scalar(row));
    return index_codec::encode_key(values);
}

// The counterpart of old_key for the exact mode: the same values, but the sign of a zero and the
// bits of a NaN are kept in the key.
std::string exact_key(std::span<const ColumnArray* const> columns, std::size_t row) {
    std::vector<ScalarValue> values;
    for (const ColumnArray* c : columns) values.push_back(c->scalar(row));
    std::string out;
    index::index_codec::append_key(out, values, KeyFloats::Exact);
    return out;
}

// Compares rows from up to but not including to. Encoded keys count from 0 at the start of the
// range, hence r - from on their side and plain r on the column side.
void expect_same_keys(std::span<const ColumnArray* const> columns, std::size_t from, std::size_t to) {
    RowKeys keys;
    keys.encode(columns, from, to, KeyFloats::Canonical);
    // Stops the helper before the loops index keys that do not exist; the calling test itself goes
    // on.
    ASSERT_EQ(keys.size(), to - from);
    for (std::size_t r = from; r < to; ++r) {
        SCOPED_TRACE(r);
        EXPECT_EQ(keys.key(r - from), old_key(columns, r));
        bool any_null = false;
        // A single NULL among the columns flags the whole row, though its key is still encoded and
        // compared.
        for (const ColumnArray* c : columns) any_null = any_null || c->scalar(r).is_null();
        EXPECT_EQ(keys.has_null(r - from), any_null);
    }
    // Encoding again into the same object replaces the earlier keys, so index 0 is once more the
    // first row of the range.
    keys.encode(columns, from, to, KeyFloats::Exact);
    for (std::size_t r = from; r < to; ++r) EXPECT_EQ(keys.key(r - from), exact_key(columns, r)) << r;
}

TEST(RowKeysTest, EveryTypeMatchesTheStoredKeyOfItsValues) {
    for (const Case& c : every_type()) {
        SCOPED_TRACE(c.name);
        const ColumnArray col = column_of(c.type, c.rows);
        const ColumnArray* one[] = {&col};
        expect_same_keys(one, 0, c.rows.size());
        expect_same_keys(one, 1, c.rows.size());  // a range that does not start at row 0
    }
}

TEST(RowKeysTest, ManyColumnsMatchTheStoredKeyOfTheTuple) {
    std::vector<ColumnArray> cols;
    for (const Case& c : every_type()) {
        std::vector<ScalarValue> rows = c.rows;
        // Every case has at least two rows, so this only cuts and the fill value is never used.
        // Row 0 then has its NULLs in int32 and interval, row 1 in types such as bool and int8, so
        // both tuples mix NULLs with values.
        rows.resize(2, rows.front());  // two rows each: the first non-NULL for most types
        cols.push_back(column_of(c.type, rows));
    }
    std::vector<const ColumnArray*> ptrs;
    // The addresses are taken only once cols is complete, since a push_back may move the columns
    // and leave earlier pointers dangling.
    for (const ColumnArray& c : cols) ptrs.push_back(&c);
    expect_same_keys(ptrs, 0, 2);
    RowKeys keys;
    keys.encode(std::span<const ColumnArray>(cols), 0, 2, KeyFloats::Canonical);
    EXPECT_EQ(keys.key(0), old_key(ptrs, 0)) << "the span-of-columns form";
}

TEST(RowKeysTest, ViewsWriteWhatTheirPlainColumnWrites) {
    types::DictionaryVarChar d;
    d.dictionary.push_str("red");
    d.dictionary.push_str("");
    d.codes = {0, 1, 0, 7, 1};  // 7 lies past the dictionary: read as the empty text, as `scalar` reads it
    d.nulls = types::Bitmap::new_cleared(5);
    // A set bit means NULL, so the rows read "red", empty, NULL, empty, empty, although row 2 has
    // a valid code.
    d.nulls.set(2);
    const ColumnArray dict(std::move(d));

    types::Bitmap rl_nulls = types::Bitmap::new_cleared(4);
    rl_nulls.set(1);
    // The runs cover 2 + 1 = 3 rows, and the NULL at row 1 makes the fourth.
    const ColumnArray runs = ColumnArray::new_run_length({{5, 2}, {-9, 1}}, DataType::Int32, rl_nulls, 4);

    auto part = std::make_shared<const ColumnArray>(column_of(
        DataType::Int64, {ScalarValue::int64(1), ScalarValue::int64(std::nullopt), ScalarValue::int64(3)}));
    auto chunks = std::make_shared<std::vector<types::GatherChunk>>();
    // The row list reverses the part, so the view reads 3, NULL, 1. An encoder that ignored the
    // list would get rows 0 and 2 wrong.
    chunks->push_back({part, std::make_shared<const std::vector<std::uint32_t>>(std::vector<std::uint32_t>{2, 1, 0})});
    types::Gathered g;
    g.chunks = std::move(chunks);
    g.row_count = 3;
    g.data_type = DataType::Int64;
    const ColumnArray gathered(std::move(g));

    for (const ColumnArray* c : {&dict, &runs, &gathered}) {
        const ColumnArray* one[] = {c};
        // The expected keys come from the view's own scalar(), so the bulk encoder has to resolve
        // codes, runs and row lists just as single reads do.
        expect_same_keys(one, 0, c->len());
    }
}

TEST(RowKeysTest, CanonicalFloatsMeetExactOnesDoNot) {
    const ColumnArray col = column_of(DataType::Float64, {ScalarValue::float64(0.0), ScalarValue::float64(-0.0),
                                                          ScalarValue::float64(kNaN), ScalarValue::float64(-kNaN)});
    // Rows 0 and 1 are the two zeros, rows 2 and 3 two NaNs of opposite sign. Canonical keys make
    // each pair equal, as a unique index needs for the zeros, while exact keys keep all the bits.
    const ColumnArray* one[] = {&col};
    RowKeys keys;
    keys.encode(one, 0, 4, KeyFloats::Canonical);
    EXPECT_EQ(keys.key(0), keys.key(1));
    EXPECT_EQ(keys.key(2), keys.key(3));
    keys.encode(one, 0, 4, KeyFloats::Exact);
    EXPECT_NE(keys.key(0), keys.key(1));
    EXPECT_NE(keys.key(2), keys.key(3));
}

TEST(RowKeysTest, RowsPastAColumnAreAnInternalFault) {
    const ColumnArray col = column_of(DataType::Int64, {ScalarValue::int64(1)});
    const ColumnArray* one[] = {&col};
    RowKeys keys;
    // The column has one row, so a range ending at 2 must throw instead of reading past the
    // buffer.
    EXPECT_THROW(keys.encode(one, 0, 2, KeyFloats::Canonical), InternalFault);
    // An empty range that starts at the column's end is valid and gives no keys, even on an object
    // whose last encode threw.
    keys.encode(one, 1, 1, KeyFloats::Canonical);
    EXPECT_EQ(keys.size(), 0u);
}

}  // namespace
}  // namespace korvel::storage::index
