/*
 * Pins how values become hash-join keys and how two scalars combine under a binary operator. One
 * half compares keys made by key_from_scalar with each other, then uses that function as the
 * reference for join_hashtable::key_at, which reads a key from a column row. The other half sends
 * operand pairs through filter::arith_scalars and compares the result with an expected scalar,
 * which is often a typed NULL. Most checks are rows of a local table run by one loop, and a scoped
 * trace names the row that failed.
 */
#include <cmath>
#include <limits>

#include <gtest/gtest.h>

#include "sql/execution/eval/scalar_key.h"
#include "sql/execution/filter/arith_scalars.h"
#include "sql/execution/join/join_hashtable_key.h"
#include "types/column_array.h"
#include "types/column_views.h"

namespace korvel::sql::execution {
namespace {

using eval::key_from_scalar;
using parser::BinaryOperator;
using types::DataType;
using types::ScalarValue;

// Keys compare by value across widths and signedness, not by bit pattern. INT32 -1 and UINT32
// 4294967295 have the same 32 bits, and UINT64 2^63 has those of the smallest INT64, yet both
// pairs must differ. A DECIMAL is keyed by its stored integer, so decimal(100), shown as 1.00,
// equals INT64 100. A DATE never equals the plain integer of the same number in this table. NULLs
// are equal within the integer family but not between VARCHAR and BLOB.
TEST(ScalarKeys, EqualKeysForValuesThatMeetInJoins) {
    const double nan = std::numeric_limits<double>::quiet_NaN();
    struct Case {
        const char* what;
        ScalarValue a;
        ScalarValue b;
        bool equal;
    };
    const Case cases[] = {
        {"INT32 -1 vs UINT32 max", ScalarValue::int32(-1), ScalarValue::uint32(4294967295u), false},
        {"INT8 vs INT64", ScalarValue::int8(7), ScalarValue::int64(7), true},
        {"UINT32 vs INT64", ScalarValue::uint32(7), ScalarValue::int64(7), true},
        {"UINT64 vs INT64", ScalarValue::uint64(5), ScalarValue::int64(5), true},
        {"UINT64 past the signed range", ScalarValue::uint64(1ull << 63),
         ScalarValue::int64(std::numeric_limits<std::int64_t>::min()), false},
        {"DECIMAL 1.00 vs INT64 100", ScalarValue::decimal(100), ScalarValue::int64(100), true},
        {"FLOAT32 vs FLOAT64", ScalarValue::float32(0.5f), ScalarValue::float64(0.5), true},
        {"signed zeros", ScalarValue::float64(-0.0), ScalarValue::float64(0.0), true},
        {"NaNs", ScalarValue::float64(nan), ScalarValue::float32(-std::numeric_limits<float>::quiet_NaN()), true},
        {"DATE vs INT32", ScalarValue::date(3), ScalarValue::int32(3), false},
        {"NULLs of one variant", ScalarValue::null(DataType::Int16), ScalarValue::null(DataType::Int64), true},
        {"NULL vs value", ScalarValue::null(DataType::Int64), ScalarValue::int64(0), false},
        {"NULLs of two variants", ScalarValue::null(DataType::VarChar), ScalarValue::null(DataType::Blob), false},
        {"texts", ScalarValue::varchar("ab"), ScalarValue::varchar("ab"), true},
        {"vectors with signed zeros", ScalarValue::vector(std::vector<float>{-0.0f, 1.0f}),
         ScalarValue::vector(std::vector<float>{0.0f, 1.0f}), true},
    };
    eval::ScalarKeyHash hash;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const auto ka = key_from_scalar(c.a);
        const auto kb = key_from_scalar(c.b);
        EXPECT_EQ(ka == kb, c.equal);
        // Hashes are compared just for equal keys, because unequal keys may collide. An equal pair
        // with two hashes would land in different buckets and the join would miss the match.
        if (c.equal) {
            EXPECT_EQ(hash(ka), hash(kb));
        }
    }
}

// The column is INT32 while the expected key comes from an INT64, so this also shows that a row
// key does not depend on the integer width. The second row checks that a NULL slot gives the NULL
// key and not the key of whatever the value buffer holds there.
TEST(ScalarKeys, RowKeyFollowsTheColumnValue) {
    types::ColumnArray col = types::ColumnArray::new_empty(DataType::Int32);
    col.push_scalar(ScalarValue::int32(4));
    col.push_null();
    EXPECT_EQ(join_hashtable::key_at(col, 0), key_from_scalar(ScalarValue::int64(4)));
    EXPECT_EQ(join_hashtable::key_at(col, 1), key_from_scalar(ScalarValue::null(DataType::Int32)));
}

// The key read from the buffers is the key of the row's value, for every type and form.
TEST(ScalarKeys, RowKeyReadsEveryColumnFormAsItsValue) {
    using S = ScalarValue;
    const float nanf = std::numeric_limits<float>::quiet_NaN();
    std::vector<types::ColumnArray> cols;
    // Builds a flat column row by row; a scalar made from std::nullopt becomes a NULL row.
    auto add = [&](DataType t, std::vector<S> rows) {
        types::ColumnArray c = types::ColumnArray::new_empty(t);
        for (const S& v : rows) c.push_scalar(v);
        cols.push_back(std::move(c));
    };
    add(DataType::Bool, {S::boolean(true), S::boolean(std::nullopt), S::boolean(false)});
    add(DataType::Int8, {S::int8(-3), S::int8(std::nullopt)});
    add(DataType::UInt16, {S::uint16(65535)});
    add(DataType::UInt64, {S::uint64(std::numeric_limits<std::uint64_t>::max())});
    // Negative zero and NaN are here because their bits are not canonical: a key taken straight
    // from the buffer would differ from the key of an equal value.
    add(DataType::Float32, {S::float32(-0.0f), S::float32(nanf), S::float32(1.25f)});
    add(DataType::Float64, {S::float64(-0.0), S::float64(std::nullopt)});
    add(DataType::Decimal, {S::decimal(-12345)});
    add(DataType::Date, {S::date(-1)});
    add(DataType::Timestamp, {S::timestamp(1700000000)});
    add(DataType::VarChar, {S::varchar("a longer text than the short-string buffer"), S::varchar("")});
    add(DataType::Blob, {S::blob(S::Bytes{0, 255})});
    add(DataType::Vector, {S::vector(std::vector<float>{-0.0f, nanf}), S::vector(std::nullopt)});
    types::DictionaryVarChar d;
    d.dictionary.push_str("red");
    d.codes = {0, 5};  // a code past the dictionary reads as the empty text
    // No null bit is set, so the row with code 5 must give the key of an empty text, not of NULL.
    d.nulls = types::Bitmap::new_cleared(2);
    cols.emplace_back(std::move(d));
    // One run of the value 7 covers both rows, so row 1 has no stored element of its own and must
    // be resolved through the run.
    cols.push_back(types::ColumnArray::new_run_length({{7, 2}}, DataType::Int32, types::Bitmap::new_cleared(2), 2));
    for (const types::ColumnArray& c : cols) {
        // The expected key goes through the column's own scalar reader. The loop therefore proves
        // that two ways of reading a row agree, not that either returns the value pushed above.
        for (std::size_t i = 0; i < c.len(); ++i) {
            SCOPED_TRACE(testing::Message() << types::data_type_variant_name(c.data_type()) << " row " << i);
            EXPECT_EQ(join_hashtable::key_at(c, i), key_from_scalar(c.scalar(i)));
        }
    }
}

// FALSE decides an AND and TRUE decides an OR even beside a NULL, on either side; otherwise a NULL
// operand makes the result NULL. A number counts as unknown, not as true: 1 AND FALSE is FALSE
// because FALSE decides, while 1 OR FALSE is NULL.
TEST(ArithScalars, LogicIsThreeValued) {
    const ScalarValue t = ScalarValue::boolean(true);
    const ScalarValue f = ScalarValue::boolean(false);
    const ScalarValue n = ScalarValue::null(DataType::Bool);
    const ScalarValue one = ScalarValue::int64(1);
    struct Case {
        ScalarValue a;
        BinaryOperator op;
        ScalarValue b;
        ScalarValue want;
    };
    const Case cases[] = {
        {f, BinaryOperator::And, n, f}, {n, BinaryOperator::And, f, f}, {t, BinaryOperator::And, n, n},
        {t, BinaryOperator::And, t, t}, {t, BinaryOperator::Or, n, t},  {n, BinaryOperator::Or, t, t},
        {f, BinaryOperator::Or, n, n},  {f, BinaryOperator::Or, f, f},  {one, BinaryOperator::And, f, f},
        {one, BinaryOperator::Or, f, n},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.a.debug() + " " + std::string(parser::variant_name(c.op)) + " " + c.b.debug());
        EXPECT_EQ(filter::arith_scalars(c.a, c.op, c.b), c.want);
    }
}

