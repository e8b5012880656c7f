/*
 * Checks the basic contract of a scalar: a null still carries its type, numeric reading is limited
 * to true numbers, the debug form shows variant and payload, and operator== goes by type, presence
 * and float bits. The later tests rely on that equality, since they use it to tell whether a
 * copied or moved value survived. The last test also covers what remains in a moved-from value and
 * what an accessor returns when the value holds another kind of payload.
 */
#include "types/scalar_value.h"

#include <cmath>
#include <limits>

#include <gtest/gtest.h>

namespace korvel::types {
namespace {

TEST(ScalarValue, NullKeepsItsTypeAndEmptyTextIsNotNull) {
    EXPECT_TRUE(ScalarValue::varchar(std::nullopt).is_null());
    EXPECT_FALSE(ScalarValue::varchar("").is_null());
    EXPECT_TRUE(ScalarValue::null(DataType::Blob).is_null());
    EXPECT_EQ(ScalarValue::null(DataType::Blob).data_type(), DataType::Blob);
    // Nulls of different types are unequal, so code that compares with a null has to build it with
    // the right type.
    EXPECT_NE(ScalarValue::null(DataType::Int8), ScalarValue::null(DataType::VarChar));
    // An empty optional passed to a typed factory gives the same value as null() with that type.
    EXPECT_EQ(ScalarValue::int8(std::nullopt), ScalarValue::null(DataType::Int8));
}

TEST(ScalarValue, NumericReadingCoversIntegersDecimalAndFloatsOnly) {
    struct Case {
        ScalarValue value;
        std::optional<double> expected;
    };
    // 2^64 - 1 has no exact double, so the expected result is the nearest one, 2^64. The float32
    // row expects 0.1f widened to double, which is not the same number as the double 0.1. Date,
    // timestamp and boolean give no number although their payloads could be read as one, and text
    // is not parsed.
    const Case cases[] = {
        {ScalarValue::uint64(std::numeric_limits<std::uint64_t>::max()), 18446744073709551616.0},
        {ScalarValue::int8(-128), -128.0},
        {ScalarValue::uint32(4294967295u), 4294967295.0},
        {ScalarValue::decimal(12345), 12345.0},
        {ScalarValue::float32(0.1f), static_cast<double>(0.1f)},
        {ScalarValue::float64(2.5), 2.5},
        {ScalarValue::date(3), std::nullopt},
        {ScalarValue::timestamp(3), std::nullopt},
        {ScalarValue::boolean(true), std::nullopt},
        {ScalarValue::varchar("1"), std::nullopt},
        {ScalarValue::int64(std::nullopt), std::nullopt},
        {ScalarValue::float64(std::nullopt), std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.value.debug());
        EXPECT_EQ(c.value.to_f64(), c.expected);
    }
}

TEST(ScalarValue, DebugFormShowsVariantAndPayload) {
    struct Case {
        ScalarValue value;
        const char* text;
    };
    // Unlike the plain text form, whole floats keep their fraction here (1.0, not 1), text is
    // quoted with quotes and newlines escaped, and a null shows as None inside its variant name.
    const Case cases[] = {
        {ScalarValue::int32(7), "Int32(Some(7))"},
        {ScalarValue::varchar(std::nullopt), "VarChar(None)"},
        {ScalarValue::boolean(true), "Bool(Some(true))"},
        {ScalarValue::uint64(18446744073709551615ull), "UInt64(Some(18446744073709551615))"},
        {ScalarValue::int8(-5), "Int8(Some(-5))"},
        {ScalarValue::float64(1.0), "Float64(Some(1.0))"},
        {ScalarValue::float64(0.1), "Float64(Some(0.1))"},
        {ScalarValue::float32(0.1f), "Float32(Some(0.1))"},
        {ScalarValue::varchar("a\"b\n"), "VarChar(Some(\"a\\\"b\\n\"))"},
        {ScalarValue::blob(ScalarValue::Bytes{0, 255}), "Blob(Some([0, 255]))"},
        {ScalarValue::vector(ScalarValue::FloatList{1.5f, -2.0f}), "Vector(Some([1.5, -2.0]))"},
        {ScalarValue::vector(ScalarValue::FloatList{}), "Vector(Some([]))"},
        {ScalarValue::date(-1), "Date(Some(-1))"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(c.value.debug(), c.text);
    }
}

TEST(ScalarValue, EqualityComparesTypePresenceAndFloatBits) {
    EXPECT_EQ(ScalarValue::int32(1), ScalarValue::int32(1));
    EXPECT_NE(ScalarValue::int32(1), ScalarValue::int64(1));
    // A null must not pass for the zero that an empty payload might hold.
    EXPECT_NE(ScalarValue::int32(0), ScalarValue::int32(std::nullopt));
    const double nan = std::numeric_limits<double>::quiet_NaN();
    // Holds although NaN != NaN under IEEE rules, because the bits are the same; the next check is
    // the reverse, where 0.0 and -0.0 are equal numbers with different bits.
    EXPECT_EQ(ScalarValue::float64(nan), ScalarValue::float64(nan));
    EXPECT_NE(ScalarValue::float64(0.0), ScalarValue::float64(-0.0));
    EXPECT_NE(ScalarValue::vector(ScalarValue::FloatList{1}),
              ScalarValue::vector(ScalarValue::FloatList{1, 2}));
    EXPECT_EQ(ScalarValue::blob(ScalarValue::Bytes{1}), ScalarValue::blob(ScalarValue::Bytes{1}));
}

// One payload is live at a time: assignment across payload kinds swaps it, a moved-from value keeps its
// type with an empty payload, and a type reads the payloads it does not hold as zero or empty.
TEST(ScalarValue, AssignmentAcrossPayloadKindsKeepsTheValue) {
    // Long enough to need a heap buffer in common std::string implementations, so a buffer that is
    // shared, leaked or freed twice during the swaps can show up under a memory checker.
    const std::string long_text(100, 'x');
    const ScalarValue values[] = {
        ScalarValue::int64(-7),
        ScalarValue::float64(2.5),
        ScalarValue::varchar(long_text),
        ScalarValue::blob(ScalarValue::Bytes{1, 2, 3}),
        ScalarValue::vector(ScalarValue::FloatList{0.5f}),
        ScalarValue::null(DataType::VarChar),
        ScalarValue::boolean(true),
    };
    // Pairs each value with all seven, itself included, so assignment runs both within one payload
    // kind and across kinds: 49 combinations, each by copy and by move.
    for (const ScalarValue& from : values) {
        for (const ScalarValue& to : values) {
            SCOPED_TRACE(from.debug() + " over " + to.debug());
            ScalarValue copied = to;
            copied = from;
            EXPECT_EQ(copied, from);
            ScalarValue moved = to;
            ScalarValue source = from;
            moved = std::move(source);
            EXPECT_EQ(moved, from);
            // Reads the moved-from object on purpose: its type must outlive the move.
            EXPECT_EQ(source.data_type(), from.data_type());
        }
    }
    ScalarValue text = ScalarValue::varchar(long_text);
    const ScalarValue taken(std::move(text));
    EXPECT_EQ(taken.as_string(), long_text);
    // The move constructor has to leave the source empty, not merely unspecified as the standard
    // allows for a moved-from string.
    EXPECT_TRUE(text.as_string().empty());

    // A mismatched accessor gives zero or empty instead of reinterpreting storage; the bits of 2.5
    // read as an integer would not be 0. Callers therefore have to check the type first, since a
    // real 0 looks the same.
    EXPECT_EQ(ScalarValue::float64(2.5).as_i64(), 0);
    EXPECT_FALSE(ScalarValue::float64(1.0).as_bool());
    EXPECT_EQ(ScalarValue::int64(3).as_f64(), 0.0);
    EXPECT_TRUE(ScalarValue::int64(3).as_string().empty());
    EXPECT_TRUE(ScalarValue::varchar("a").as_bytes().empty());
    EXPECT_TRUE(ScalarValue::blob(ScalarValue::Bytes{1}).as_vector().empty());
    EXPECT_EQ(ScalarValue::uint8(255).as_u64(), 255u);
    // An upper bound, so platforms may differ below it. Storing another payload beside the
    // existing one, instead of in the same space, is likely to break it.
    EXPECT_LE(sizeof(ScalarValue), 40u);
}

}  // namespace
}  // namespace korvel::types
