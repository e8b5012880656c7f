/*
 * Checks the SQL date functions and the calendar code below them against fixed values. The
 * functions are called by name with scalar arguments, and input they cannot use is expected to
 * give NULL, not an error. The text readers and day conversions are called directly, where the
 * results are days or microseconds since 1970-01-01. Timestamps are shown in the host's zone while
 * text is taken as written, so the test that reads fields of a timestamp fixes the zone first
 * through a scoped guard.
 */
#include <cstdlib>
#include <ctime>
#include <optional>
#include <span>
#include <string>

#include <gtest/gtest.h>

#include "function_test_util.h"
#include "sql/functions/date.h"

namespace korvel::sql::execution::functions {
namespace {

using namespace testing;

// Day number counted from 1970-01-01, which is day 0, narrowed to the 32 bits that a DATE scalar
// takes.
std::int32_t day(std::int64_t y, std::int32_t m, std::int32_t d) {
    return static_cast<std::int32_t>(date::days_from_civil(y, m, d));
}

// The host zone for one test: TZ is set and read again, then put back.
class LocalZone {
public:
    // The old value is copied before setenv, which may invalidate the pointer that getenv
    // returned. tzset makes the C library read the new value. The environment belongs to the whole
    // process, so no other thread may use the zone while the guard lives.
    explicit LocalZone(const char* tz) {
        if (const char* old = std::getenv("TZ")) old_ = old;
        setenv("TZ", tz, 1);
        tzset();
    }
    // A variable that was unset is removed again instead of being set to empty text, as the two
    // can mean different zones.
    ~LocalZone() {
        if (old_) {
            setenv("TZ", old_->c_str(), 1);
        } else {
            unsetenv("TZ");
        }
        tzset();
    }
    // A copy would put TZ back a second time, possibly in the middle of another guard's life.
    LocalZone(const LocalZone&) = delete;
    LocalZone& operator=(const LocalZone&) = delete;

private:
    // No value means that TZ was not set.
    std::optional<std::string> old_;
};

TEST(DateFunctions, CalendarFields) {
    struct Case {
        const char* name;
        ScalarValue arg;
        ScalarValue want;
    };
    // Days of the week count from Sunday as 1, so Thursday 1970-01-01 gives 5. Weeks follow ISO
    // 8601: 2021-01-01 still lies in week 53 of 2020, and 2024-12-30 is already in week 1 of 2025.
    // The year is NULL for a timestamp or for text with a time, while the hour takes both and is 0
    // for a plain date. Days that do not exist, such as 1900-02-29, give NULL.
    const Case cases[] = {
        {"dayofweek", text("1970-01-01"), i64(5)},
        {"dayofweek", text("2024-01-07"), i64(1)},
        {"week", text("2021-01-01"), i64(53)},
        {"week", text("2024-12-30"), i64(1)},
        {"week", text("2020-12-31"), i64(53)},
        {"week", text("2024-01-01"), i64(1)},
        {"last_day", text("2024-02-10"), ScalarValue::date(19782)},
        {"last_day", text("2023-12-05"), ScalarValue::date(day(2023, 12, 31))},
        {"last_day", text("2023-02-01"), ScalarValue::date(day(2023, 2, 28))},
        {"quarter", text("2024-04-01"), i64(2)},
        {"dayofyear", text("2024-12-31"), i64(366)},
        {"year", text("2024-01-05 10:00:00"), kNullInt},
        {"year", ScalarValue::timestamp(0), kNullInt},
        {"year", text(" 2024-1-5"), i64(2024)},
        {"year", text("-0044-03-15"), i64(-44)},
        {"month", ScalarValue::date(-1), i64(12)},
        {"day", ScalarValue::date(-1), i64(31)},
        {"year", ScalarValue::date(-1), i64(1969)},
        {"day", text("2023-02-30"), kNullInt},
        {"day", text("2024-02-29"), i64(29)},
        {"day", text("1900-02-29"), kNullInt},
        {"year", i64(2024), kNullInt},
        {"hour", text("2024-01-05 10:30:00"), i64(10)},
        {"hour", text("2024-01-05T10:30:00.5"), i64(10)},
        {"minute", text("2024-01-05 10:30:07"), i64(30)},
        {"second", text("2024-01-05 10:30:07.999"), i64(7)},
        {"hour", ScalarValue::date(5), i64(0)},
        {"hour", text("2024-01-05"), i64(0)},
        {"hour", text("10:30:00"), kNullInt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.name) + " " + c.arg.debug());
        EXPECT_EQ(call(c.name, {c.arg}), c.want);
    }
}

TEST(DateFunctions, LocalTimeFollowsTheHostZone) {
    // POSIX counts the offset in TZ westward, so -2 lies two hours east of UTC.
    LocalZone zone("XXX-2");  // UTC+2, no zone database needed
    EXPECT_EQ(call("hour", {ScalarValue::timestamp(0)}), i64(2));
    // Before 1970 and not a whole second: the day and time still come out (floored).
    EXPECT_EQ(call("hour", {ScalarValue::timestamp(-1)}), i64(1));
    // One microsecond before 1970 is 23:59:59.999999 UTC, or 01:59:59.999999 here. Rounding
    // towards zero would give second 0.
    EXPECT_EQ(call("second", {ScalarValue::timestamp(-1)}), i64(59));
    EXPECT_EQ(call("date_format", {ScalarValue::timestamp(-1), text("%Y-%m-%d %H:%M:%S%.f")}),
              text("1970-01-01 01:59:59.999999"));
    // Text is never shifted.
    EXPECT_EQ(call("hour", {text("2024-01-05 10:00:00")}), i64(10));
    const ScalarValue today = call("current_date");
    const ScalarValue now = call("now");
    const std::int64_t local_day = (now.as_i64() + 2 * 3600 * date::kMicrosPerSecond) / date::kMicrosPerDay;
    // The date is read before the instant, so midnight may pass between the two calls; one day of
    // difference is allowed for that.
    EXPECT_LE(std::abs(today.as_i64() - local_day), 1);
    const ScalarValue t = call("current_time");
    ASSERT_EQ(t.data_type(), DataType::Time);
    EXPECT_GE(t.as_i64(), 0);
    EXPECT_LT(t.as_i64(), date::kMicrosPerDay);
    EXPECT_EQ(call("current_timestamp").data_type(), DataType::Timestamp);
}

TEST(DateFunctions, FormatWritesOwnSpecifiers) {
    struct Case {
        std::vector<ScalarValue> args;
        ScalarValue want;
    };
    const ScalarValue t = text("2024-01-05 13:07:09");
    // The minute can be written %i and the second %s. A flag changes the padding: %-d drops it,
    // %_m uses a space, %0e a zero. %f prints nine digits, and %.3f has the point that %3f lacks.
    // For this Friday %U is 00 and %W is 01, because the year began on a Monday and its first
    // Sunday is still to come. A zone specifier, an unknown one or a lone % at the end makes the
    // whole result NULL.
    const Case cases[] = {
        {{t, text("%Y-%m-%d %H:%i:%s")}, text("2024-01-05 13:07:09")},
        {{t, text("%a %b %j %p")}, text("Fri Jan 005 PM")},
        {{t, text("%A %B %e %I %l %P %y %C %u %w %%")}, text("Friday January  5 01  1 pm 24 20 5 5 %")},
        {{t, text("%D|%F|%T|%R|%r|%c")}, text("01/05/24|2024-01-05|13:07:09|13:07|01:07:09 PM|Fri Jan  5 13:07:09 2024")},
        {{t, text("%-d %_m %0e %G-W%V %U %W")}, text("5  1 05 2024-W01 00 01")},
        {{text("2024-01-05 13:07:09.123"), text("%f %.3f %3f %.6f %.f")}, text("123000000 .123 123 .123000 .123")},
        {{ScalarValue::date(day(10000, 1, 1)), text("%Y")}, text("+10000")},
        {{t, text("%Z")}, null_of(DataType::VarChar)},
        {{t, text("%z")}, null_of(DataType::VarChar)},
        {{t, text("%Q")}, null_of(DataType::VarChar)},
        {{t, text("50%")}, null_of(DataType::VarChar)},
        {{t}, null_of(DataType::VarChar)},
        {{t, null_of(DataType::VarChar)}, null_of(DataType::VarChar)},
        {{i64(5), text("%Y")}, null_of(DataType::VarChar)},
    };
    for (const Case& c : cases) {
        // One case passes no format, so the second argument may be read only after the size check.
        SCOPED_TRACE(c.args.size() > 1 ? c.args[1].debug() : "one argument");
        EXPECT_EQ(call("date_format", c.args), c.want);
    }
}

TEST(DateFunctions, TextReaders) {
    struct Case {
        const char* text;
        std::int32_t offset;
        std::optional<std::int64_t> datetime;
        std::optional<std::int64_t> literal;
    };
    const std::int64_t jan5 = std::int64_t{day(2024, 1, 5)} * date::kMicrosPerDay;
    const std::int64_t h = 3600 * date::kMicrosPerSecond;
    // The offset is in hours east of UTC and is subtracted: 10:00 at offset 2 is 08:00 UTC. The
    // readers differ only on bare integers, which the literal reader alone accepts and scales by
    // size: 9999999999 counts as seconds, 10000000000 as milliseconds, 10000000000000 as
    // microseconds. So 20240105 is a number of seconds, not a date. Digits after the sixth decimal
    // are dropped, and a five-digit year needs its sign.
    const Case cases[] = {
        {"2024-01-05 10:00:00", 2, 1704441600000000, 1704441600000000},
        {"2024-01-05 10:00:00", 0, jan5 + 10 * h, jan5 + 10 * h},
        {"2024-01-05 10:00:00x", 0, std::nullopt, std::nullopt},
        {"2024-1-5", 0, jan5, jan5},
        {"2024-01-05   10:00:00", 0, jan5 + 10 * h, jan5 + 10 * h},
        {"2024-01-0510:00:00", 0, jan5 + 10 * h, jan5 + 10 * h},
        {"2024-01-05T10:00:00.1234567891", 0, jan5 + 10 * h + 123456, jan5 + 10 * h + 123456},
        {"2024-01-05 10:00:00.", 0, std::nullopt, std::nullopt},
        {"2024-01-05 24:00:00", 0, std::nullopt, std::nullopt},
        {"2023-02-30", 0, std::nullopt, std::nullopt},
        {"20240-01-05", 0, std::nullopt, std::nullopt},
        {"+20240-01-05", 0, date::days_from_civil(20240, 1, 5) * date::kMicrosPerDay,
         date::days_from_civil(20240, 1, 5) * date::kMicrosPerDay},
        {"+99999999999999999999-01-01", 0, std::nullopt, std::nullopt},
        {"+294248-01-01", 0, std::nullopt, std::nullopt},
        {"+294247-01-10 04:00:54", 0, 9223372036854000000, 9223372036854000000},
        {"9999999999", 0, std::nullopt, 9999999999 * date::kMicrosPerSecond},
        {"10000000000", 0, std::nullopt, 10000000000 * 1000},
        {"10000000000000", 0, std::nullopt, 10000000000000},
        {"-5", 0, std::nullopt, -5000000},
        {"20240105", 0, std::nullopt, 20240105 * date::kMicrosPerSecond},
        {"99999999999999999999", 0, std::nullopt, std::nullopt},
        {"+", 0, std::nullopt, std::nullopt},
        {"", 0, std::nullopt, std::nullopt},
        {"2024-01-05", 0, jan5, jan5},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(date::parse_datetime_text(c.text, c.offset), c.datetime);
        EXPECT_EQ(date::parse_timestamp_literal(c.text, c.offset), c.literal);
    }
    // The shift can leave the range: none rather than a wrapped instant.
    EXPECT_EQ(date::parse_datetime_text("+294247-01-10 04:00:54", -1), std::nullopt);
    // The text lies less than a second above the smallest instant, so taking off one hour would
    // pass below it.
    EXPECT_EQ(date::parse_datetime_text("-290308-12-21 19:59:06", 1), std::nullopt);
}

// The first and last whole seconds the text reader reaches split into day, second and nanosecond without
// wrapping: the first lies within a day of the smallest instant.
TEST(DateFunctions, TheEndsOfTheTimestampRangeSplit) {
    struct Case {
        const char* text;
        std::int64_t days;
        std::int32_t seconds;
        std::int32_t nanos;
    };
    // Day -106751992 times the microseconds of a day lies below the smallest 64-bit value, so the
    // second of the day cannot be found by multiplying the day back and subtracting.
    for (const Case& c : {Case{"-290308-12-21 19:59:06", -106751992, 71946, 0},
                          Case{"+294247-01-10 04:00:54.775", 106751991, 14454, 775000000}}) {
        SCOPED_TRACE(c.text);
        const ScalarValue arg = text(c.text);
        const std::optional<date::LocalDateTime> t = date::to_local_datetime(std::span(&arg, 1));
        // Ends the test when there is no value, since the lines below dereference it.
        ASSERT_TRUE(t);
        EXPECT_EQ(t->days, c.days);
        EXPECT_EQ(t->seconds, c.seconds);
        EXPECT_EQ(t->nanos, c.nanos);
    }
}

TEST(DateFunctions, DayOfAnInstantRoundsDown) {
    // Division that cuts towards zero would put -1 on day 0; the exact multiple -kMicrosPerDay
    // must not slip on to day -2.
    EXPECT_EQ(date::day_of_micros(0), 0);
    EXPECT_EQ(date::day_of_micros(-1), -1);
    EXPECT_EQ(date::day_of_micros(-date::kMicrosPerDay), -1);
    EXPECT_EQ(date::day_of_micros(date::kMicrosPerDay - 1), 0);
    // Converts day numbers on both sides of 1970 to a date and back, so an error in just one
    // direction shows.
    for (std::int64_t d : {-719468ll, -1ll, 0ll, 19727ll, 2932896ll}) {
        const date::CivilDate c = date::civil_from_days(d);
        EXPECT_EQ(date::days_from_civil(c.year, c.month, c.day), d);
    }
}

}  // namespace
}  // namespace korvel::sql::execution::functions
