/*
 * Checks the numeric SQL functions through one table of calls, each with its arguments and the
 * double it must give. The test calls the function by name and hands the result to expect_float,
 * which checks the type, then NULL, then NaN, and last the value and its sign. An empty optional
 * in the table stands for a NULL result.
 */
#include <cmath>
#include <limits>
#include <optional>

#include <gtest/gtest.h>

#include "function_test_util.h"

namespace korvel::sql::execution::functions {
namespace {

using namespace testing;

const double kInf = std::numeric_limits<double>::infinity();

// none = FLOAT64 NULL; NaN compares as NaN.
void expect_float(const ScalarValue& got, std::optional<double> want) {
    // The type is asserted even for NULL, so an untyped NULL fails here.
    ASSERT_EQ(got.data_type(), DataType::Float64) << got.debug();
    if (!want) {
        EXPECT_TRUE(got.is_null()) << got.debug();
        return;
    }
    ASSERT_FALSE(got.is_null());
    // NaN is unequal even to itself, so it has to be told apart before the equality check.
    if (std::isnan(*want)) {
        EXPECT_TRUE(std::isnan(got.as_f64())) << got.debug();
    } else {
        EXPECT_DOUBLE_EQ(got.as_f64(), *want);
        // -0.0 equals 0.0, so only the sign bit shows that sqrt(-0.0) kept its sign.
        EXPECT_EQ(std::signbit(got.as_f64()), std::signbit(*want)) << got.debug();
    }
}

TEST(NumericFunctions, DomainsAndResults) {
    struct Case {
        const char* name;
        std::vector<ScalarValue> args;
        std::optional<double> want;
    };
    const double nan = std::nan("");
    // The base comes first in log: log(2, 8) is 3, while base 1 divides by ln 1 = 0, giving
    // infinity for 5 and NaN for 1. A fractional digit count is cut, not rounded: round(1.25, 1.9)
    // works at one digit and gives 1.3.
    const Case cases[] = {
        {"abs", {i64(-5)}, 5.0},
        {"mod", {i64(7), i64(3)}, 1.0},
        {"mod", {i64(-7), i64(3)}, -1.0},
        {"mod", {i64(7), i64(0)}, std::nullopt},
        {"mod", {i64(7), f64(nan)}, nan},
        {"sqrt", {i64(-1)}, std::nullopt},
        {"sqrt", {f64(-0.0)}, -0.0},
        {"ln", {i64(0)}, std::nullopt},
        {"ln", {f64(kInf)}, kInf},
        {"ln", {f64(nan)}, std::nullopt},
        {"log", {i64(2), i64(8)}, 3.0},
        {"log", {i64(-2), i64(8)}, std::nullopt},
        {"log", {i64(1), i64(5)}, kInf},
        {"log", {i64(1), i64(1)}, nan},
        {"log", {f64(std::exp(1.0))}, 1.0},
        {"log10", {i64(1000)}, 3.0},
        {"log2", {i64(8)}, 3.0},
        {"exp", {f64(-kInf)}, 0.0},
        {"asin", {f64(1.0000001)}, std::nullopt},
        {"acos", {i64(-1)}, 3.141592653589793},
        {"atan2", {i64(1)}, std::nullopt},
        {"atan2", {i64(1), i64(1)}, std::atan2(1.0, 1.0)},
        {"sign", {i64(0)}, 1.0},
        {"sign", {f64(-0.0)}, -1.0},
        {"sign", {i64(-3)}, -1.0},
        {"sign", {f64(nan)}, nan},
        {"round", {f64(2.5)}, 3.0},
        {"round", {f64(-2.5)}, -3.0},
        {"round", {f64(1.2345), i64(2)}, 1.23},
        {"round", {f64(1234.5), i64(-2)}, 1200.0},
        {"round", {f64(1.25), f64(1.9)}, 1.3},
        {"round", {f64(1.5), null_of(DataType::Int64)}, 2.0},
        {"round", {f64(1.5), i64(400)}, nan},
        {"round", {}, std::nullopt},
        {"truncate", {f64(-1.99)}, -1.0},
        {"truncate", {f64(1.999), i64(2)}, 1.99},
        {"pow", {i64(2)}, std::nullopt},
        {"pow", {i64(2), i64(10)}, 1024.0},
        {"pow", {i64(0), i64(-1)}, kInf},
        {"ceiling", {f64(1.2)}, 2.0},
        {"floor", {f64(-1.2)}, -2.0},
        {"pi", {i64(1), i64(2)}, 3.141592653589793},
        {"abs", {ScalarValue::uint16(4)}, std::nullopt},
        {"abs", {ScalarValue::uint8(4)}, std::nullopt},
        {"abs", {ScalarValue::decimal(4)}, std::nullopt},
        {"abs", {text("4")}, std::nullopt},
        {"abs", {ScalarValue::uint32(4294967295u)}, 4294967295.0},
        {"abs", {ScalarValue::float32(-0.5f)}, 0.5},
    };
    for (const Case& c : cases) {
        // args[0] must not be read when the list is empty, as in the round case without arguments.
        SCOPED_TRACE(c.name + (c.args.empty() ? std::string() : " " + c.args[0].debug()));
        expect_float(call(c.name, c.args), c.want);
    }
}

}  // namespace
}  // namespace korvel::sql::execution::functions
