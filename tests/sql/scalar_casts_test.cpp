/*
 * Checks the conversion of single values between SQL types and the scaling of floating-point
 * numbers to DECIMAL integers, with one table of cases for each. The two report failure
 * differently: a cast throws a Sql error whose message is compared word for word, while the float
 * scaling returns none.
 */
#include <cmath>
#include <limits>
#include <optional>

#include <gtest/gtest.h>

#include "function_test_util.h"
#include "parser_test_util.h"
#include "sql/functions/scalar_utils.h"

namespace korvel::sql::execution::helpers::scalar_utils {
namespace {

using functions::testing::i64;
using functions::testing::text;
using parser::testing::sql_error;
using types::DataType;
using types::ScalarValue;

TEST(ScalarCasts, CastScalarConvertsOrReports) {
    struct Case {
        const char* name;
        ScalarValue v;
        DataType to;
        std::optional<ScalarValue> want;  // none: `error` is thrown
        // Read only when `want` is none, so the rows that succeed leave it empty.
        const char* error = "";
    };
    // A value below the range is reported as negative even for a signed target: -200 to INT8,
    // whose minimum is -128, does not say overflow. A DECIMAL is cast by its stored integer, so
    // 150 becomes 150.0 with no scale applied. Some pairs come back unchanged, such as INT8 to
    // BOOL and text to DATE, so a caller cannot assume that the result has the target type.
    const Case cases[] = {
        {"null to bool", ScalarValue::null(DataType::Int64), DataType::Bool, ScalarValue::null(DataType::Bool)},
        {"null text to int8", ScalarValue::null(DataType::VarChar), DataType::Int8, ScalarValue::null(DataType::Int8)},
        {"300 to uint8", i64(300), DataType::UInt8, std::nullopt, "value '300' overflows UINT8"},
        {"-1 to uint64", i64(-1), DataType::UInt64, std::nullopt, "negative value '-1' for UINT64"},
        {"2^63 to int64", ScalarValue::uint64(1ull << 63), DataType::Int64, std::nullopt,
         "value '9223372036854775808' overflows INT64"},
        {"-200 to int8", i64(-200), DataType::Int8, std::nullopt, "negative value '-200' for INT8"},
        {"decimal to int16", ScalarValue::decimal(40000), DataType::Int16, std::nullopt,
         "value '40000' overflows INT16"},
        {"uint64 max to uint64 of int", ScalarValue::uint32(7), DataType::UInt64, ScalarValue::uint64(7)},
        {"1.5 to int32", ScalarValue::float64(1.5), DataType::Int32, std::nullopt,
         "cannot cast Float64(Some(1.5)) to INT32"},
        {"text to int32", text("5"), DataType::Int32, std::nullopt, "cannot cast VarChar(Some(\"5\")) to INT32"},
        {"TRUE to bool", text("TRUE"), DataType::Bool, ScalarValue::boolean(true)},
        {"No to bool", text("No"), DataType::Bool, ScalarValue::boolean(false)},
        {"blank true to bool", text(" true"), DataType::Bool, std::nullopt, "invalid bool ' true'"},
        {"int64 to bool", i64(-3), DataType::Bool, ScalarValue::boolean(true)},
        {"int8 to bool unchanged", ScalarValue::int8(1), DataType::Bool, ScalarValue::int8(1)},
        {"text to date unchanged", text("2020-01-01"), DataType::Date, text("2020-01-01")},
        {"decimal to float64", ScalarValue::decimal(150), DataType::Float64, ScalarValue::float64(150.0)},
        {"date to float64", ScalarValue::date(1), DataType::Float64, std::nullopt,
         "cannot cast Date(Some(1)) to FLOAT64"},
        {"bool to float32", ScalarValue::boolean(true), DataType::Float32, std::nullopt,
         "cannot cast Bool(Some(true)) to FLOAT32"},
        {"big float to float32", ScalarValue::float64(1e300), DataType::Float32,
         ScalarValue::float32(std::numeric_limits<float>::infinity())},
        {"float to varchar", ScalarValue::float64(1e20), DataType::VarChar, text("100000000000000000000")},
        {"same type copies", text("x"), DataType::VarChar, text("x")},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        if (c.want) {
            EXPECT_EQ(cast_scalar(c.v, c.to), *c.want);
        } else {
            EXPECT_EQ(sql_error([&] { cast_scalar(c.v, c.to); }), c.error);
        }
    }
}

TEST(ScalarCasts, DecimalScaling) {
    // 10^18 is the largest power of ten an int64 holds (its maximum is about 9.22 * 10^18), so
    // scale 19 has no factor.
    EXPECT_EQ(decimal_scale_factor(0), 1);
    EXPECT_EQ(decimal_scale_factor(18), 1000000000000000000);
    EXPECT_EQ(sql_error([] { decimal_scale_factor(19); }), "invalid decimal scale 19");
    struct Case {
        double x;
        std::int32_t scale;
        std::optional<std::int64_t> want;
    };
    // Halves round away from zero, judged on the decimal digits and not on the binary product:
    // 1.005 * 100 is 100.49999999999999 as a double, yet 101 is wanted. The int64 limit applies to
    // the result and not to the scale, so 0.5 at scale 19 fits as 5 * 10^18 while 9.2e18 at scale
    // 1 does not.
    const Case cases[] = {
        {1.005, 2, 101},       {0.125, 2, 13},         {-2.5, 0, -3},        {3, 4, 30000},
        {1e300, 2, std::nullopt}, {9.2e18, 1, std::nullopt}, {0.5, 19, 5000000000000000000},
        {1.0, -1, std::nullopt}, {std::nan(""), 2, std::nullopt}, {-0.0, 2, 0},
        {0.994, 2, 99},        {0.995, 2, 100},        {-1.005, 2, -101},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.x);
        EXPECT_EQ(float_to_scaled_decimal(c.x, c.scale), c.want);
    }
}

}  // namespace
}  // namespace korvel::sql::execution::helpers::scalar_utils
