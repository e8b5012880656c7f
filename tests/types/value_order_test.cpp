/*
 * Sets the equality, ordering, hashing and display rules for scalars side by side, then checks
 * that a comparator over column rows follows the same order. Three equalities are tested on the
 * same pairs, and the key form is tied to the hash: values equal as keys must hash alike. Ordering
 * comes in a partial form, which has no answer for NaN, and a total form that places NaN and NULL
 * so that sorting works. The row comparator tests address values by their push order in the
 * column.
 */
#include <algorithm>
#include <bit>
#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "types/edge_values.h"
#include "types/row_comparator.h"
#include "types/scalar_value.h"
#include "types/value_order.h"

namespace korvel::types {
namespace {

using namespace edge_values;

using value_order::bitwise_equal;
using value_order::ieee_equal;
using value_order::key_equal;
using value_order::key_hash;

// The three equalities disagree exactly on NaN and the sign of zero.
TEST(ValueOrder, EqualitiesDifferOnlyOnNaNAndSignedZero) {
    // A quiet NaN with the lowest payload bit set. It must differ in bits from kNaN for the
    // payload row to separate bitwise from key equality.
    const ScalarValue other_nan = ScalarValue::float64(std::bit_cast<double>(0x7ff8000000000001ull));
    struct Case {
        const char* name;
        ScalarValue a, b;
        bool ieee, bitwise, key;
    };
    // Key equality is the loosest on floats: it joins all the NaN and zero pairs listed here.
    // Vectors follow the same rules element by element. None of the three looks across types, so
    // int32 1 and int64 1 differ, as do nulls of two types, while nulls of one type are equal in
    // all three.
    const Case cases[] = {
        {"nan vs itself", ScalarValue::float64(kNaN), ScalarValue::float64(kNaN), false, true, true},
        {"nan payloads", ScalarValue::float64(kNaN), other_nan, false, false, true},
        {"zero signs", ScalarValue::float64(0.0), ScalarValue::float64(-0.0), true, false, true},
        {"f32 zero signs", ScalarValue::float32(0.0f), ScalarValue::float32(-0.0f), true, false, true},
        {"vector zero signs", ScalarValue::vector(ScalarValue::FloatList{-0.0f}),
         ScalarValue::vector(ScalarValue::FloatList{0.0f}), true, false, true},
        {"vector nan", ScalarValue::vector(ScalarValue::FloatList{NAN}),
         ScalarValue::vector(ScalarValue::FloatList{NAN}), false, true, true},
        {"null of one type", ScalarValue::null(DataType::Int32), ScalarValue::null(DataType::Int32), true, true,
         true},
        {"null of two types", ScalarValue::null(DataType::Int32), ScalarValue::null(DataType::Int64), false,
         false, false},
        {"same integer, two types", ScalarValue::int32(1), ScalarValue::int64(1), false, false, false},
        {"uint64 max", ScalarValue::uint64(~0ull), ScalarValue::uint64(~0ull), true, true, true},
        {"empty text vs null", ScalarValue::varchar(""), ScalarValue::varchar(std::nullopt), false, false, false},
        {"bytes", ScalarValue::blob(ScalarValue::Bytes{1}), ScalarValue::blob(ScalarValue::Bytes{1, 0}), false,
         false, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(ieee_equal(c.a, c.b), c.ieee);
        EXPECT_EQ(bitwise_equal(c.a, c.b), c.bitwise);
        EXPECT_EQ(key_equal(c.a, c.b), c.key);
        // operator== has to agree with the bitwise form, not with the IEEE one.
        EXPECT_EQ(c.a == c.b, c.bitwise);
        // Checked in one direction only: unequal keys may share a hash, so a collision is no
        // failure.
        if (c.key) {
            EXPECT_EQ(key_hash(c.a), key_hash(c.b));
        }
    }
}

// NaN after every number, NULL after NaN, -0.0 beside 0.0: a total order std::sort can use.
TEST(ValueOrder, TotalOrderPutsNaNAfterNumbersAndNullLast) {
    std::vector<ScalarValue> values = {ScalarValue::null(DataType::Float64), ScalarValue::float64(kNaN),
                                       ScalarValue::float64(1.0),
                                       ScalarValue::float64(-std::numeric_limits<double>::infinity()),
                                       ScalarValue::float64(-0.0),
                                       ScalarValue::float64(std::numeric_limits<double>::infinity()),
                                       ScalarValue::float64(0.0)};
    // The two zeros are equivalent in the total order, so only a stable sort guarantees that -0.0
    // stays ahead of 0.0 as in the input, which the expected texts depend on.
    std::stable_sort(values.begin(), values.end(),
                     [](const auto& a, const auto& b) { return value_order::total_order(a, b) < 0; });
    std::vector<std::string> texts;
    // Texts make the result comparable: operator== could tell the zeros apart too, but a failure
    // then would not print as readably.
    for (const auto& v : values) texts.push_back(value_order::display_text(v));
    EXPECT_EQ(texts, (std::vector<std::string>{"-inf", "-0", "0", "1", "inf", "nan", "NULL"}));

    EXPECT_EQ(value_order::partial_order(ScalarValue::float64(kNaN), ScalarValue::float64(1.0)), std::nullopt);
    // Read as signed, ~0 would be -1 and come out below 1.
    EXPECT_EQ(value_order::partial_order(ScalarValue::uint64(~0ull), ScalarValue::uint64(1)),
              std::weak_ordering::greater);
    // Text compares by unsigned bytes: 0xC3 is 195, above 'z' at 122. With a signed char it would
    // be -61 and sort first.
    EXPECT_EQ(value_order::total_order(ScalarValue::varchar("\xC3"), ScalarValue::varchar("z")),
              std::weak_ordering::greater);
}

TEST(ValueOrder, DisplayTextsAsUsersReadThem) {
    struct Case {
        ScalarValue v;
        const char* text;
    };
    // This form differs from to_text: a null gives the word NULL instead of no text, and a whole
    // vector element loses its fraction, so 2.0 shows as 2.
    const Case cases[] = {
        {ScalarValue::boolean(true), "true"},
        {ScalarValue::uint64(~0ull), "18446744073709551615"},
        {ScalarValue::int8(-1), "-1"},
        {ScalarValue::float32(0.1f), "0.1"},
        {ScalarValue::varchar("x"), "x"},
        {ScalarValue::blob(ScalarValue::Bytes{0, 255}), "[0, 255]"},
        {ScalarValue::vector(ScalarValue::FloatList{1.5f, 2.0f}), "[1.5, 2]"},
        {ScalarValue::null(DataType::Date), "NULL"},
    };
    for (const Case& c : cases) EXPECT_EQ(value_order::display_text(c.v), c.text);
}

// The comparator built per sort key gives the row order of every physical type.
TEST(RowComparator, OrdersRowsLikeTheValueOrder) {
    ColumnArray floats = ColumnArray::new_empty(DataType::Float64);
    // Rows are numbered by push order: 0 is 1.0, 1 is NaN, 2 is -0.0, 3 is 0.0, and the null
    // pushed next is 4.
    for (double v : {1.0, kNaN, -0.0, 0.0}) floats.push_scalar(ScalarValue::float64(v));
    floats.push_null();
    const RowComparator f(floats);
    EXPECT_EQ(f(0, 1), std::weak_ordering::less);     // numbers before NaN
    EXPECT_EQ(f(1, 4), std::weak_ordering::less);     // NaN before NULL
    EXPECT_EQ(f(2, 3), std::weak_ordering::equivalent);
    // A null row is equivalent to itself; sorting needs this, as an element that ranks before
    // itself breaks a strict weak order.
    EXPECT_EQ(f(4, 4), std::weak_ordering::equivalent);

    ColumnArray text = ColumnArray::new_empty(DataType::VarChar);
    for (const char* s : {"ab", "abc", ""}) text.push_scalar(ScalarValue::varchar(s));
    const RowComparator t(text);
    // A prefix sorts before the longer text, so "ab" comes before "abc" and the empty text in row
    // 2 before both.
    EXPECT_TRUE(t.less(0, 1));
    EXPECT_TRUE(t.less(2, 0));

    ColumnArray vectors = ColumnArray::new_empty(DataType::Vector);
    vectors.push_scalar(ScalarValue::vector(ScalarValue::FloatList{1, 2}));
    vectors.push_scalar(ScalarValue::vector(ScalarValue::FloatList{1, 2, 0}));
    // The shorter vector comes first when it is a prefix, even though the extra element is 0 and
    // adds nothing numerically.
    EXPECT_TRUE(RowComparator(vectors).less(0, 1));
}

}  // namespace
}  // namespace korvel::types
