/*
 * Pins how two scalars combine under a binary operator. One table feeds the same operands to
 * compare_scalars, which can only say whether a comparison holds, and to arith_scalars, which
 * returns a ScalarValue and so can also say NULL. Another gives arith_scalars sums, remainders and
 * logic at the edges of their ranges. The cases share no state, so rows can be added in any order.
 */
#include <gtest/gtest.h>

#include <limits>
#include <optional>
#include <string>

#include "sql/execution/filter/arith_scalars.h"
#include "sql/execution/filter/compare_scalars.h"
#include "sql/functions/date.h"

namespace korvel::sql::execution::filter {
namespace {

using parser::BinaryOperator;
using types::DataType;
using types::ScalarValue;
using Op = BinaryOperator;

// The same comparison in both forms: `compare_scalars` as a yes or no, `arith_scalars` as a BOOL whose
// NULL is none.
TEST(CompareScalars, SameTypePairsCompareByValueInBothForms) {
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const auto day = static_cast<std::int32_t>(functions::date::days_from_civil(2024, 1, 2));
    // The two expected results are separate because a plain false hides two outcomes: FALSE >=
    // TRUE is a known false, while INT64 1 = TRUE has no answer and its value is nullopt. NaN <>
    // NaN even splits the two forms, true against NULL.
    struct Case {
        const char* what;
        ScalarValue a;
        Op op;
        ScalarValue b;
        bool compared;
        std::optional<bool> value;
    };
    const Case cases[] = {
        {"TRUE > FALSE", ScalarValue::boolean(true), Op::Gt, ScalarValue::boolean(false), true, true},
        {"FALSE >= TRUE", ScalarValue::boolean(false), Op::Gte, ScalarValue::boolean(true), false, false},
        {"two INTERVALs", ScalarValue::interval(5), Op::Lt, ScalarValue::interval(7), true, true},
        {"equal INTERVALs", ScalarValue::interval(5), Op::Eq, ScalarValue::interval(5), true, true},
        {"two BLOBs bytewise", ScalarValue::blob(ScalarValue::Bytes{1, 2}), Op::Lt,
         ScalarValue::blob(ScalarValue::Bytes{1, 3}), true, true},
        {"a BLOB prefix first", ScalarValue::blob(ScalarValue::Bytes{1}), Op::Lt,
         ScalarValue::blob(ScalarValue::Bytes{1, 0}), true, true},
        {"two TIMEs", ScalarValue::time(10), Op::Gt, ScalarValue::time(3), true, true},
        {"texts", ScalarValue::varchar("ab"), Op::Lt, ScalarValue::varchar("abc"), true, true},
        {"DATE against a text with a time of day", ScalarValue::date(day), Op::Eq,
         ScalarValue::varchar("2024-01-02 13:00:00"), true, true},
        {"DATE against a text that is no date", ScalarValue::date(day), Op::Eq,
         ScalarValue::varchar("not a date"), false, std::nullopt},
        {"INT32 5 = FLOAT64 5.0", ScalarValue::int32(5), Op::Eq, ScalarValue::float64(5.0), true, true},
        {"INT64 1 = TRUE", ScalarValue::int64(1), Op::Eq, ScalarValue::boolean(true), false, std::nullopt},
        {"NaN <> NaN", ScalarValue::float64(nan), Op::Neq, ScalarValue::float64(nan), true, std::nullopt},
        {"NaN = NaN", ScalarValue::float64(nan), Op::Eq, ScalarValue::float64(nan), false, std::nullopt},
        {"NaN <> 1", ScalarValue::float64(nan), Op::Neq, ScalarValue::int32(1), false, std::nullopt},
        {"a NULL side", ScalarValue::null(DataType::Int64), Op::Eq, ScalarValue::null(DataType::Int64), false,
         std::nullopt},
        {"not a comparison", ScalarValue::int64(1), Op::Add, ScalarValue::int64(1), false, std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(compare_scalars(c.a, c.op, c.b), c.compared);
        // Add sends arith_scalars down its arithmetic path, where 1 + 1 gives a number, so there
        // is no BOOL to hold against value.
        if (c.op == Op::Add) continue;
        EXPECT_EQ(arith_scalars(c.a, c.op, c.b), ScalarValue::boolean(c.value));
    }
}

TEST(CompareScalars, TextMeetsATimestampAsAnEpochNumber) {
    // Ten digits are seconds.
    EXPECT_TRUE(compare_scalars(ScalarValue::timestamp(1'700'000'000'000'000), Op::Eq,
                                ScalarValue::varchar("1700000000")));
    // Thirteen digits are milliseconds: 1700000000000 times 1000 is the same microsecond count.
    // The text stands on the left here, so the conversion has to work from either side.
    EXPECT_TRUE(compare_scalars(ScalarValue::varchar("1700000000000"), Op::Eq,
                                ScalarValue::timestamp(1'700'000'000'000'000)));
}

TEST(ArithScalars, ExactIntegersAndKleeneLogic) {
    // An integer step without a result is expected as an INT64 NULL, an undecided AND or OR as a
    // BOOL NULL.
    const ScalarValue int_null = ScalarValue::null(DataType::Int64);
    const ScalarValue bool_null = ScalarValue::null(DataType::Bool);
    struct Case {
        const char* what;
        ScalarValue a;
        Op op;
        ScalarValue b;
        ScalarValue want;
    };
    // UINT64 max less 1 is 18446744073709551614, above the INT64 maximum of 9223372036854775807,
    // so the result is NULL rather than a wrapped number. The smallest INT64 % -1 needs care
    // because C++ leaves that expression undefined. A DECIMAL scalar carries no scale, so 150 +
    // 125 is a bare 275. FALSE AND NULL is FALSE because neither truth value on the unknown side
    // could change it.
    const Case cases[] = {
        {"UINT64 max - 1 leaves the signed range",
         ScalarValue::uint64(std::numeric_limits<std::uint64_t>::max()), Op::Sub, ScalarValue::int64(1),
         int_null},
        {"smallest % -1", ScalarValue::int64(std::numeric_limits<std::int64_t>::min()), Op::Mod,
         ScalarValue::int64(-1), ScalarValue::int64(0)},
        {"DECIMAL by its stored integers", ScalarValue::decimal(150), Op::Add, ScalarValue::decimal(125),
         ScalarValue::int64(275)},
        {"7.5 % 0.0", ScalarValue::float64(7.5), Op::Mod, ScalarValue::float64(0.0),
         ScalarValue::null(DataType::Float64)},
        {"1 + '2'", ScalarValue::int64(1), Op::Add, ScalarValue::varchar("2"), int_null},
        {"FALSE AND NULL", ScalarValue::boolean(false), Op::And, bool_null, ScalarValue::boolean(false)},
        {"TRUE OR NULL", ScalarValue::boolean(true), Op::Or, bool_null, ScalarValue::boolean(true)},
        {"NULL AND TRUE", bool_null, Op::And, ScalarValue::boolean(true), bool_null},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(arith_scalars(c.a, c.op, c.b), c.want);
    }
}

}  // namespace
}  // namespace korvel::sql::execution::filter
