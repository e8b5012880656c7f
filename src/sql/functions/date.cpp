/*
 * Reads date and time text into day numbers or microseconds since 1970, breaks instants into
 * calendar and clock fields, and writes them by a `%` format. Text passes through `Scan` into
 * `Fields`, which are range-checked before any day arithmetic. The SQL functions have two ways in:
 * `date_arg` for calendar fields, which need only a day number, and `to_local_datetime` for clock
 * fields and formatting. Input that cannot be read travels as an empty optional. Instants before
 * 1970 are negative, so days and seconds are split by rounding down.
 */
#include "sql/functions/date.h"

#include <chrono>
#include <limits>

#include <fmt/format.h>

#include "platform/local_time.h"
#include "sql/functions/args.h"
#include "sql/functions/number_text.h"
#include "sql/functions/registry.h"
#include "sql/functions/utf8.h"

namespace korvel::sql::execution::functions::date {

namespace {

using args::Args;
using types::DataType;
using types::ScalarValue;

// Rounds toward negative infinity where `/` truncates toward zero: floor_div(-1, 7) is -1, not 0.
constexpr std::int64_t floor_div(std::int64_t a, std::int64_t b) {
    const std::int64_t q = a / b;
    return (a % b != 0 && (a < 0) != (b < 0)) ? q - 1 : q;
}
// Not a - floor_div(a, b) * b: near INT64_MIN the product wraps.
constexpr std::int64_t floor_mod(std::int64_t a, std::int64_t b) {
    // -1 % 7 is -1 in C++ and is moved up to 6, so a positive divisor gives 0..b-1.
    const std::int64_t r = a % b;
    return (r != 0 && (r < 0) != (b < 0)) ? r + b : r;
}

// Years this far out are beyond every instant of 64-bit microseconds, so the day arithmetic cannot wrap.
constexpr std::int64_t kMaxYear = 1'000'000;

// The defaults are midnight on 1970-01-01, so text with a date alone leaves the time at zero.
struct Fields {
    std::int64_t year = 1970;
    std::int32_t month = 1, day = 1, hour = 0, minute = 0, second = 0, nanos = 0;
};

// The reader of one pattern over the text, consuming from the front.
class Scan {
public:
    // Keeps a view, so the text must outlive the reader.
    explicit Scan(std::string_view s) : s_(s) {}

