#pragma once
// Dates and instants: the text and epoch-number readers of DATE and TIMESTAMP values, the local date-time
// of a value, and the proleptic Gregorian calendar. Every caller that turns text or epoch numbers into
// DATE or TIMESTAMP values reads them here, so filters, pruning and stored values agree. Pure functions
// (the local date-time reads the host's zone); any thread.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "base/civil_date.h"
#include "types/scalar_value.h"

namespace korvel::sql::execution::functions::date {

inline constexpr std::int64_t kMicrosPerSecond = 1'000'000;
inline constexpr std::int64_t kMicrosPerDay = 86'400'000'000;

// Text as "%Y-%m-%d %H:%M:%S%.f", "%Y-%m-%dT%H:%M:%S%.f" or "%Y-%m-%d" (midnight), read leniently: one to
// four year digits or a sign and any number; one or two digits for the other fields, which must form a
// valid date and time; white space may precede each number and a blank matches any run of it; an
// optional fraction of one to nine digits (more are read and ignored); nothing may follow. The text is
// local time at UTC + `hour_offset`. Microseconds since 1970-01-01 UTC; none when the text does not read
// or the instant is beyond the signed 64-bit range.
std::optional<std::int64_t> parse_datetime_text(std::string_view text, std::int32_t hour_offset);

// An optional sign and digits fitting 64 bits is an epoch number (`epoch_number_to_micros`, no offset);
// other text goes to `parse_datetime_text`. The empty text has no value.
std::optional<std::int64_t> parse_timestamp_literal(std::string_view text, std::int32_t hour_offset);

// An epoch number: seconds when |v| <= 9999999999, milliseconds below 10000000000000, else microseconds.
std::int64_t epoch_number_to_micros(std::int64_t v);

// The day of an instant, rounded down (an instant before 1970 that is not a whole day belongs to the
// earlier day).
std::int32_t day_of_micros(std::int64_t micros);

// The day number of a "%Y-%m-%d" text alone (the calendar functions' form), none otherwise.
std::optional<std::int64_t> parse_date_only(std::string_view text);

struct LocalDateTime {
    std::int64_t days = 0;     // since 1970-01-01
    std::int32_t seconds = 0;  // of the day
    std::int32_t nanos = 0;    // of the second
};

// The date-time of the first argument: a DATE at midnight, a TIMESTAMP in the host's local time at that
// instant, a VARCHAR read by `parse_datetime_text` without a zone shift; none for anything else.
std::optional<LocalDateTime> to_local_datetime(std::span<const types::ScalarValue> args);

using base::civil::CivilDate;
using base::civil::civil_from_days;
using base::civil::days_from_civil;
using base::civil::days_in_month;

// The date-time written by a strftime-style format (our own writer: %Y %C %y %m %b %h %B %d %e %a %A %w
// %u %U %W %G %g %V %j %D %x %F %v %H %k %I %l %P %p %M %S %f %.f %.3f %.6f %.9f %3f %6f %9f %R %T %X %r
// %c %t %n %%, numeric ones with the -, _ and 0 padding flags). None for an unknown specifier and for
// those that need a zone (%Z, %z, %:z, %+).
std::optional<std::string> format_datetime(const LocalDateTime& t, std::string_view format);

}  // namespace korvel::sql::execution::functions::date