// What cannot be compared or computed gives NULL instead of an error. Comparing NaN with NaN gives
// NULL here, although two NaNs share one join key in the test above.
TEST(ArithScalars, ComparesAndComputes) {
    const ScalarValue bool_null = ScalarValue::null(DataType::Bool);
    const ScalarValue int_null = ScalarValue::null(DataType::Int64);
    const double nan = std::numeric_limits<double>::quiet_NaN();
    struct Case {
        const char* what;
        ScalarValue a;
        BinaryOperator op;
        ScalarValue b;
        ScalarValue want;
    };
    // Integer results are judged by whether the exact result fits INT64, not by the operands: 2^63
    // - 1 fits although 2^63 does not, while INT64 max + 1 gives NULL. Division leaves the
    // integers, so 7 / 2 is 3.5, and a zero divisor gives NULL for both Mod and Div. The expected
    // NULL has a type too: INT64 for the failed integer cases, FLOAT64 for the division, and BOOL
    // for comparisons and for operators that do not apply to texts.
    const Case cases[] = {
        {"INT32 vs FLOAT64", ScalarValue::int32(2), BinaryOperator::Lt, ScalarValue::float64(2.5), ScalarValue::boolean(true)},
        {"texts by bytes", ScalarValue::varchar("b"), BinaryOperator::Gt, ScalarValue::varchar("a"), ScalarValue::boolean(true)},
        {"text read as date", ScalarValue::varchar("1970-01-02"), BinaryOperator::Eq, ScalarValue::date(1),
         ScalarValue::boolean(true)},
        {"unreadable text vs timestamp", ScalarValue::timestamp(0), BinaryOperator::Eq, ScalarValue::varchar("soon"),
         bool_null},
        {"text vs number", ScalarValue::varchar("1"), BinaryOperator::Eq, ScalarValue::int64(1), bool_null},
        {"NaN", ScalarValue::float64(nan), BinaryOperator::Eq, ScalarValue::float64(nan), bool_null},
        {"bools", ScalarValue::boolean(false), BinaryOperator::Lt, ScalarValue::boolean(true), ScalarValue::boolean(true)},
        {"NULL in a comparison", ScalarValue::int64(1), BinaryOperator::Eq, int_null, bool_null},
        {"NULL in arithmetic", ScalarValue::null(DataType::Float64), BinaryOperator::Add, ScalarValue::int64(1), int_null},
        {"exact integers", ScalarValue::uint64(1ull << 63), BinaryOperator::Sub, ScalarValue::int8(1),
         ScalarValue::int64(std::numeric_limits<std::int64_t>::max())},
        {"overflow", ScalarValue::int64(std::numeric_limits<std::int64_t>::max()), BinaryOperator::Add,
         ScalarValue::int64(1), int_null},
        {"mod sign of dividend", ScalarValue::int64(-7), BinaryOperator::Mod, ScalarValue::int64(3), ScalarValue::int64(-1)},
        {"mod by zero", ScalarValue::int64(7), BinaryOperator::Mod, ScalarValue::int64(0), int_null},
        {"integer division is float", ScalarValue::int64(7), BinaryOperator::Div, ScalarValue::int64(2),
         ScalarValue::float64(3.5)},
        {"float divide by zero", ScalarValue::float64(1.0), BinaryOperator::Div, ScalarValue::int64(0),
         ScalarValue::null(DataType::Float64)},
        {"concatenation", ScalarValue::varchar("a"), BinaryOperator::Add, ScalarValue::varchar("b"), ScalarValue::varchar("ab")},
        {"text minus text", ScalarValue::varchar("a"), BinaryOperator::Sub, ScalarValue::varchar("b"), bool_null},
        {"date plus number", ScalarValue::date(1), BinaryOperator::Add, ScalarValue::int64(1), int_null},
        {"like operator", ScalarValue::varchar("a"), BinaryOperator::Like, ScalarValue::varchar("a"), bool_null},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(filter::arith_scalars(c.a, c.op, c.b), c.want);
    }
}

}  // namespace
}  // namespace korvel::sql::execution