    // Asked after the last field: leftover text, such as a trailing blank or a zone, makes the
    // parse fail.
    bool done() const { return i_ == s_.size(); }
    void skip_space() {
        while (std::size_t n = utf8::white_space_at(s_, i_)) i_ += n;
    }
    // Consumes the character only when it matches.
    bool literal(char c) {
        if (i_ < s_.size() && s_[i_] == c) {
            ++i_;
            return true;
        }
        return false;
    }
    // min..max digits.
    bool digits(int min, int max, std::int32_t& out) {
        // White space may precede each number, so '2024- 1- 5' reads like '2024-01-05'.
        skip_space();
        std::int32_t v = 0;
        int n = 0;
        // Further digits stay unread: the 3 in '2024-01-123' is left over and fails the parse
        // later. The callers' limit of four digits keeps `v` from overflowing.
        while (n < max && i_ < s_.size() && s_[i_] >= '0' && s_[i_] <= '9') {
            v = v * 10 + (s_[i_++] - '0');
            ++n;
        }
        out = v;
        return n >= min;
    }
    // A signed year may have any number of digits, an unsigned one at most four: '+12024-01-01' is
    // read, while '12024-01-01' fails at the missing '-'.
    bool year(std::int64_t& out) {
        skip_space();
        if (i_ < s_.size() && (s_[i_] == '+' || s_[i_] == '-')) {
            const bool neg = s_[i_++] == '-';
            std::int64_t v = 0;
            int n = 0;
            while (i_ < s_.size() && s_[i_] >= '0' && s_[i_] <= '9') {
                // Past `kMaxYear` digits are consumed but no longer added, so a very long year
                // cannot overflow and still ends above the limit that `valid` checks.
                if (v <= kMaxYear) v = v * 10 + (s_[i_] - '0');
                ++i_;
                ++n;
            }
            out = neg ? -v : v;
            return n > 0;
        }
        std::int32_t v = 0;
        if (!digits(1, 4, v)) return false;
        out = v;
        return true;
    }
    // An optional "." with one to nine digits (more are read and ignored).
    bool fraction(std::int32_t& nanos) {
        // Set first, so a missing fraction leaves zero.
        nanos = 0;
        if (!literal('.')) return true;
        int n = 0;
        std::int32_t v = 0;
        while (i_ < s_.size() && s_[i_] >= '0' && s_[i_] <= '9') {
            if (n < 9) v = v * 10 + (s_[i_] - '0');
            ++i_;
            ++n;
        }
        // A point with no digit after it is an error.
        if (n == 0) return false;
        // Scales to nine digits: ".5" reads as 5 and is multiplied by ten eight times, giving
        // 500000000.
        for (int k = n; k < 9; ++k) v *= 10;
        nanos = v;
        return true;
    }

private:
    std::string_view s_;
    std::size_t i_ = 0;
};

// Stops at the first mismatch, leaving `f` partly filled; the ranges are not checked until
// `valid`.
bool read_date(Scan& sc, Fields& f) {
    return sc.year(f.year) && sc.literal('-') && sc.digits(1, 2, f.month) && sc.literal('-') &&
           sc.digits(1, 2, f.day);
}

// After the date: `sep` (a blank matches any run of white space), then the time and the fraction.
bool read_time(Scan& sc, char sep, Fields& f) {
    if (sep == ' ') {
        // The run may be empty, because nothing checks that a blank was skipped.
        sc.skip_space();
    } else if (!sc.literal(sep)) {
        return false;
    }
    return sc.digits(1, 2, f.hour) && sc.literal(':') && sc.digits(1, 2, f.minute) && sc.literal(':') &&
           sc.digits(1, 2, f.second) && sc.fraction(f.nanos);
}

bool valid(const Fields& f) {
    // The month is checked before `days_in_month` uses it, and the year bound protects the day
    // arithmetic that follows.
    if (f.year < -kMaxYear || f.year > kMaxYear || f.month < 1 || f.month > 12) return false;
    if (f.day < 1 || f.day > days_in_month(f.year, f.month)) return false;
    // Upper bounds are enough because `digits` reads no sign. A leap second, :60, is refused.
    return f.hour <= 23 && f.minute <= 59 && f.second <= 59;
}

std::optional<Fields> read_fields(std::string_view text) {
    // Each attempt gets fresh fields and a fresh reader, since a failed one leaves both half used.
    for (char sep : {' ', 'T'}) {
        Fields f;
        Scan sc(text);
        if (read_date(sc, f) && read_time(sc, sep, f) && sc.done() && valid(f)) return f;
    }
    Fields f;
    Scan sc(text);
    if (read_date(sc, f) && sc.done() && valid(f)) return f;
    return std::nullopt;
}

// The shift is subtracted: '1970-01-01 08:00:00' with a shift of 28800 seconds gives 0.
std::optional<std::int64_t> micros_of(const Fields& f, std::int64_t shift_seconds) {
    const std::int64_t days = days_from_civil(f.year, f.month, f.day);
    std::int64_t secs = days * 86400 + f.hour * 3600 + f.minute * 60 + f.second;  // |days| < 2^30: no wrap
    std::int64_t micros = 0;
    // `valid` admits years up to a million, but 64-bit microseconds end in the year 294247, so the
    // product can overflow and then yields nothing. Digits below a microsecond are cut off.
    if (__builtin_sub_overflow(secs, shift_seconds, &secs) || __builtin_mul_overflow(secs, kMicrosPerSecond, &micros) ||
        __builtin_add_overflow(micros, f.nanos / 1000, &micros))
        return std::nullopt;
    return micros;
}

// The day is rounded down so that the time of day is not negative: -1 microsecond becomes day -1,
// second 86399 and 999999000 nanoseconds.
LocalDateTime split_micros(std::int64_t micros) {
    LocalDateTime t;
    t.days = floor_div(micros, kMicrosPerDay);
    const std::int64_t rem = floor_mod(micros, kMicrosPerDay);
    t.seconds = static_cast<std::int32_t>(rem / kMicrosPerSecond);
    t.nanos = static_cast<std::int32_t>(rem % kMicrosPerSecond) * 1000;
    return t;
}

// 0 = Sunday.
std::int32_t weekday_sun0(std::int64_t days) { return static_cast<std::int32_t>(floor_mod(days + 4, 7)); }
// Monday is 1 and Sunday 7. Day 0, 1970-01-01, was a Thursday: (0 + 3) mod 7 + 1 is 4.
std::int32_t weekday_mon1(std::int64_t days) { return static_cast<std::int32_t>(floor_mod(days + 3, 7)) + 1; }

// 1-based day of the year.
std::int32_t day_of_year(std::int64_t days, const CivilDate& c) {
    return static_cast<std::int32_t>(days - days_from_civil(c.year, 1, 1)) + 1;
}

// An ISO year has 53 weeks exactly when it begins or ends on a Thursday; 2020 ended on one.
bool has_53_weeks(std::int64_t year) {
    return weekday_mon1(days_from_civil(year, 1, 1)) == 4 || weekday_mon1(days_from_civil(year, 12, 31)) == 4;
}

struct IsoWeek {
    std::int64_t year;
    std::int32_t week;
};
IsoWeek iso_week(std::int64_t days) {
    const CivilDate c = civil_from_days(days);
    // For Friday 2021-01-01 this is (1 - 5 + 10) / 7 = 0, which is before week 1 and becomes week
    // 53 of 2020.
    const std::int32_t week = (day_of_year(days, c) - weekday_mon1(days) + 10) / 7;
    if (week < 1) return {c.year - 1, has_53_weeks(c.year - 1) ? 53 : 52};
    // Monday 2024-12-30 computes to (365 - 1 + 10) / 7 = 53, but 2024 has only 52 weeks, so it
    // belongs to week 1 of 2025.
    if (week == 53 && !has_53_weeks(c.year)) return {c.year + 1, 1};
    return {c.year, week};
}

// ---- the functions

const ScalarValue kNullInt = ScalarValue::null(DataType::Int64);

// The day of a date argument: a DATE, or a VARCHAR of the form "%Y-%m-%d".
std::optional<std::int64_t> date_arg(Args a) {
    // Text must be a date and nothing more: '2024-01-05 10:00:00' gives no day here, although
    // `to_local_datetime` reads it.
    const ScalarValue* v = args::at(a, 0);
    if (!v || v->is_null()) return std::nullopt;
    if (v->data_type() == DataType::Date) return v->as_i64();
    if (v->data_type() == DataType::VarChar) return parse_date_only(v->as_string());
    return std::nullopt;
}

std::int64_t now_micros() {
    using namespace std::chrono;
    return floor<microseconds>(system_clock::now().time_since_epoch()).count();
}

// The current instant in local time.
LocalDateTime local_now() {
    const std::int64_t now = now_micros();
    // Without a known offset the local time falls back to UTC, where `to_local_datetime` gives no
    // result.
    const auto offset = platform::local_utc_offset_seconds(floor_div(now, kMicrosPerSecond)).value_or(0);
    return split_micros(now + std::int64_t{offset} * kMicrosPerSecond);
}

// The instant itself, with no local shift, unlike the current date and time below.
ScalarValue now_fn(Args) { return ScalarValue::timestamp(now_micros()); }
ScalarValue current_date_fn(Args) { return ScalarValue::date(static_cast<std::int32_t>(local_now().days)); }
ScalarValue current_time_fn(Args) {
    const LocalDateTime t = local_now();
    return ScalarValue::time(std::int64_t{t.seconds} * kMicrosPerSecond + t.nanos / 1000);
}

// Makes one SQL function per field: `Field` is fixed at compile time, so each instance has the
// plain signature the table needs.
template <std::int64_t (*Field)(std::int64_t days)>
ScalarValue calendar(Args a) {
    const auto d = date_arg(a);
    return d ? ScalarValue::int64(Field(*d)) : kNullInt;
}

std::int64_t year_of(std::int64_t d) { return civil_from_days(d).year; }
std::int64_t month_of(std::int64_t d) { return civil_from_days(d).month; }
std::int64_t day_of(std::int64_t d) { return civil_from_days(d).day; }
// Sunday is 1 and Saturday 7.
std::int64_t dayofweek_of(std::int64_t d) { return weekday_sun0(d) + 1; }
std::int64_t dayofyear_of(std::int64_t d) { return day_of_year(d, civil_from_days(d)); }
// The ISO week, so the first days of January can give 52 or 53.
std::int64_t week_of(std::int64_t d) { return iso_week(d).week; }
std::int64_t quarter_of(std::int64_t d) { return (civil_from_days(d).month - 1) / 3 + 1; }

ScalarValue last_day_fn(Args a) {
    const auto d = date_arg(a);
    if (!d) return ScalarValue::null(DataType::Date);
    const CivilDate c = civil_from_days(*d);
    const std::int64_t last = days_from_civil(c.year, c.month, days_in_month(c.year, c.month));
    // A DATE in the last month that 32 bits can reach may have its month end beyond them. The
    // lower end needs no check, as the result is not before the input.
    if (last > std::numeric_limits<std::int32_t>::max()) return ScalarValue::null(DataType::Date);
    return ScalarValue::date(static_cast<std::int32_t>(last));
}

// The counterpart of `calendar` for the time of day; a DATE counts as midnight, so its fields are
// 0.
template <std::int64_t (*Field)(std::int32_t seconds)>
ScalarValue clock_field(Args a) {
    const auto t = to_local_datetime(a);
    return t ? ScalarValue::int64(Field(t->seconds)) : kNullInt;
}
std::int64_t hour_of(std::int32_t s) { return s / 3600; }
std::int64_t minute_of(std::int32_t s) { return s / 60 % 60; }
std::int64_t second_of(std::int32_t s) { return s % 60; }

ScalarValue date_format_fn(Args a) {
    const auto fmt_text = args::text(a, 1);
    const auto t = to_local_datetime(a);
    if (a.size() < 2 || !fmt_text || !t) return ScalarValue::null(DataType::VarChar);
    // %i and %s are other spellings of minutes and seconds.
    std::string f(*fmt_text);
    // The writer knows neither `%i` nor `%s`, so they are respelled before it runs. The search
    // resumes after each replacement.
    for (const auto& [from, to] : {std::pair{"%i", "%M"}, std::pair{"%s", "%S"}}) {
        for (std::size_t p = f.find(from); p != std::string::npos; p = f.find(from, p + 2)) f.replace(p, 2, to);
    }
    return ScalarValue::varchar(format_datetime(*t, f));
}

const FunctionEntry kEntries[] = {
    {"now", now_fn},
    {"current_date", current_date_fn},
    {"current_time", current_time_fn},
    {"current_timestamp", now_fn},
    {"year", calendar<year_of>},
    {"month", calendar<month_of>},
    {"day", calendar<day_of>},
    {"hour", clock_field<hour_of>},
    {"minute", clock_field<minute_of>},
    {"second", clock_field<second_of>},
    {"dayofweek", calendar<dayofweek_of>},
    {"dayofyear", calendar<dayofyear_of>},
    {"week", calendar<week_of>},
    {"quarter", calendar<quarter_of>},
    {"date_format", date_format_fn},
    {"last_day", last_day_fn},
};

// ---- the format writer

constexpr const char* kDayShort[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
// Both day tables are indexed by `weekday_sun0`, so Sunday must stay first.
constexpr const char* kDayLong[] = {"Sunday", "Monday", "Tuesday", "Wednesday", "Thursday", "Friday", "Saturday"};
// Both month tables are indexed by the month minus one.
constexpr const char* kMonthShort[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                       "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
constexpr const char* kMonthLong[] = {"January", "February", "March",     "April",   "May",      "June",
                                      "July",    "August",   "September", "October", "November", "December"};

// Writes one date and time by a format, appending as it goes. `write` walks the format and hands
// each specifier to `fraction` or `spec`; `spec` calls `write` again for the composite ones. After
// a false return `out` may hold a partial result, which `format_datetime` discards.
class Writer {
public:
    explicit Writer(const LocalDateTime& t) : t_(t), c_(civil_from_days(t.days)) {}

    // False for a specifier this writer does not know.
    bool write(std::string_view format, std::string& out) {
        for (std::size_t i = 0; i < format.size(); ++i) {
            if (format[i] != '%') {
                out.push_back(format[i]);
                continue;
            }
            // A format ending in a bare `%`, or below in `%` and a padding flag, is refused.
            if (++i == format.size()) return false;
            char pad = 0;  // 0: the specifier's own padding
            if (format[i] == '-' || format[i] == '_' || format[i] == '0') {
                // 'n' stands for no padding: day 5 under `%d` is "05", under `%-d` "5" and under
                // `%_d" " 5".
                pad = format[i] == '-' ? 'n' : format[i] == '_' ? ' ' : '0';
                if (++i == format.size()) return false;
            }
            if (format[i] == '.' || format[i] == '3' || format[i] == '6' || format[i] == '9') {
                // `fraction` leaves `i` on the closing 'f', and the loop steps past it.
                if (!fraction(format, i, out)) return false;
                continue;
            }
            if (!spec(format[i], pad, out)) return false;
        }
        return true;
    }

private:
    // `pad` is the flag from the format and overrides the specifier's default unless it is 0.
    void num(std::string& out, std::int64_t v, int width, char pad_default, char pad) {
        const char p = pad ? pad : pad_default;
        if (p == 'n') {
            fmt::format_to(std::back_inserter(out), "{}", v);
        } else if (p == ' ') {
            fmt::format_to(std::back_inserter(out), "{:>{}}", v, width);
        } else {
            fmt::format_to(std::back_inserter(out), "{:0{}}", v, width);
        }
    }

    std::int32_t hour12() const {
        const std::int32_t h = t_.seconds / 3600 % 12;
        // Midnight and noon both leave 0 and are written as 12.
        return h == 0 ? 12 : h;
    }

    // %.f %.3f %.6f %.9f %3f %6f %9f, with `i` on the first character after "%".
    bool fraction(std::string_view f, std::size_t& i, std::string& out) {
        const bool dot = f[i] == '.';
        if (dot) ++i;
        if (i < f.size() && f[i] == 'f' && dot) {
            // `%.f` takes the shortest of 0, 3, 6 or 9 digits that loses nothing: 500000000 gives
            // ".500", 123456000 gives ".123456", and zero writes nothing, not even the point.
            if (t_.nanos == 0) return true;
            if (t_.nanos % 1'000'000 == 0) return fmt::format_to(std::back_inserter(out), ".{:03}", t_.nanos / 1'000'000), true;
            if (t_.nanos % 1'000 == 0) return fmt::format_to(std::back_inserter(out), ".{:06}", t_.nanos / 1'000), true;
            return fmt::format_to(std::back_inserter(out), ".{:09}", t_.nanos), true;
        }
        if (i + 1 >= f.size() || f[i + 1] != 'f') return false;
        // Moves `i` from the digit to the 'f'. The digits are cut, not rounded: 999999999 under
        // `%3f` is "999".
        const char d = f[i++];
        if (dot) out.push_back('.');
        switch (d) {
            case '3': fmt::format_to(std::back_inserter(out), "{:03}", t_.nanos / 1'000'000); return true;
            case '6': fmt::format_to(std::back_inserter(out), "{:06}", t_.nanos / 1'000); return true;
            case '9': fmt::format_to(std::back_inserter(out), "{:09}", t_.nanos); return true;
            default: return false;
        }
    }

    bool spec(char s, char pad, std::string& out) {
        const std::int32_t sec = t_.seconds;
        switch (s) {
            case 'Y':
                // Years outside four digits carry a sign so that they stay distinct: 12024 gives
                // "+12024" and -5 gives "-0005". The padding flag has no effect on them.
                if (c_.year >= 0 && c_.year <= 9999) {
                    num(out, c_.year, 4, '0', pad);
                } else {
                    fmt::format_to(std::back_inserter(out), "{:+05}", c_.year);
                }
                return true;
            // Rounded down to agree with `%y`: year -5 is century -1 and year 95, and -1 * 100 +
            // 95 is -5.
            case 'C': num(out, floor_div(c_.year, 100), 2, '0', pad); return true;
            case 'y': num(out, floor_mod(c_.year, 100), 2, '0', pad); return true;
            case 'm': num(out, c_.month, 2, '0', pad); return true;
            case 'b':
            case 'h': out += kMonthShort[c_.month - 1]; return true;
            case 'B': out += kMonthLong[c_.month - 1]; return true;
            case 'd': num(out, c_.day, 2, '0', pad); return true;
            case 'e': num(out, c_.day, 2, ' ', pad); return true;
            case 'a': out += kDayShort[weekday_sun0(t_.days)]; return true;
            case 'A': out += kDayLong[weekday_sun0(t_.days)]; return true;
            case 'w': num(out, weekday_sun0(t_.days), 1, '0', pad); return true;
            case 'u': num(out, weekday_mon1(t_.days), 1, '0', pad); return true;
            // Weeks start on Sunday and the days before the first one are week 0: Monday
            // 2024-01-01 gives (0 + 7 - 1) / 7 = 0, Sunday 2024-01-07 gives 13 / 7 = 1.
            case 'U': num(out, (day_of_year(t_.days, c_) - 1 + 7 - weekday_sun0(t_.days)) / 7, 2, '0', pad); return true;
            case 'W':
                // The same count with weeks starting on Monday; (weekday + 6) % 7 renumbers Monday
                // to 0 and Sunday to 6.
                num(out, (day_of_year(t_.days, c_) - 1 + 7 - (weekday_sun0(t_.days) + 6) % 7) / 7, 2, '0', pad);
                return true;
            // The year that goes with `%V`, which can differ from `%Y`: 2021-01-01 is week 53 of
            // 2020.
            case 'G': num(out, iso_week(t_.days).year, 4, '0', pad); return true;
            case 'g': num(out, floor_mod(iso_week(t_.days).year, 100), 2, '0', pad); return true;
            case 'V': num(out, iso_week(t_.days).week, 2, '0', pad); return true;
            case 'j': num(out, day_of_year(t_.days, c_), 3, '0', pad); return true;
            case 'D':
            // Composite specifiers expand through `write` and drop the padding flag.
            case 'x': return write("%m/%d/%y", out);
            case 'F': return write("%Y-%m-%d", out);
            case 'v': return write("%e-%b-%Y", out);
            case 'H': num(out, sec / 3600, 2, '0', pad); return true;
            case 'k': num(out, sec / 3600, 2, ' ', pad); return true;
            case 'I': num(out, hour12(), 2, '0', pad); return true;
            case 'l': num(out, hour12(), 2, ' ', pad); return true;
            case 'P': out += sec < 12 * 3600 ? "am" : "pm"; return true;
            case 'p': out += sec < 12 * 3600 ? "AM" : "PM"; return true;
            case 'M': num(out, sec / 60 % 60, 2, '0', pad); return true;
            case 'S': num(out, sec % 60, 2, '0', pad); return true;
            case 'f': num(out, t_.nanos, 9, '0', pad); return true;
            case 'R': return write("%H:%M", out);
            case 'T':
            case 'X': return write("%H:%M:%S", out);
            case 'r': return write("%I:%M:%S %p", out);
            case 'c': return write("%a %b %e %H:%M:%S %Y", out);
            case 't': out.push_back('\t'); return true;
            case 'n': out.push_back('\n'); return true;
            case '%': out.push_back('%'); return true;
            default: return false;  // unknown, or a zone (%Z, %z, %:z, %+)
        }
    }

    // A reference, so the value passed in must outlive the writer.
    const LocalDateTime& t_;
    CivilDate c_;
};

}  // namespace

// `hour_offset` is how far the text's clock is ahead of UTC: '1970-01-01 08:00:00' with 8 gives 0.
std::optional<std::int64_t> parse_datetime_text(std::string_view text, std::int32_t hour_offset) {
    const auto f = read_fields(text);
    if (!f) return std::nullopt;
    return micros_of(*f, std::int64_t{hour_offset} * 3600);
}

// The unit follows from the magnitude: up to ten digits are seconds, eleven to thirteen
// milliseconds, more are microseconds. 1700000000, 1700000000000 and 1700000000000000 all name the
// same instant. Neither product can overflow, as both stay within about 10^16.
std::int64_t epoch_number_to_micros(std::int64_t v) {
    if (v >= -9'999'999'999 && v <= 9'999'999'999) return v * kMicrosPerSecond;
    if (v > -10'000'000'000'000 && v < 10'000'000'000'000) return v * 1000;
    return v;
}

std::optional<std::int64_t> parse_timestamp_literal(std::string_view text, std::int32_t hour_offset) {
    if (text.empty()) return std::nullopt;
    // Numbers are tried first and ignore `hour_offset`: '2024' is 2024 seconds after the epoch,
    // not a year.
    if (const auto v = number_text::parse_i64(text)) return epoch_number_to_micros(*v);
    return parse_datetime_text(text, hour_offset);
}

// Rounded down, so -1 microsecond is day -1.
std::int32_t day_of_micros(std::int64_t micros) { return static_cast<std::int32_t>(floor_div(micros, kMicrosPerDay)); }

std::optional<std::int64_t> parse_date_only(std::string_view text) {
    Fields f;
    Scan sc(text);
    if (!read_date(sc, f) || !sc.done() || !valid(f)) return std::nullopt;
    return days_from_civil(f.year, f.month, f.day);
}

// Only a TIMESTAMP is shifted to local time; a DATE becomes midnight and a text keeps the clock it
// was written with.
std::optional<LocalDateTime> to_local_datetime(std::span<const ScalarValue> a) {
    const ScalarValue* v = args::at(a, 0);
    if (!v || v->is_null()) return std::nullopt;
    switch (v->data_type()) {
        case DataType::Date: return LocalDateTime{v->as_i64(), 0, 0};
        case DataType::Timestamp: {
            const std::int64_t ts = v->as_i64();
            // The offset is asked for the value's own instant, not for now. Rounding down gives
            // the right second before 1970 too.
            const auto offset = platform::local_utc_offset_seconds(floor_div(ts, kMicrosPerSecond));
            std::int64_t local = 0;
            // An instant near the end of the 64-bit range may not survive the shift and then gives
            // no result.
            if (!offset || __builtin_add_overflow(ts, std::int64_t{*offset} * kMicrosPerSecond, &local))
                return std::nullopt;
            return split_micros(local);
        }
        case DataType::VarChar: {
            const auto micros = parse_datetime_text(v->as_string(), 0);
            if (!micros) return std::nullopt;
            return split_micros(*micros);
        }
        default: return std::nullopt;
    }
}

std::optional<std::string> format_datetime(const LocalDateTime& t, std::string_view format) {
    std::string out;
    Writer w(t);
    // An unknown specifier discards the whole text, including what was already written.
    if (!w.write(format, out)) return std::nullopt;
    return out;
}

}  // namespace korvel::sql::execution::functions::date

namespace korvel::sql::execution::functions {
// The span refers to a static array, so it stays valid after the call.
std::span<const FunctionEntry> date_functions() { return date::kEntries; }
}  // namespace korvel::sql::execution::functions
