/*
 * Checks the ordering of two scalars that may differ in type, with the caller choosing the side on
 * which NULL sorts. Numbers compare by exact value whatever their types, and values without a
 * common numeric or same-type order fall back to their text. Single pairs are tried in both
 * directions and under both NULL placements, then whole lists are sorted, because a rule that
 * holds for pairs can still fail as a sort order. Pairs of one type must also agree with
 * value_order::total_order.
 */
#include "types/compare_scalars.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "types/value_order.h"

namespace korvel::types {
namespace {

using types::DataType;
using types::ScalarValue;
using O = std::weak_ordering;

const double kSortNaN = std::numeric_limits<double>::quiet_NaN();

TEST(SortCompareScalars, OrdersPairsByNumberTypeOrText) {
    const double inf = std::numeric_limits<double>::infinity();
    struct Case {
        const char* name;
        ScalarValue a, b;
        O want;
    };
    // Several pairs are picked so that a simpler rule gives the wrong answer. As text "10" sorts
    // before "9" because '1' is below '9'. Going through binary64 would round 2^53 + 1 to 2^53 and
    // report equality. The byte 0xC3 is 195 and sorts after 'z', which is 122, while as a signed
    // char it would be negative and sort first.
    const Case cases[] = {
        {"text 10 before 9 by text", ScalarValue::varchar("10"), ScalarValue::int64(9), O::less},
        {"5 before true by text", ScalarValue::int64(5), ScalarValue::boolean(true), O::less},
        {"int against float by value", ScalarValue::int32(2), ScalarValue::float64(2.5), O::less},
        {"uint64 above int64 max", ScalarValue::uint64(1ull << 63), ScalarValue::int64(INT64_MAX),
         O::greater},
        {"2^53 + 1 exact", ScalarValue::int64((1ll << 53) + 1), ScalarValue::uint64(1ull << 53), O::greater},
        {"-0.0 equals 0.0", ScalarValue::float64(-0.0), ScalarValue::float64(0.0), O::equivalent},
        {"NaN after inf", ScalarValue::float64(kSortNaN), ScalarValue::float64(inf), O::greater},
        {"negative NaN after 1", ScalarValue::float64(-kSortNaN), ScalarValue::float64(1.0), O::greater},
        {"NaN after an integer", ScalarValue::float32(NAN), ScalarValue::int64(INT64_MAX), O::greater},
        {"integer before NaN", ScalarValue::int8(1), ScalarValue::float64(kSortNaN), O::less},
        {"NaNs equal", ScalarValue::float64(-kSortNaN), ScalarValue::float32(NAN), O::equivalent},
        {"NaN against text by text", ScalarValue::float64(kSortNaN), ScalarValue::varchar("M"), O::greater},
        {"vector NaN after inf", ScalarValue::vector(ScalarValue::FloatList{NAN}),
         ScalarValue::vector(ScalarValue::FloatList{static_cast<float>(inf)}), O::greater},
        {"shorter vector first", ScalarValue::vector(ScalarValue::FloatList{1.0f}),
         ScalarValue::vector(ScalarValue::FloatList{1.0f, 0.0f}), O::less},
        {"bools", ScalarValue::boolean(false), ScalarValue::boolean(true), O::less},
        {"dates by day", ScalarValue::date(3), ScalarValue::date(4), O::less},
        {"times", ScalarValue::time(9), ScalarValue::time(-1), O::greater},
        {"decimal by stored integer", ScalarValue::decimal(150), ScalarValue::int8(100), O::greater},
        {"date against an integer by text", ScalarValue::date(3), ScalarValue::int64(4), O::less},
        {"date against timestamp by text", ScalarValue::date(30), ScalarValue::timestamp(4), O::less},
        {"texts by unsigned bytes", ScalarValue::varchar("\xC3"), ScalarValue::varchar("z"), O::greater},
        {"shorter text first", ScalarValue::varchar("ab"), ScalarValue::varchar("abc"), O::less},
        {"blobs", ScalarValue::blob(ScalarValue::Bytes{2}), ScalarValue::blob(ScalarValue::Bytes{1, 9}),
         O::greater},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(compare_scalars(c.a, c.b, nulls_last), c.want);
        // Swapping the operands must mirror the result: 0 <=> less is greater, and equivalent
        // stays equivalent. A comparator without this symmetry could not be handed to a sort.
        EXPECT_EQ(compare_scalars(c.b, c.a, nulls_last), 0 <=> c.want);
        // Neither value is NULL, so the NULL placement must have no effect.
        EXPECT_EQ(compare_scalars(c.a, c.b, nulls_first), c.want);
        // Within one type it is the total order of the value-semantics module.
        if (c.a.data_type() == c.b.data_type()) {
            EXPECT_EQ(types::value_order::total_order(c.a, c.b), c.want);
        }
    }
}

// NaN is the value to test against because it is the highest number: under nulls_last NULL has to
// pass even NaN, and under nulls_first it goes below. Two NULLs are equal even when their types
// differ, here INT64 and VARCHAR.
TEST(SortCompareScalars, PlacesNullWhereTheCallerAsks) {
    const ScalarValue null_int = ScalarValue::null(DataType::Int64);
    const ScalarValue null_text = ScalarValue::null(DataType::VarChar);
    const ScalarValue nan = ScalarValue::float64(kSortNaN);
    EXPECT_EQ(compare_scalars(null_int, nan, nulls_last), O::greater);
    EXPECT_EQ(compare_scalars(nan, null_int, nulls_last), O::less);
    EXPECT_EQ(compare_scalars(null_int, nan, nulls_first), O::less);
    EXPECT_EQ(compare_scalars(nan, null_int, nulls_first), O::greater);
    EXPECT_EQ(compare_scalars(null_int, null_text, nulls_last), O::equivalent);
    EXPECT_EQ(compare_scalars(null_int, null_text, nulls_first), O::equivalent);
}

// A NaN that compared by its text would sit below inf yet above every finite number.
TEST(SortCompareScalars, SortsNaNAfterEveryNumberAndBeforeNull) {
    const double inf = std::numeric_limits<double>::infinity();
    // The list starts unsorted, with both special values ahead of smaller numbers, so leaving them
    // in place would fail.
    std::vector<ScalarValue> values = {ScalarValue::float64(kSortNaN), ScalarValue::float64(1e308),
                                       ScalarValue::null(DataType::Float64), ScalarValue::float64(-1.0),
                                       ScalarValue::float64(inf)};
    std::stable_sort(values.begin(), values.end(), [](const ScalarValue& a, const ScalarValue& b) {
        // std::stable_sort requires a strict weak ordering. Testing the result against 0 meets
        // that only if NaN and NULL have fixed places among the other values.
        return compare_scalars(a, b, nulls_last) < 0;
    });
    std::vector<std::string> texts;
    // The order is compared as text, since a float NaN is not equal to itself.
    for (const ScalarValue& v : values) texts.push_back(types::value_order::display_text(v));
    EXPECT_EQ(texts, (std::vector<std::string>{"-1", "1e+308", "inf", "nan", "NULL"}));

    // This sorts the list left by the first sort. Only NULL moves to the front; NaN stays behind
    // inf.
    std::stable_sort(values.begin(), values.end(), [](const ScalarValue& a, const ScalarValue& b) {
        return compare_scalars(a, b, nulls_first) < 0;
    });
    texts.clear();
    for (const ScalarValue& v : values) texts.push_back(types::value_order::display_text(v));
    EXPECT_EQ(texts, (std::vector<std::string>{"NULL", "-1", "1e+308", "inf", "nan"}));
}

}  // namespace
}  // namespace korvel::types
