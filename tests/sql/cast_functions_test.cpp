/*
 * Pins down how values change type, over two routes. CAST expressions are written as SQL, parsed
 * and folded to a constant, while the to_* functions, and a few argument lists for cast itself,
 * are called directly by name with ready-made values. The two families treat bad input
 * differently: CAST gives NULL for some unreadable text but reports overflow and unsupported type
 * pairs, whereas the to_* functions answer such input with NULL or a clamped value. Error texts
 * are compared literally, so they are part of the contract.
 */
#include <cmath>
#include <limits>
#include <optional>

#include <gtest/gtest.h>

#include "function_test_util.h"
#include "parser_test_util.h"
#include "sql/execution/helpers/constant_expr.h"
#include "sql/functions/date.h"

namespace korvel::sql::execution::functions {
namespace {

using namespace testing;

// CAST as the parser writes it, folded.
ScalarValue cast_sql(const std::string& sql) {
    // Folding evaluates the expression with no table or row behind it, so the tested SQL may hold
    // constants and calls such as now() but no columns.
    return helpers::scalar_utils::eval_constant_expr(parser::testing::expr_of(sql));
}
std::string cast_sql_error(const std::string& sql) {
    // The lambda covers parsing as well as folding, so an error from either step ends up in the
    // returned text.
    return parser::testing::sql_error([&] { cast_sql(sql); });
}

// Text bound for an integer type is trimmed, including Unicode blanks such as U+00A0 and U+3000,
// and its fraction is cut toward zero: '-4.9' gives -4. Text bound for DOUBLE is not trimmed, so '
// 1.5' gives NULL. The 64-bit limits must come out exactly, which a detour through a double would
// spoil, since it cannot hold 9223372036854775807.
TEST(CastFunctions, CastConverts) {
    struct Case {
        const char* sql;
        ScalarValue want;
    };
    // Dates are day counts from 1970-01-01, which is why noon on 1969-12-31 is expected as -1: the
    // time of day is dropped.
    const std::int64_t jan5 = date::days_from_civil(2024, 1, 5);
    // A DECIMAL is stored as an integer scaled by a power of ten, so 12 at scale 2 is 1200. Halves
    // round away from zero: -2.5 at scale 0 gives -3. '1.005' still ends at 100, because the
    // nearest double lies just below it. For TIMESTAMP, stored in microseconds, 9999999999 is read
    // as seconds and multiplied by 1000000, while 10000000000 is read as milliseconds and
    // multiplied by 1000.
    const Case cases[] = {
        {"CAST(NULL AS INT)", null_of(DataType::Int32)},
        {"CAST(' 42 ' AS INT)", ScalarValue::int32(42)},
        {"CAST('4.9' AS INT)", ScalarValue::int32(4)},
        {"CAST('-4.9' AS INT)", ScalarValue::int32(-4)},
        {"CAST('abc' AS INT)", null_of(DataType::Int32)},
        {"CAST('inf' AS BIGINT)", null_of(DataType::Int64)},
        {"CAST('\u00a07\u3000' AS SMALLINT)", ScalarValue::int16(7)},
        {"CAST('9223372036854775807' AS BIGINT)", i64(std::numeric_limits<std::int64_t>::max())},
        {"CAST('-9223372036854775808' AS BIGINT)", i64(std::numeric_limits<std::int64_t>::min())},
        {"CAST('18446744073709551615' AS UINT64)", ScalarValue::uint64(std::numeric_limits<std::uint64_t>::max())},
        {"CAST(' 1.5e19 ' AS UINT64)", ScalarValue::uint64(15000000000000000000ull)},
        {"CAST(5 AS DOUBLE)", f64(5.0)},
        {"CAST(' 1.5' AS DOUBLE)", null_of(DataType::Float64)},
        {"CAST('1.5' AS FLOAT)", ScalarValue::float32(1.5f)},
        {"CAST(12 AS DECIMAL(10, 2))", ScalarValue::decimal(1200)},
        {"CAST('1.005' AS DECIMAL(10, 2))", ScalarValue::decimal(100)},
        {"CAST(12.345 AS DECIMAL(10, 2))", ScalarValue::decimal(1235)},
        {"CAST(' -2.5 ' AS DECIMAL)", ScalarValue::decimal(-3)},
        {"CAST('2024-01-05' AS DATE)", ScalarValue::date(static_cast<std::int32_t>(jan5))},
        {"CAST('1969-12-31 12:00:00' AS DATE)", ScalarValue::date(-1)},
        {"CAST('2024-13-01' AS DATE)", null_of(DataType::Date)},
        {"CAST(19000 AS DATE)", ScalarValue::date(19000)},
        {"CAST(-2147483648 AS DATE)", ScalarValue::date(std::numeric_limits<std::int32_t>::min())},
        {"CAST(9999999999 AS TIMESTAMP)", ScalarValue::timestamp(9999999999 * 1000000)},
        {"CAST(10000000000 AS TIMESTAMP)", ScalarValue::timestamp(10000000000 * 1000)},
        {"CAST('10000000000' AS TIMESTAMP)", ScalarValue::timestamp(10000000000 * 1000)},
        {"CAST('nope' AS TIMESTAMP)", null_of(DataType::Timestamp)},
        {"CAST(5 AS VARCHAR)", text("5")},
        {"CAST('x' AS BLOB)", ScalarValue::blob(ScalarValue::Bytes{'x'})},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.sql);
        EXPECT_EQ(cast_sql(c.sql), c.want);
    }
    // A NULL of any type casts without a type check.
    EXPECT_EQ(call("cast", {null_of(DataType::Bool), null_of(DataType::Date)}), null_of(DataType::Date));
    // A DECIMAL's stored integer is scaled like any integer.
    EXPECT_EQ(call("cast", {ScalarValue::decimal(150), null_of(DataType::Decimal), i64(2)}), ScalarValue::decimal(15000));
}

// Text that is a number but does not fit the target is an error, not NULL. DECIMAL is stricter
// than the integer types: 'x' is reported there, while 'abc' to INT gives NULL.
TEST(CastFunctions, CastReports) {
    struct Case {
        const char* sql;
        const char* error;
    };
    // The quoted value shows how far a conversion came: '4e9' fits 64 bits and is reported as
    // 4000000000, while '1e30' does not and keeps its source text. A FLOAT64 value is refused for
    // INT, although the text '4.9' is accepted and cut. Scaling is checked too:
    // 9223372036854775807 at scale 1 would need a multiplication by 10 that no INT64 can hold.
    const Case cases[] = {
        {"CAST('1e30' AS BIGINT)", "value '1e30' overflows INT64"},
        {"CAST(' -1e30 ' AS INT)", "negative value '-1e30' for INT32"},
        {"CAST('1e30' AS INT)", "value '1e30' overflows INT32"},
        {"CAST('4e9' AS INT)", "value '4000000000' overflows INT32"},
        {"CAST('300' AS TINYINT)", "value '300' overflows INT8"},
        {"CAST('-1' AS UINT64)", "negative value '-1' for UINT64"},
        {"CAST('18446744073709551616' AS UINT64)", "value '18446744073709551616' overflows UINT64"},
        {"CAST(1.5 AS INT)", "cannot cast Float64(Some(1.5)) to INT32"},
        {"CAST('x' AS DECIMAL)", "cannot CAST VARCHAR to DECIMAL"},
        {"CAST(TRUE AS DECIMAL)", "cannot CAST BOOL to DECIMAL"},
        {"CAST(1 AS DECIMAL(20, 19))", "invalid decimal scale 19 in CAST"},
        {"CAST(9223372036854775807 AS DECIMAL(20, 1))", "decimal value '9223372036854775807' overflows scale 1"},
        {"CAST('1e30' AS DECIMAL(10, 2))", "decimal value '1e30' overflows scale 2"},
        {"CAST('nan' AS DECIMAL(10, 2))", "decimal value 'nan' overflows scale 2"},
        {"CAST(now() AS DATE)", "cannot CAST TIMESTAMP to DATE"},
        {"CAST(4294967296 AS DATE)", "value '4294967296' overflows DATE"},
        {"CAST(CAST('2024-01-05' AS DATE) AS TIMESTAMP)", "cannot CAST DATE to TIMESTAMP"},
        {"CAST(CAST(5 AS INT) AS DATE)", "cannot CAST INT32 to DATE"},
        // A value of another type than the target is never the answer.
        {"CAST(5 AS TIME)", "cannot CAST INT64 to TIME"},
        {"CAST(5 AS INTERVAL)", "cannot CAST INT64 to INTERVAL"},
        {"CAST(5 AS BLOB)", "cannot CAST INT64 to BLOB"},
        {"CAST(CAST('2024-01-05' AS DATE) AS BOOL)", "cannot CAST DATE to BOOL"},
        {"CAST(1.5 AS BOOL)", "cannot CAST FLOAT64 to BOOL"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.sql);
        EXPECT_EQ(cast_sql_error(c.sql), c.error);
    }
    // In a direct call the second argument is a NULL whose type names the target, and the third,
    // where given, is the decimal scale.
    EXPECT_EQ(call_error("cast", {i64(1)}), "cast() requires a target type argument");
    // The message spells 1e300 out in plain digits instead of an exponent, so only its first 30
    // and last 19 characters are compared.
    const std::string huge = call_error("cast", {f64(1e300), null_of(DataType::Decimal), i64(2)});
    EXPECT_EQ(huge.substr(0, 30), "decimal value '100000000000000");
    EXPECT_EQ(huge.substr(huge.size() - 19), "' overflows scale 2");
}

// Text is read strictly here: to_int refuses a leading blank and a fraction that CAST would
// accept. Doubles are cut toward zero and clamped to the INT64 limits, with NaN becoming 0. Source
// types such as INT8 for to_int or FLOAT32 for to_bool give NULL, as does to_int with no argument.
TEST(CastFunctions, ConversionsGiveNullInsteadOfErrors) {
    struct Case {
        const char* name;
        std::vector<ScalarValue> args;
        ScalarValue want;
    };
    // In to_bool, text it does not recognise, such as ' true' with its blank, gives false and not
    // NULL, and NaN counts as true. to_float lets 1e400 become infinity but refuses "0x10" and
    // "nan(1)", which the C function strtod would accept. to_string prints the stored integer of a
    // DATE or DECIMAL, so a decimal of 150 is "150" whatever its scale.
    const double nan = std::nan("");
    const Case cases[] = {
        {"to_int", {text("12")}, i64(12)},
        {"to_int", {text("12.5")}, null_of(DataType::Int64)},
        {"to_int", {text(" 5")}, null_of(DataType::Int64)},
        {"to_int", {text("99999999999999999999")}, null_of(DataType::Int64)},
        {"to_int", {f64(12.9)}, i64(12)},
        {"to_int", {f64(-1e300)}, i64(std::numeric_limits<std::int64_t>::min())},
        {"to_int", {f64(1e300)}, i64(std::numeric_limits<std::int64_t>::max())},
        {"to_int", {f64(nan)}, i64(0)},
        {"to_int", {ScalarValue::boolean(true)}, i64(1)},
        {"to_int", {ScalarValue::int8(3)}, null_of(DataType::Int64)},
        {"to_int", {}, null_of(DataType::Int64)},
        {"to_float", {text("1e3")}, f64(1000.0)},
        {"to_float", {text("1e400")}, f64(std::numeric_limits<double>::infinity())},
        {"to_float", {text("-1e-400")}, f64(-0.0)},
        {"to_float", {text(" 1")}, null_of(DataType::Float64)},
        {"to_float", {text("0x10")}, null_of(DataType::Float64)},
        {"to_float", {text("nan(1)")}, null_of(DataType::Float64)},
        {"to_float", {text("-Infinity")}, f64(-std::numeric_limits<double>::infinity())},
        {"to_float", {text(".5")}, f64(0.5)},
        {"to_float", {ScalarValue::uint8(3)}, null_of(DataType::Float64)},
        {"to_bool", {text("YES")}, ScalarValue::boolean(true)},
        {"to_bool", {text("no")}, ScalarValue::boolean(false)},
        {"to_bool", {text(" true")}, ScalarValue::boolean(false)},
        {"to_bool", {text("TRUE")}, ScalarValue::boolean(true)},
        {"to_bool", {i64(2)}, ScalarValue::boolean(true)},
        {"to_bool", {f64(nan)}, ScalarValue::boolean(true)},
        {"to_bool", {ScalarValue::float32(1.0f)}, null_of(DataType::Bool)},
        {"to_string", {null_of(DataType::Int64)}, null_of(DataType::VarChar)},
        {"to_string", {f64(1.0)}, text("1")},
        {"to_string", {ScalarValue::date(3)}, text("3")},
        {"to_string", {ScalarValue::decimal(150)}, text("150")},
    };
    for (const Case& c : cases) {
        // One case has no arguments, so args[0] may be read only after the empty check.
        SCOPED_TRACE(std::string(c.name) + " " + (c.args.empty() ? "" : c.args[0].debug()));
        EXPECT_EQ(call(c.name, c.args), c.want);
    }
    // NaN compares unequal to itself under IEEE rules, so this result is tested with isnan instead
    // of a table row.
    EXPECT_TRUE(std::isnan(call("to_float", {text("NaN")}).as_f64()));
}

}  // namespace
}  // namespace korvel::sql::execution::functions
