/*
 * Checks the rule that lets a hash join compare columns of different types: key_pair_rule takes
 * the two column definitions and yields one rule for each side, and keys made under those rules
 * must be equal exactly where SQL equality holds. Each key is made twice, from a column row and
 * from a lone value, so both routes are held to the same answer. Values that can match nothing
 * must give no key. The last test leaves pairs aside and turns single keys back into values.
 */
#include <cmath>
#include <limits>
#include <optional>

#include <gtest/gtest.h>

#include "sql/execution/eval/scalar_key.h"
#include "sql/execution/join/join_hashtable_key.h"
#include "types/column_array.h"
#include "types/column_def.h"

namespace korvel::sql::execution {
namespace {

using join_hashtable::key_pair_rule;
using types::ColumnDef;
using types::DataType;
using types::ScalarValue;

// The scale matters for decimals, whose values are given as unscaled integers: 150 with scale 2 is
// 1.50.
ColumnDef jk_def(DataType t, std::int32_t scale = 0) {
    ColumnDef c = ColumnDef::make("k", t);
    c.scale = scale;
    return c;
}

// The key of `v` on one side of a pair, read both from a column and from the value: the two must agree.
std::optional<eval::ScalarKey> jk_side_key(const ScalarValue& v, const join_hashtable::KeySideRule& rule) {
    // The column takes the value's own type and holds just this one row, so row 0 below is the
    // same value that key_from_scalar reads. A mismatch is reported without ending the test.
    types::ColumnArray c = types::ColumnArray::new_empty(v.data_type());
    c.push_scalar(v);
    auto from_row = join_hashtable::key_at(c, 0, rule);
    auto from_value = join_hashtable::key_from_scalar(v, rule);
    EXPECT_EQ(from_row, from_value);
    return from_value;
}

TEST(JoinKeys, KeysMeetWhereSqlEqualityHolds) {
    const double nan = std::numeric_limits<double>::quiet_NaN();
    struct Case {
        const char* what;
        ColumnDef left;
        ScalarValue l;
        ColumnDef right;
        ScalarValue r;
        // Whether the two keys must be equal. It holds for both orders of the pair, as equality is
        // symmetric.
        bool meet;
    };
    // Several pairs guard against comparing raw storage. Unsigned 2^63 and the INT64 minimum share
    // one bit pattern yet differ, and decimal 5 at scale 2 is 0.05, not the integer 5. The other
    // way round, 150 at scale 2 and 15 at scale 1 are both 1.5 and must meet. Negative and
    // positive zero differ in bits but are equal, and NaN meets NaN here although the C++ operator
    // == says otherwise.
    const Case cases[] = {
        {"INT8 vs UINT32", jk_def(DataType::Int8), ScalarValue::int8(5), jk_def(DataType::UInt32),
         ScalarValue::uint32(5), true},
        {"INT8 vs DECIMAL(10,0)", jk_def(DataType::Int8), ScalarValue::int8(5), jk_def(DataType::Decimal, 0),
         ScalarValue::decimal(5), true},
        {"UINT64 vs INT64", jk_def(DataType::UInt64), ScalarValue::uint64(5), jk_def(DataType::Int64),
         ScalarValue::int64(5), true},
        {"UINT64 2^63 vs INT64 min", jk_def(DataType::UInt64), ScalarValue::uint64(1ull << 63),
         jk_def(DataType::Int64), ScalarValue::int64(std::numeric_limits<std::int64_t>::min()), false},
        {"INT64 vs FLOAT64", jk_def(DataType::Int64), ScalarValue::int64(5), jk_def(DataType::Float64),
         ScalarValue::float64(5.0), true},
        {"INT64 vs FLOAT64 fraction", jk_def(DataType::Int64), ScalarValue::int64(5), jk_def(DataType::Float64),
         ScalarValue::float64(5.5), false},
        {"FLOAT32 vs FLOAT64", jk_def(DataType::Float32), ScalarValue::float32(1.5f), jk_def(DataType::Float64),
         ScalarValue::float64(1.5), true},
        {"signed zeros", jk_def(DataType::Float64), ScalarValue::float64(-0.0), jk_def(DataType::Float64),
         ScalarValue::float64(0.0), true},
        {"NaNs", jk_def(DataType::Float32), ScalarValue::float32(std::nanf("")), jk_def(DataType::Float64),
         ScalarValue::float64(nan), true},
        {"DECIMAL(10,2) 1.50 vs DECIMAL(10,1) 1.5", jk_def(DataType::Decimal, 2), ScalarValue::decimal(150),
         jk_def(DataType::Decimal, 1), ScalarValue::decimal(15), true},
        {"DECIMAL(10,1) 1.5 vs DECIMAL(10,2) 1.05", jk_def(DataType::Decimal, 1), ScalarValue::decimal(15),
         jk_def(DataType::Decimal, 2), ScalarValue::decimal(105), false},
        {"DECIMAL(10,2) 0.05 vs INT64 5", jk_def(DataType::Decimal, 2), ScalarValue::decimal(5),
         jk_def(DataType::Int64), ScalarValue::int64(5), false},
        {"DECIMAL(10,2) 5.00 vs INT32 5", jk_def(DataType::Decimal, 2), ScalarValue::decimal(500),
         jk_def(DataType::Int32), ScalarValue::int32(5), true},
        {"DECIMAL(10,2) 1.25 vs FLOAT64 1.25", jk_def(DataType::Decimal, 2), ScalarValue::decimal(125),
         jk_def(DataType::Float64), ScalarValue::float64(1.25), true},
        {"DECIMAL(10,2) 0.05 vs FLOAT64 0.05", jk_def(DataType::Decimal, 2), ScalarValue::decimal(5),
         jk_def(DataType::Float64), ScalarValue::float64(0.05), true},
        {"DATE vs INT32", jk_def(DataType::Date), ScalarValue::date(3), jk_def(DataType::Int32),
         ScalarValue::int32(3), false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        for (const bool swapped : {false, true}) {
            // The rule is made in the same order in which the values are read below, since its
            // left half belongs to whichever column was passed first.
            const join_hashtable::KeyPairRule rule =
                swapped ? key_pair_rule(c.right, c.left) : key_pair_rule(c.left, c.right);
            const auto a = jk_side_key(swapped ? c.r : c.l, rule.left);
            const auto b = jk_side_key(swapped ? c.l : c.r, rule.right);
            // Both keys must exist before they are dereferenced. Pairs that do not meet need them
            // as well: DATE 3 and INT32 3 each have a key, and the keys differ.
            ASSERT_TRUE(a && b);
            EXPECT_EQ(*a == *b, c.meet) << (swapped ? "right first" : "left first");
            // Equal keys with different hashes would be missed in a hash table. Unequal keys may
            // share a hash, so nothing is asked of them.
            if (c.meet) {
                EXPECT_EQ(eval::ScalarKeyHash{}(*a), eval::ScalarKeyHash{}(*b));
            }
        }
    }
}

TEST(JoinKeys, NullAndOverflowingKeysMatchNothing) {
    const join_hashtable::KeyPairRule rule = key_pair_rule(jk_def(DataType::Int64), jk_def(DataType::Decimal, 4));
    EXPECT_FALSE(jk_side_key(ScalarValue::null(DataType::Int64), rule.left));
    // 10^15 x 10^4 leaves the signed 64-bit range.
    EXPECT_FALSE(jk_side_key(ScalarValue::int64(1'000'000'000'000'000), rule.left));
    // Zero stays zero at any scale, so it has a key; a missing key must not be confused with a key
    // of value 0.
    EXPECT_TRUE(jk_side_key(ScalarValue::int64(0), rule.left));
    const join_hashtable::KeyPairRule unsigned_rule =
        key_pair_rule(jk_def(DataType::UInt64), jk_def(DataType::Decimal, 1));
    // 2^63 is already one past the INT64 maximum, and multiplying by 10 for the one decimal digit
    // takes it past the unsigned 64-bit range too.
    EXPECT_FALSE(jk_side_key(ScalarValue::uint64(1ull << 63), unsigned_rule.left));
}

// A key keeps the value but not the width of its source type. Signed integers come back as INT64
// and FLOAT32 as FLOAT64, while an unsigned value stays UINT64 only when INT64 cannot hold it: 5
// returns as INT64, 2^63 as UINT64. A NULL INT16 likewise returns as a NULL INT64.
TEST(JoinKeys, KeysTurnBackIntoWidenedValues) {
    struct Case {
        ScalarValue in;
        ScalarValue out;
    };
    const Case cases[] = {
        {ScalarValue::int32(-4), ScalarValue::int64(-4)},
        {ScalarValue::uint64(5), ScalarValue::int64(5)},
        {ScalarValue::uint64(1ull << 63), ScalarValue::uint64(1ull << 63)},
        {ScalarValue::float32(1.5f), ScalarValue::float64(1.5)},
        {ScalarValue::date(-2), ScalarValue::date(-2)},
        {ScalarValue::varchar("ab"), ScalarValue::varchar("ab")},
        {ScalarValue::boolean(true), ScalarValue::boolean(true)},
        {ScalarValue::vector(std::vector<float>{0.5f, -1.0f}), ScalarValue::vector(std::vector<float>{0.5f, -1.0f})},
        {ScalarValue::null(DataType::Int16), ScalarValue::null(DataType::Int64)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.in.debug());
        EXPECT_EQ(eval::key_from_scalar(c.in).to_scalar(), c.out);
    }
}

}  // namespace
}  // namespace korvel::sql::execution
