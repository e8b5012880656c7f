/*
 * Turns a partition column's value into the text key of its partition: the value itself, its
 * calendar date cut to day, month or year, a hash bucket or a remainder. There are two roads to a
 * key, one from a ScalarValue through value_date, hash_key and mod_key, and one from raw 64-bit
 * stored values through write_stored_key; their rules mirror each other, so a change to one
 * belongs in both. partition_key_for_row picks the road for a single row. PartitionRouter adds a
 * cache of the last key and the range of values sharing it, which its calls update as they go.
 */
#include "storage/partition/partition_function.h"

#include <charconv>
#include <cstring>
#include <cstdlib>
#include <limits>
#include <string_view>

#include <fmt/format.h>

#include "base/civil_date.h"
#include "types/value_order.h"

namespace korvel::storage::partition_function {

using types::DataType;
using types::ScalarValue;

namespace {

using base::civil::civil_from_days;
using base::civil::CivilDate;

// The month is narrowed to 32 bits after its range test, so a huge number cannot wrap into a real
// month. The year matters for February: 2023-02-29 fails where 2024-02-29 passes.
bool valid_date(std::int64_t y, std::int64_t m, std::int64_t d) {
    return m >= 1 && m <= 12 && d >= 1 && d <= base::civil::days_in_month(y, static_cast<std::int32_t>(m));
}

// C++ division rounds toward zero; this steps down by one when the signs differ and a remainder is
// left, so an instant before day 0 lands on the day that contains it. For -1 / 86400 the quotient
// is 0 with remainder -1, and the result is -1.
std::int64_t floor_div(std::int64_t a, std::int64_t b) {
    std::int64_t q = a / b;
    if ((a % b != 0) && ((a < 0) != (b < 0))) --q;
    return q;
}

// Steps 1 and 2 of the integer rule: YYYYMMDD, then YYYYMM.
std::optional<CivilDate> digits_date(std::uint64_t a) {
    // The two ranges do not overlap, so size alone picks the form: 20240115 splits into 2024, 1
    // and 15, while 202401 splits into 2024 and 1 and takes day 1. The lower bound 1000101 is
    // January 1 of year 100. An impossible month or day, as in 20241301, gives no date.
    if (a >= 1000101 && a <= 99991231) {
        const auto y = static_cast<std::int64_t>(a / 10000), m = static_cast<std::int64_t>(a / 100 % 100),
                   d = static_cast<std::int64_t>(a % 100);
        if (valid_date(y, m, d))
            return CivilDate{y, static_cast<std::int32_t>(m), static_cast<std::int32_t>(d)};
    } else if (a >= 100001 && a <= 999912) {
        const auto y = static_cast<std::int64_t>(a / 100), m = static_cast<std::int64_t>(a % 100);
        if (m >= 1 && m <= 12) return CivilDate{y, static_cast<std::int32_t>(m), 1};
    }
    return std::nullopt;
}

// Subtracting from an unsigned zero also works for the lowest int64, where plain negation would
// overflow; that value comes out as 2^63.
std::uint64_t magnitude(std::int64_t v) {
    return v < 0 ? std::uint64_t{0} - static_cast<std::uint64_t>(v) : static_cast<std::uint64_t>(v);
}

// Digits are tried first and on the magnitude, so -20240115 reads as the same date as 20240115. A
// number that is no date in digits may still be an instant, and there its sign counts.
std::optional<CivilDate> integer_date(std::int64_t v) {
    const std::uint64_t a = magnitude(v);
    if (auto d = digits_date(a)) return d;
    // An instant whose unit follows its magnitude.
    constexpr std::int64_t kDayUs = 86400000000;
    // Below 10^9 a number that failed the digit forms stays without a date. Above that the unit is
    // seconds up to 10^10, milliseconds up to 10^13 and microseconds beyond: 1700000000 / 86400
    // and 1700000000000 / 86400000 both give day 19675.
    if (a < 1000000000ULL) return std::nullopt;
    std::int64_t day;
    if (a < 10000000000ULL) {
        day = floor_div(v, 86400);
    } else if (a < 10000000000000ULL) {
        day = floor_div(v, 86400000);
    } else {
        day = floor_div(v, kDayUs);
    }
    return civil_from_days(day);
}

// A fixed set of six characters, so the result does not depend on the process locale as
// std::isspace would.
bool is_space(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v';
}

// The result is a view into the caller's text and lives no longer than it; blank text becomes
// empty.
std::string_view trim(std::string_view s) {
    while (!s.empty() && is_space(s.front())) s.remove_prefix(1);
    while (!s.empty() && is_space(s.back())) s.remove_suffix(1);
    return s;
}

// An optional sign (a - only when `allow_minus`), then one or more ASCII digits and nothing else.
std::optional<std::int64_t> read_decimal(std::string_view s, bool allow_minus) {
    bool negative = false;
    if (!s.empty() && (s.front() == '+' || (allow_minus && s.front() == '-'))) {
        negative = s.front() == '-';
        s.remove_prefix(1);
    }
    // Catches both empty input and a lone sign.
    if (s.empty()) return std::nullopt;
    std::uint64_t v = 0;
    // The limit is one higher for negatives, since int64 reaches down to -2^63 but up to 2^63 - 1.
    const std::uint64_t limit = negative ? std::uint64_t{1} << 63 : (std::uint64_t{1} << 63) - 1;
    for (char c : s) {
        if (c < '0' || c > '9') return std::nullopt;
        const auto digit = static_cast<std::uint64_t>(c - '0');
        // Tested before multiplying, so v * 10 + digit can neither pass the limit nor wrap. With v
        // = 922337203685477580 and no minus sign, digit 7 is accepted and digit 8 refused.
        if (v > (limit - digit) / 10) return std::nullopt;
        v = v * 10 + digit;
    }
    // Negating in unsigned arithmetic lets a magnitude of 2^63 become the lowest int64 without
    // signed overflow.
    return negative ? static_cast<std::int64_t>(std::uint64_t{0} - v) : static_cast<std::int64_t>(v);
}

// Text with a '-' at index 4 and at least ten characters is read as YYYY-MM-DD, with no second try
// as a number when that fails. Characters after the tenth are not looked at, so "2024-01-15 10:30"
// gives 2024-01-15. Other text must be one whole decimal number.
std::optional<CivilDate> text_date(std::string_view text) {
    const std::string_view s = trim(text);
    // The size test comes first because it keeps s[4] and the fixed substrings below inside the
    // text.
    if (s.size() > 9 && s[4] == '-') {
        const auto y = read_decimal(s.substr(0, 4), true);
        const auto m = read_decimal(s.substr(5, 2), false);
        const auto d = read_decimal(s.substr(8, 2), false);
        if (y && m && d && *y >= 1 && valid_date(*y, *m, *d)) {
            return CivilDate{*y, static_cast<std::int32_t>(*m), static_cast<std::int32_t>(*d)};
        }
        return std::nullopt;
    }
    const auto v = read_decimal(s, true);
    if (!v) return std::nullopt;
    // Numeric text gets the digit forms alone: "1700000000" has no date here, though the same
    // number in an INT64 column is read as an instant.
    return digits_date(magnitude(*v));
}

// Types that are not listed, such as the 8-bit and 16-bit integers, have no date. stored_date
// applies the same rules to raw stored values and has to change together with this switch.
std::optional<CivilDate> value_date(const ScalarValue& v) {
    switch (v.data_type()) {
        case DataType::Date:
            return civil_from_days(v.as_i64());
        case DataType::Timestamp:
            return civil_from_days(floor_div(v.as_i64(), 86400000000));
        case DataType::Int32:
        case DataType::Int64:
        case DataType::UInt32:
            return integer_date(v.as_i64());
        case DataType::UInt64:
            // Values above 2^63 - 1 are turned away before as_i64, whose signed result could not
            // hold them.
            if (v.as_u64() > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
                return std::nullopt;
            return integer_date(v.as_i64());
        case DataType::VarChar:
            return text_date(v.as_string());
        default:
            return std::nullopt;
    }
}

// Pads to four characters with the sign included: 33 gives "0033" and -5 gives "-005". Years from
// 10000 on come out longer.
std::string year_text(std::int64_t y) {
    return y < 0 ? fmt::format("-{:03}", magnitude(y)) : fmt::format("{:04}", y);
}

// |v| mod n in two's complement: the most negative value keeps its sign and the remainder goes toward zero.
std::int64_t signed_bucket(std::int64_t v, std::int32_t n) {
    // std::llabs is undefined for the lowest int64, so that value skips it and its remainder can
    // be negative, for example -8 with n = 10. Other values lose their sign first: -7 with n = 4
    // gives 3. Callers make sure n is positive.
    const std::int64_t a = v == std::numeric_limits<std::int64_t>::min() ? v : std::llabs(v);
    return a % n;
}

// Lifts a negative remainder into [0, n): -7 % 4 is -3 in C++, and adding 4 gives 1. signed_bucket
// gives 3 for the same input, so Hash and Mod keys are not interchangeable.
std::int64_t euclid_mod(std::int64_t v, std::int32_t n) {
    const std::int64_t r = v % n;
    return r < 0 ? r + n : r;
}

// The types read as signed 64-bit values under Hash and Mod. INT8 and INT16 are not among them, so
// both kinds give those types "0".
bool hash_mod_signed(DataType t) {
    return t == DataType::Int32 || t == DataType::Date || t == DataType::Int64 || t == DataType::Time ||
           t == DataType::Timestamp;
}

// The Unicode scalar values of UTF-8 text; a byte that starts no valid sequence counts as itself.
std::int64_t text_hash(std::string_view s) {
    // Unsigned arithmetic lets h * 31 + c wrap without undefined behaviour. "ab" gives 97 * 31 +
    // 98 = 3105, which signed_bucket puts in bucket 1 of 16.
    std::uint64_t h = 0;
    std::size_t i = 0;
    while (i < s.size()) {
        const auto b = static_cast<unsigned char>(s[i]);
        // One byte standing for itself is already the answer for ASCII and for a stray
        // continuation byte; a lead byte replaces it with its payload bits. The bytes C3 A9 give
        // (3 << 6) | 0x29 = 233.
        std::uint32_t c = b;
        std::size_t len = 1;
        if (b >= 0xC0 && b < 0xE0)
            len = 2, c = b & 0x1F;
        else if (b >= 0xE0 && b < 0xF0)
            len = 3, c = b & 0x0F;
        else if (b >= 0xF0 && b < 0xF8)
            len = 4, c = b & 0x07;
        if (len > 1) {
            // The length is tested before the loop, which would otherwise read past the end of a
            // text cut off inside a sequence.
            bool ok = i + len <= s.size();
            for (std::size_t k = 1; ok && k < len; ++k) {
                const auto cont = static_cast<unsigned char>(s[i + k]);
                ok = (cont & 0xC0) == 0x80;
                c = (c << 6) | (cont & 0x3F);
            }
            // The loop has already changed c, so it goes back to the lead byte. With length 1 the
            // bytes after it are then examined on their own.
            if (!ok) len = 1, c = b;
        }
        h = h * 31 + c;
        i += len;
    }
    return static_cast<std::int64_t>(h);
}

// The effect of n below 1 depends on the type: signed types use the value itself as the key, while
// unsigned types and text give "0".
std::string hash_key(const ScalarValue& v, std::int32_t n) {
    const DataType t = v.data_type();
    if (hash_mod_signed(t)) {
        return fmt::format("{}", n > 0 ? signed_bucket(v.as_i64(), n) : v.as_i64());
    }
    if (t == DataType::UInt32 || t == DataType::UInt64) {
        return fmt::format("{}", n >= 1 ? v.as_u64() % static_cast<std::uint64_t>(n) : 0);
    }
    if (t == DataType::VarChar && n >= 1 && !v.as_string().empty()) {
        return fmt::format("{}", signed_bucket(text_hash(v.as_string()), n));
    }
    return "0";
}

std::string mod_key(const ScalarValue& v, std::int32_t n) {
    // Ruling out n below 1 here also keeps the remainders below from dividing by zero.
    if (n < 1) return "0";
    const DataType t = v.data_type();
    if (hash_mod_signed(t)) return fmt::format("{}", euclid_mod(v.as_i64(), n));
    if (t == DataType::UInt32 || t == DataType::UInt64) {
        return fmt::format("{}", v.as_u64() % static_cast<std::uint64_t>(n));
    }
    if (t == DataType::VarChar) {
        // Text counts when all of it, less surrounding blanks, is an int64 number: " -7 " with n =
        // 4 gives "1". Other text shares "0" with the multiples of n.
        const auto parsed = read_decimal(trim(v.as_string()), true);
        return parsed ? fmt::format("{}", euclid_mod(*parsed, n)) : "0";
    }
    return "0";
}


// The two characters of a number p from 0 to 99 start at offset 2 * p.
constexpr char kDigitPairs[] =
    "0001020304050607080910111213141516171819202122232425262728293031323334353637383940414243444546474849"
    "5051525354555657585960616263646566676869707172737475767778798081828384858687888990919293949596979899";

// ---- keys of integer-like values written into a reused buffer (the router's path, no allocation once the
// buffer has grown)

void append_decimal(std::string& out, std::int64_t v) {
    // The longest 64-bit decimal takes 20 characters, so to_chars cannot run out of room and its
    // error code needs no test.
    char buf[24];
    const auto r = std::to_chars(buf, buf + sizeof buf, v);
    out.append(buf, r.ptr);
}

// Kept apart from append_decimal so that UINT64 values above 2^63 - 1 print as themselves and not
// as negative numbers.
void append_unsigned(std::string& out, std::uint64_t v) {
    char buf[24];
    const auto r = std::to_chars(buf, buf + sizeof buf, v);
    out.append(buf, r.ptr);
}

// Holds for v from 0 to 99; beyond that the first character would not be a digit.
void append_two_digits(std::string& out, std::int32_t v) {
    out.push_back(static_cast<char>('0' + v / 10));
    out.push_back(static_cast<char>('0' + v % 10));
}

// Must write the same text as date_partition_key for the same date, since a value can reach its
// key by either road.
void append_date_key(std::string& out, PartitionFunction::Kind kind, const CivilDate& d) {
    // Such years do not fit the fixed four-digit layout below, so year_text writes them at their
    // own width.
    if (d.year < 0 || d.year > 9999) {
        out += year_text(d.year);
        if (kind != PartitionFunction::Kind::Year) append_two_digits(out, d.month);
        if (kind == PartitionFunction::Kind::Day) append_two_digits(out, d.day);
        return;
    }
    char buf[8];
    const auto y = static_cast<std::int32_t>(d.year);
    buf[0] = static_cast<char>('0' + y / 1000);
    buf[1] = static_cast<char>('0' + y / 100 % 10);
    buf[2] = static_cast<char>('0' + y / 10 % 10);
    buf[3] = static_cast<char>('0' + y % 10);
    buf[4] = static_cast<char>('0' + d.month / 10);
    buf[5] = static_cast<char>('0' + d.month % 10);
    buf[6] = static_cast<char>('0' + d.day / 10);
    buf[7] = static_cast<char>('0' + d.day % 10);
    // All eight characters are filled in and the kind decides how many are kept: 20240115 gives
    // 2024, 202401 or the whole.
    const std::size_t n = kind == PartitionFunction::Kind::Year ? 4 : kind == PartitionFunction::Kind::Month ? 6 : 8;
    out.append(buf, n);
}

bool unsigned_type(DataType t) {
    return t == DataType::UInt8 || t == DataType::UInt16 || t == DataType::UInt32 || t == DataType::UInt64;
}

// The calendar date of an integer-like stored value of type t; as `value_date` for the same value.
std::optional<CivilDate> stored_date(DataType t, std::int64_t v) {
    switch (t) {
        case DataType::Date:
            return civil_from_days(v);
        case DataType::Timestamp:
            return civil_from_days(floor_div(v, 86400000000));
        case DataType::Int32:
        case DataType::Int64:
        case DataType::UInt32:
            return integer_date(v);
        case DataType::UInt64:
            // Stored bits of a value above 2^63-1 read negative here: no date.
            if (v < 0) return std::nullopt;
            return integer_date(v);
        default:
            return std::nullopt;
    }
}

// The key of a non-NULL stored value v of the fixed integer-like type t (unsigned types zero-extended,
// UINT64 as its bits) into `out`, cleared first.
void write_stored_key(const PartitionFunction& f, DataType t, std::int64_t v, std::string& out) {
    using K = PartitionFunction::Kind;
    out.clear();
    switch (f.kind) {
        case K::Value:
            if (unsigned_type(t)) {
                // The cast gives UINT64 values above 2^63 - 1 their size back, as they arrive here
                // as negative numbers.
                append_unsigned(out, static_cast<std::uint64_t>(v));
            } else {
                append_decimal(out, v);
            }
            return;
        case K::Day:
        case K::Month:
        case K::Year:
            // Without a date nothing is appended, and the cleared buffer stands as the empty key.
            if (const std::optional<CivilDate> d = stored_date(t, v)) append_date_key(out, f.kind, *d);
            return;
        case K::Hash:
            if (hash_mod_signed(t)) {
                // As in hash_key, a bucket count below 1 makes the value itself the key.
                append_decimal(out, f.n > 0 ? signed_bucket(v, f.n) : v);
            } else if (t == DataType::UInt32 || t == DataType::UInt64) {
                append_unsigned(out, f.n >= 1 ? static_cast<std::uint64_t>(v) % static_cast<std::uint64_t>(f.n) : 0);
            } else {
                out.push_back('0');
            }
            return;
        case K::Mod:
            // Both dividing branches test n first, so a divisor below 1 ends at "0" as in mod_key.
            if (f.n >= 1 && hash_mod_signed(t)) {
                append_decimal(out, euclid_mod(v, f.n));
            } else if (f.n >= 1 && (t == DataType::UInt32 || t == DataType::UInt64)) {
                append_unsigned(out, static_cast<std::uint64_t>(v) % static_cast<std::uint64_t>(f.n));
            } else {
                out.push_back('0');
            }
            return;
    }
}

// The plain fixed array's value of a non-NULL row as 64 bits; none for a column that is not a plain
// array of an integer-like type.
std::optional<std::int64_t> plain_stored_value(const types::ColumnArray& c, std::size_t row) {
    // The null bitmap is not consulted here, so callers test is_null first.
    switch (c.data_type()) {
// D serves as both the case label and the array's template argument, so a type cannot be paired
// with another type's array.
#define KORVEL_PARTITION_PLAIN(D)                                             \
    case DataType::D:                                                         \
        if (const auto* a = c.get_if<types::FixedArray<DataType::D>>())       \
            return static_cast<std::int64_t>(a->values[row]);                 \
        return std::nullopt;
        KORVEL_PARTITION_PLAIN(Int8)
        KORVEL_PARTITION_PLAIN(Int16)
        KORVEL_PARTITION_PLAIN(Int32)
        KORVEL_PARTITION_PLAIN(Int64)
        KORVEL_PARTITION_PLAIN(UInt8)
        KORVEL_PARTITION_PLAIN(UInt16)
        KORVEL_PARTITION_PLAIN(UInt32)
        KORVEL_PARTITION_PLAIN(UInt64)
        KORVEL_PARTITION_PLAIN(Decimal)
        KORVEL_PARTITION_PLAIN(Date)
        KORVEL_PARTITION_PLAIN(Time)
        KORVEL_PARTITION_PLAIN(Timestamp)
        KORVEL_PARTITION_PLAIN(Interval)
#undef KORVEL_PARTITION_PLAIN
        default:
            return std::nullopt;
    }
}

// The common date-partitioned insert: an integer column of YYYYMMDD values, written straight into the
// key buffer. False when the value takes another road of the integer rule (the same key then follows).
bool write_digits_date_key(PartitionFunction::Kind kind, DataType t, std::int64_t v, std::string& out) {
    using K = PartitionFunction::Kind;
    // A false return leaves `out` untouched, and the caller then builds the key with
    // write_stored_key.
    if ((kind != K::Day && kind != K::Month && kind != K::Year) ||
        (t != DataType::Int64 && t != DataType::Int32 && t != DataType::UInt32)) {
        return false;
    }
    const std::uint64_t a = magnitude(v);
    if (a < 10000101 || a > 99991231) return false;  // four-digit years only
    const auto y = static_cast<std::int32_t>(a / 10000);
    const auto m = static_cast<std::int32_t>(a / 100 % 100);
    const auto d = static_cast<std::int32_t>(a % 100);
    // Every month has 28 days, so days_in_month is called just for days 29 and up.
    if (m < 1 || m > 12 || d < 1 || (d > 28 && d > base::civil::days_in_month(y, m))) return false;
    // The digits are the key's: two at a time from the value itself.
    const auto lo4 = static_cast<std::uint32_t>(m * 100 + d);
    char buf[8];
    // For 20240115, y / 100 = 20, y % 100 = 24 and lo4 = 115, which splits into 01 and 15.
    std::memcpy(buf, kDigitPairs + 2 * (y / 100), 2);
    std::memcpy(buf + 2, kDigitPairs + 2 * (y % 100), 2);
    std::memcpy(buf + 4, kDigitPairs + 2 * (lo4 / 100), 2);
    std::memcpy(buf + 6, kDigitPairs + 2 * (lo4 % 100), 2);
    out.assign(buf, kind == K::Year ? 4 : kind == K::Month ? 6 : 8);
    return true;
}

// The router remembers a key for these types alone. For the rest, UINT64 among them, it builds the
// key anew on each call.
bool router_cacheable_type(DataType t) {
    return t == DataType::Int32 || t == DataType::Int64 || t == DataType::UInt32 || t == DataType::Date ||
           t == DataType::Time || t == DataType::Timestamp;
}

// The values [lo, hi] of type t that share v's date key: the day, month or year around v for DATE and
// TIMESTAMP; v alone otherwise (integers read as dates or instants by magnitude have no simple period).
void key_period(const PartitionFunction& f, DataType t, std::int64_t v, std::int64_t& lo, std::int64_t& hi) {
    using K = PartitionFunction::Kind;
    // Set first so that each early return below leaves the one-value range, which is correct for
    // any kind.
    lo = hi = v;
    if ((f.kind != K::Day && f.kind != K::Month && f.kind != K::Year) ||
        (t != DataType::Date && t != DataType::Timestamp)) {
        return;
    }
    const std::int64_t unit = t == DataType::Date ? 1 : 86400000000;
    const std::int64_t day = floor_div(v, unit);
    // Days are half-open, [first, next). Under Day a TIMESTAMP of 90000000000 is on day 1, so the
    // range becomes 86400000000 to 172799999999.
    std::int64_t first = day, next = day + 1;
    if (f.kind != K::Day) {
        const CivilDate d = civil_from_days(day);
        if (f.kind == K::Month) {
            first = base::civil::days_from_civil(d.year, d.month, 1);
            next = d.month == 12 ? base::civil::days_from_civil(d.year + 1, 1, 1)
                                 : base::civil::days_from_civil(d.year, d.month + 1, 1);
        } else {
            first = base::civil::days_from_civil(d.year, 1, 1);
            next = base::civil::days_from_civil(d.year + 1, 1, 1);
        }
    }
    std::int64_t start = 0, end = 0;
    // Near the ends of the int64 range a period's bounds may not fit in microseconds. Both
    // products go to locals, so an overflow in either leaves lo and hi at v.
    if (__builtin_mul_overflow(first, unit, &start) || __builtin_mul_overflow(next, unit, &end)) return;
    lo = start;
    hi = end - 1;
}

}  // namespace

// The parameter is passed along for each kind, although the Value and date kinds do not use n.
std::optional<PartitionFunction> from_table(catalog::schema::PartitionType type, std::int32_t param) {
    using catalog::schema::PartitionType;
    using K = PartitionFunction::Kind;
    switch (type) {
        case PartitionType::None:
            return std::nullopt;
        case PartitionType::Value:
            return PartitionFunction{K::Value, param};
        case PartitionType::Day:
            return PartitionFunction{K::Day, param};
        case PartitionType::Year:
            return PartitionFunction{K::Year, param};
        case PartitionType::Month:
            return PartitionFunction{K::Month, param};
        case PartitionType::Hash:
            return PartitionFunction{K::Hash, param};
        case PartitionType::Mod:
            return PartitionFunction{K::Mod, param};
    }
    return std::nullopt;
}

// A NULL, a value without a date and a kind that is not a date kind all give none.
// partition_key_for_value turns that into the empty key, so under a date kind NULLs and undated
// values share one partition.
std::optional<std::string> date_partition_key(const PartitionFunction& f, const ScalarValue& value) {
    using K = PartitionFunction::Kind;
    if (f.kind != K::Day && f.kind != K::Month && f.kind != K::Year) return std::nullopt;
    if (value.is_null()) return std::nullopt;
    const std::optional<CivilDate> d = value_date(value);
    if (!d) return std::nullopt;
    std::string out = year_text(d->year);
    if (f.kind != K::Year) out += fmt::format("{:02}", d->month);
    if (f.kind == K::Day) out += fmt::format("{:02}", d->day);
    return out;
}

std::string partition_key_for_value(const PartitionFunction& f, const ScalarValue& value) {
    using K = PartitionFunction::Kind;
    switch (f.kind) {
        case K::Hash:
            // NULL is settled here because hash_key and mod_key read the value without testing for
            // it.
            return value.is_null() ? "0" : hash_key(value, f.n);
        case K::Mod:
            return value.is_null() ? "0" : mod_key(value, f.n);
        case K::Value:
            return types::value_order::value_text(value).value_or(std::string());
        case K::Day:
        case K::Month:
        case K::Year:
            return date_partition_key(f, value).value_or(std::string());
    }
    return {};
}

std::string value_text(const types::ColumnArray& column, std::size_t row) {
    // Has to come first, since the reads below take the row's slot without asking whether it is
    // NULL.
    if (column.is_null(row)) return {};
    if (const auto* text = column.get_if<types::VarCharArray>()) return std::string(text->data.string_at(row));
    if (const std::optional<std::int64_t> v = plain_stored_value(column, row)) {
        std::string out;
        write_stored_key(PartitionFunction{PartitionFunction::Kind::Value, 0}, column.data_type(), *v, out);
        return out;
    }
    return types::value_order::value_text(column.scalar(row)).value_or(std::string());
}

std::string partition_key_for_row(const PartitionFunction& f, const types::ColumnArray& column, std::size_t row) {
    if (f.kind == PartitionFunction::Kind::Value) return value_text(column, row);
    if (!column.is_null(row)) {
        // A plain integer-like row skips building a ScalarValue. NULLs, text and columns in other
        // forms go through column.scalar below.
        if (const std::optional<std::int64_t> v = plain_stored_value(column, row)) {
            std::string out;
            write_stored_key(f, column.data_type(), *v, out);
            return out;
        }
    }
    return partition_key_for_value(f, column.scalar(row));
}

PartitionRouter::PartitionRouter(PartitionFunction f, const types::ColumnArray& column)
    : function_(f), column_(column), type_(column.data_type()) {
    cacheable_ = router_cacheable_type(type_);
    plain_ = cacheable_ && !column.is_view();
    // The raw pointer is set just when no row is NULL, because reads through it skip the null
    // bitmap.
    if (plain_ && !column.null_bitmap().any_set() &&
        (type_ == DataType::Int64 || type_ == DataType::Time || type_ == DataType::Timestamp)) {
        i64_values_ = type_ == DataType::Int64  ? column.as<types::Int64Array>().values.data()
                      : type_ == DataType::Time ? column.as<types::TimeArray>().values.data()
                                                : column.as<types::TimestampArray>().values.data();
    }
}

std::int64_t PartitionRouter::plain_value(std::size_t row) const {
    if (i64_values_ != nullptr) return i64_values_[row];
    return *plain_stored_value(column_, row);
}

std::string_view PartitionRouter::key_for_row_slow(std::size_t row) {
    // No range is recorded for these types, so fast_values_ stays null and each row comes back
    // here.
    if (!cacheable_) {
        cached_key_ = partition_key_for_row(function_, column_, row);
        return cached_key_;
    }
    // These rows use their own buffer, which leaves cached_key_ and the view into it intact for
    // later rows of the cached range.
    if (!plain_ || (i64_values_ == nullptr && column_.is_null(row))) {
        scratch_key_ = partition_key_for_row(function_, column_, row);
        return scratch_key_;
    }
    const std::int64_t v = plain_value(row);
    // One unsigned compare checks both ends: a v below cached_lo_ wraps to a huge difference. With
    // a range of 100 to 109 the span is 9, and v = 99 gives 2^64 - 1.
    if (cache_valid_ && static_cast<std::uint64_t>(v) - static_cast<std::uint64_t>(cached_lo_) <= cached_span_) {
        return cached_view_;
    }
    if (!write_digits_date_key(function_.kind, type_, v, cached_key_)) {
        write_stored_key(function_, type_, v, cached_key_);
    }
    std::int64_t hi = v;
    cached_lo_ = v;
    // Other types keep a range of one value, so for them a hit needs an equal value.
    if (type_ == DataType::Date || type_ == DataType::Timestamp) key_period(function_, type_, v, cached_lo_, hi);
    cached_span_ = static_cast<std::uint64_t>(hi) - static_cast<std::uint64_t>(cached_lo_);
    cache_valid_ = true;
    // The view is taken again after each rewrite, as the string may have moved or changed length.
    cached_view_ = cached_key_;
    // The inline path opens once a key is cached. Earlier, the initial range of 0 to 0 would match
    // a value of 0 and return a view of no key.
    fast_values_ = i64_values_;
    return cached_view_;
}

}  // namespace korvel::storage::partition_function
