/*
 * Checks how constant SQL expressions become values, in tables of cases that pair a SQL fragment
 * with a value or an exact error text. Each fragment goes through expr_of, and the resulting tree
 * goes to one of three evaluators. eval_constant_expr folds with no target type,
 * eval_constant_for_column also coerces to a column type and may answer NULL or leave text as
 * text, and eval_constant_into_column turns those lenient answers into cast errors. Failures are
 * read through sql_error, which runs a lambda and gives back the message.
 */
#include <cmath>
#include <limits>
#include <optional>

#include <gtest/gtest.h>

#include "function_test_util.h"
#include "parser_test_util.h"
#include "sql/execution/helpers/constant_expr.h"

namespace korvel::sql::execution::helpers::scalar_utils {
namespace {

using functions::testing::f64;
using functions::testing::i64;
using functions::testing::null_of;
using functions::testing::text;
using parser::Expr;
using parser::testing::expr_of;
using parser::testing::sql_error;
using types::DataType;
using types::ScalarValue;

// Wraps a ready value as a literal node, for operands whose exact type or content matters: the
// INT32 minimum, UINT64 values and NaN.
Expr literal(ScalarValue v) { return Expr::Literal{std::move(v)}; }

// Division and remainder differ here: 7 / 2 and even 6 / 2 give Float64, while % keeps the operand
// type and the sign of the dividend, so -7 % 3 is -1 and 7 % -3 is 1. A zero divisor makes % yield
// NULL, but makes / fail in the next test. An untyped NULL comes out as an Int64 NULL, also from a
// comparison.
TEST(ConstantFolding, FoldsArithmeticAndCalls) {
    struct Case {
        const char* sql;
        ScalarValue want;
    };
    // In the nested negation the inner sum touches the INT64 minimum and then steps back by one,
    // so negating it lands exactly on the maximum without overflow.
    const Case cases[] = {
        {"-7 % 3", i64(-1)},
        {"7 % -3", i64(1)},
        {"1 + NULL", null_of(DataType::Int64)},
        {"NULL = NULL", null_of(DataType::Int64)},
        {"5 % 0", null_of(DataType::Int64)},
        {"5.0 % 0", null_of(DataType::Float64)},
        {"7 / 2", f64(3.5)},
        {"6 / 2", f64(3.0)},
        {"2 * 3 - 10", i64(-4)},
        {"1.5 + 1", f64(2.5)},
        {"-(2.0)", f64(-2.0)},
        {"-0.0", f64(-0.0)},
        {"-NULL", null_of(DataType::Int64)},
        {"-(-9223372036854775807 - 1 + 1)", i64(std::numeric_limits<std::int64_t>::max())},
        {"abs(-2) + 1", f64(3.0)},
        {"upper('a')", text("A")},
        {"concat('a', 1 + 1)", text("a2")},
        {"CAST(5 AS INT)", ScalarValue::int32(5)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.sql);
        EXPECT_EQ(eval_constant_expr(expr_of(c.sql)), c.want);
    }
    // Negating -2147483648 needs 2147483648, one past the INT32 maximum. The fold must report this
    // instead of wrapping or widening to INT64.
    const Expr most_negative_int32 =
        Expr::UnaryMinus{parser::Box<Expr>(literal(ScalarValue::int32(std::numeric_limits<std::int32_t>::min())))};
    EXPECT_EQ(sql_error([&] { eval_constant_expr(most_negative_int32); }), "integer constant expression overflow");
    // Each operand is 2^64 - 1, so the product is close to 2^128. That exceeds even a signed
    // 128-bit intermediate, so widening alone does not make the multiplication checkable.
    const Expr uint_product = parser::make_binary(literal(ScalarValue::uint64(~0ull)), parser::BinaryOperator::Mul,
                                                  literal(ScalarValue::uint64(~0ull)));
    EXPECT_EQ(sql_error([&] { eval_constant_expr(uint_product); }), "integer constant expression overflow");
}

TEST(ConstantFolding, ReportsWhatIsNoConstant) {
    struct Case {
        const char* sql;
        const char* error;
    };
    // The second case differs from the accepted negation above by a missing + 1: the inner result
    // stays at -2^63, whose negation does not fit. An error inside a function argument surfaces
    // unchanged, as abs(1 / 0) shows.
    const Case cases[] = {
        {"9223372036854775807 + 1", "integer constant expression overflow"},
        {"-(-9223372036854775807 - 1)", "integer constant expression overflow"},
        {"5 / 0", "division by zero"},
        {"1 < 2", "unsupported operator in constant expression"},
        {"1 AND 2", "unsupported operator in constant expression"},
        {"'a' + 1", "constant arithmetic requires numeric operands"},
        {"-'abc'", "cannot negate non-numeric constant VarChar(Some(\"abc\"))"},
        {"-CAST(5 AS TINYINT)", "cannot negate non-numeric constant Int8(Some(5))"},
        {"nosuch(1)", "unknown function 'nosuch'"},
        {"x + 1", "INSERT values must be constant expressions"},
        {"?", "INSERT values must be constant expressions"},
        {"NOT 1", "INSERT values must be constant expressions"},
        {"vector_distance('1', '1', 'bogus')", "unknown distance metric 'bogus'"},
        {"abs(1 / 0)", "division by zero"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.sql);
        EXPECT_EQ(sql_error([&] { eval_constant_expr(expr_of(c.sql)); }), c.error);
    }
}

// Coercion is lenient for some mismatches: 'abc' becomes a NULL DATE and '7' stays VarChar for a
// DECIMAL column. Overflows and the other refused casts still fail, such as 6 / 2 into INT32,
// because the quotient is already Float64.
TEST(ConstantFolding, CoercesToTheColumn) {
    struct Case {
        const char* sql;
        DataType to;
        // Number of decimal digits kept in the stored integer: 7 at scale 2 is 700. Rounding
        // follows the printed digits, so 1.005 gives 101, although the nearest double lies just
        // below 1.005 and would round to 100. At scale 19 the integer 5 is refused, yet 0.5 fits
        // as 5 * 10^18.
        std::uint32_t scale;
        // Hours subtracted from a written date and time: 10:00 with offset 2 is stored as 08:00,
        // and 01:00 falls on the previous day. Text holding an epoch number, such as '-5', is not
        // shifted.
        std::int32_t hour_offset;
        // Empty means that an error is expected. An expected SQL NULL is a present value made by
        // null_of, so the two must not be confused.
        std::optional<ScalarValue> want;
        const char* error = "";
    };
    // Days from 1970-01-01 to 2024-01-05.
    const std::int64_t jan5 = 19727;
    // Times before the epoch round down to their day: noon on 1969-12-31 is half a day before zero
    // and must give -1, where truncation would give 0.
    const Case cases[] = {
        {"'2024-01-05'", DataType::Date, 0, 0, ScalarValue::date(jan5)},
        {"'1969-12-31 12:00:00'", DataType::Date, 0, 0, ScalarValue::date(-1)},
        {"'2024-01-05 01:00:00'", DataType::Date, 0, 2, ScalarValue::date(jan5 - 1)},
        {"'abc'", DataType::Date, 0, 0, null_of(DataType::Date)},
        {"4294967296", DataType::Date, 0, 0, std::nullopt, "value '4294967296' overflows DATE"},
        {"19727", DataType::Date, 0, 0, ScalarValue::date(jan5)},
        // An integer is an epoch number: seconds up to ten digits, then milliseconds, then microseconds.
        {"10000000000", DataType::Timestamp, 0, 0, ScalarValue::timestamp(10000000000000)},
        {"9999999999", DataType::Timestamp, 0, 0, ScalarValue::timestamp(9999999999000000)},
        {"1700000000 + 0", DataType::Timestamp, 0, 0, ScalarValue::timestamp(1700000000000000)},
        {"10000000000000", DataType::Timestamp, 0, 0, ScalarValue::timestamp(10000000000000)},
        {"-5", DataType::Timestamp, 0, 0, ScalarValue::timestamp(-5000000)},
        {"'9999999999'", DataType::Timestamp, 0, 0, ScalarValue::timestamp(9999999999000000)},
        {"'2024-01-05 10:00:00'", DataType::Timestamp, 0, 2, ScalarValue::timestamp(1704441600000000)},
        {"'-5'", DataType::Timestamp, 0, 2, ScalarValue::timestamp(-5000000)},
        {"1000000000000000000", DataType::Decimal, 2, 0, std::nullopt,
         "decimal value '1000000000000000000' overflows scale 2"},
        {"5", DataType::Decimal, 19, 0, std::nullopt, "invalid decimal scale 19"},
        {"0.5", DataType::Decimal, 19, 0, ScalarValue::decimal(5000000000000000000)},
        {"1.005", DataType::Decimal, 2, 0, ScalarValue::decimal(101)},
        // Beyond 2^53 the positional digits are the float's exact integer.
        {"1000000000000000000000000000000.0", DataType::Decimal, 2, 0, std::nullopt,
         "decimal value '1000000000000000000000000000000' overflows scale 2"},
        {"CAST(7 AS INT)", DataType::Decimal, 2, 0, ScalarValue::decimal(700)},
        {"CAST(1.25 AS FLOAT)", DataType::Decimal, 1, 0, ScalarValue::decimal(13)},
        {"'7'", DataType::Decimal, 2, 0, text("7")},
        {"7", DataType::VarChar, 0, 0, text("7")},
        {"6 / 2", DataType::Int32, 0, 0, std::nullopt, "cannot cast Float64(Some(3.0)) to INT32"},
        {"300", DataType::UInt8, 0, 0, std::nullopt, "value '300' overflows UINT8"},
        {"NULL", DataType::Blob, 0, 0, null_of(DataType::Blob)},
        {"x", DataType::Int64, 0, 0, std::nullopt,
         "column reference 'x' is not allowed here; only constant expressions are supported"},
        {"x IS NULL", DataType::Int64, 0, 0, std::nullopt,
         "unsupported expression: only constant expressions are allowed in this context"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.sql);
        // Parsed outside the lambda below, so only an error from the coercion itself can match the
        // expected text.
        const Expr e = expr_of(c.sql);
        if (c.want) {
            EXPECT_EQ(eval_constant_for_column(e, c.to, c.scale, c.hour_offset), *c.want);
        } else {
            EXPECT_EQ(sql_error([&] { eval_constant_for_column(e, c.to, c.scale, c.hour_offset); }), c.error);
        }
    }
    // A NaN cannot be stored as a DECIMAL.
    const Expr nan = literal(f64(std::nan("")));
    // NaN shares the message used for values too large for the scale, with NaN printed in place of
    // the digits.
    EXPECT_EQ(sql_error([&] { eval_constant_for_column(nan, DataType::Decimal, 2, 0); }),
              "decimal value 'NaN' overflows scale 2");
}

// What is stored never becomes NULL or keeps another type silently: the lenient answers above turn into
// the cast error.
TEST(ConstantFolding, AStoredValueTheColumnCannotHoldIsRefused) {
    struct Case {
        const char* sql;
        DataType to;
        std::optional<ScalarValue> want;
        const char* error = "";
    };
    // A NULL the expression itself yields is still stored, retyped to the column: 5 % 0 folds to
    // an Int64 NULL and becomes a TIMESTAMP NULL. Only a NULL that would come from a failed
    // conversion, as with 'abc', is refused.
    const Case cases[] = {
        {"'2024-01-05'", DataType::Date, ScalarValue::date(19727)},
        {"NULL", DataType::Date, null_of(DataType::Date)},
        {"5 % 0", DataType::Timestamp, null_of(DataType::Timestamp)},
        {"'abc'", DataType::Date, std::nullopt, "cannot cast VarChar(Some(\"abc\")) to DATE"},
        {"'2024-13-01'", DataType::Timestamp, std::nullopt, "cannot cast VarChar(Some(\"2024-13-01\")) to TIMESTAMP"},
        {"'7'", DataType::Decimal, std::nullopt, "cannot cast VarChar(Some(\"7\")) to DECIMAL"},
        {"true", DataType::Date, std::nullopt, "cannot cast Bool(Some(true)) to DATE"},
        {"5", DataType::Time, ScalarValue::time(5)},
        {"'x'", DataType::Interval, std::nullopt, "cannot cast VarChar(Some(\"x\")) to INTERVAL"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.sql);
        const Expr e = expr_of(c.sql);
        if (c.want) {
            // Scale 2 and offset 0 are fixed for all cases, since this table varies only the value
            // and the target type.
            EXPECT_EQ(eval_constant_into_column(e, c.to, 2, 0), *c.want);
        } else {
            EXPECT_EQ(sql_error([&] { eval_constant_into_column(e, c.to, 2, 0); }), c.error);
        }
    }
}

}  // namespace
}  // namespace korvel::sql::execution::helpers::scalar_utils
