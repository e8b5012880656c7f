/*
 * Converts one scanned literal into the value type of its column and appends it. convert_literal
 * picks a helper by column type; the helper parses the text strictly, checks the range and only
 * then pushes, so a failed conversion adds no value to the column. Failures are thrown as SQL
 * errors and never signalled by a return value. Quoted dates, timestamps and strings follow the
 * rules of the parsed road, so a literal is stored alike on both.
 */
#include "sql/execution/dml_insert/fast_literal.h"

#include <algorithm>
#include <limits>
#include <optional>
#include <string>

#include <fmt/format.h>

#include "base/ascii.h"
#include "sql/functions/date.h"
#include "sql/functions/number_text.h"
#include "types/scalar_value.h"

namespace korvel::sql::execution::dml_insert::fast {

using types::ColumnArray;
using types::DataType;
using types::ScalarValue;
namespace date = functions::date;

namespace {

bool lit_is_digit(char c) { return c >= '0' && c <= '9'; }

// Like the other builders here, it returns the error and leaves the throw to the caller, where the
// end of the path stays visible.
DbError lit_invalid_integer(std::string_view text) {
    return DbError::sql(fmt::format("invalid integer literal '{}'", text));
}
DbError lit_integer_overflow(std::string_view text) { return DbError::sql(fmt::format("value '{}' overflows", text)); }
DbError lit_invalid_decimal(std::string_view text) {
    return DbError::sql(fmt::format("invalid DECIMAL literal '{}'", text));
}
DbError lit_decimal_overflow(std::string_view text) {
    return DbError::sql(fmt::format("decimal value '{}' overflows", text));
}

template <DataType D>
void lit_push(ColumnArray& column, types::element_t<D> value) {
    // The null bits are padded to the count before the push, so the unset bit added last belongs
    // to the new value. Padding after the push would leave the bits one ahead of the values.
    auto& a = column.as<types::FixedArray<D>>();
    a.nulls.pad_to(a.values.size());
    a.values.push_back(value);
    a.nulls.push_unset();
}

// Quoted text as the parser reads it: every doubled quote stands for one.
std::string lit_unescape(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        out += text[i];
        // The first quote of a pair has just been copied, so only the second is skipped: it''s
        // becomes it's, and four quotes in a row become two.
        if (text[i] == '\'' && i + 1 < text.size() && text[i + 1] == '\'') ++i;
    }
    return out;
}

// Quoted DATE and TIMESTAMP text gets the value the parsed road gives it, so one literal stores one value
// whichever road the statement takes; none where that road has no value for it.
std::optional<std::int64_t> lit_parsed_road_value(const ScannedLiteral& literal, DataType type,
                                                  std::int32_t tz_offset_hours) {
    const std::string text = lit_unescape(literal.text);
    if (type == DataType::Timestamp) return date::parse_timestamp_literal(text, tz_offset_hours);
    const std::optional<std::int64_t> micros = date::parse_datetime_text(text, tz_offset_hours);
    if (!micros) return std::nullopt;
    // A DATE is read as a full date and time, and only its day is kept.
    return date::day_of_micros(*micros);
}

template <DataType D>
void lit_push_signed(ColumnArray& column, std::string_view text) {
    using T = types::element_t<D>;
    // Parsed at 64 bits and then narrowed, which gives two overflow errors: 300 for an 8-bit
    // column fails the check below and names the type, while a number beyond 64 bits already fails
    // in the parser.
    const std::int64_t v = parse_i64_literal(text);
    if (v < std::numeric_limits<T>::min() || v > std::numeric_limits<T>::max()) {
        throw signed_overflow_error(v, types::data_type_sql_name(D));
    }
    lit_push<D>(column, static_cast<T>(v));
}

template <DataType D>
void lit_push_unsigned(ColumnArray& column, std::string_view text) {
    using T = types::element_t<D>;
    // Zero needs no lower check, since the parsed value is unsigned; only the upper bound of the
    // narrower type is tested.
    const std::uint64_t v = parse_u64_literal(text);
    if (v > std::numeric_limits<T>::max()) throw unsigned_overflow_error(v, types::data_type_sql_name(D));
    lit_push<D>(column, static_cast<T>(v));
}

// Takes exactly 1, 0, true and false, the words in any case. Other spellings of a number, such as
// 01 or +1, are errors.
void lit_push_bool(ColumnArray& column, std::string_view text) {
    bool v = false;
    if (text == "1" || common::ascii_iequals(text, "true")) {
        v = true;
    } else if (!(text == "0" || common::ascii_iequals(text, "false"))) {
        throw DbError::sql(fmt::format("invalid BOOL literal '{}'", text));
    }
    lit_push<DataType::Bool>(column, v ? 1 : 0);
}

std::int64_t lit_decimal(std::string_view text, std::int32_t scale) {
    if (scale < 0) throw DbError::sql(fmt::format("invalid decimal scale {}", scale));
    std::size_t i = 0;
    bool negative = false;
    if (i < text.size() && (text[i] == '+' || text[i] == '-')) negative = text[i++] == '-';
    std::int64_t v = 0;
    // Appends one digit to the magnitude, checking both the multiplication and the addition. The
    // sign stays out until the return, so rounding can always add one.
    const auto take = [&](char c) {
        if (__builtin_mul_overflow(v, 10, &v) || __builtin_add_overflow(v, c - '0', &v)) {
            throw lit_decimal_overflow(text);
        }
    };
    // Remembers whether a digit stood before the point, because "5." is accepted and "." is not.
    bool integer_digits = false;
    if (i < text.size() && lit_is_digit(text[i])) {
        while (i < text.size() && lit_is_digit(text[i])) take(text[i++]);
        integer_digits = true;
        if (i < text.size() && text[i] != '.') throw lit_invalid_decimal(text);
    } else if (i >= text.size() || text[i] != '.') {
        throw lit_invalid_decimal(text);
    }
    std::int32_t filled = 0;
    if (i < text.size() && text[i] == '.') {
        ++i;
        // Takes at most scale fraction digits; the rest stay unread for the rounding step.
        while (filled < scale && i < text.size()) {
            if (!lit_is_digit(text[i])) throw lit_invalid_decimal(text);
            take(text[i++]);
            ++filled;
        }
    }
    // Without integer digits at least one fraction digit must have been taken, so .5 is valid at
    // scale 1 but refused at scale 0.
    if (!integer_digits && filled == 0) throw lit_invalid_decimal(text);
    // Fills missing places with zeros: 1.5 at scale 3 stands at 15 after one digit and becomes
    // 1500.
    for (std::int32_t k = filled; k < scale; ++k) {
        if (__builtin_mul_overflow(v, 10, &v)) throw lit_decimal_overflow(text);
    }
    if (i < text.size()) {
        // Half away from zero on the magnitude; the digits past the first one only have to be digits.
        for (std::size_t k = i; k < text.size(); ++k) {
            if (!lit_is_digit(text[k])) throw lit_invalid_decimal(text);
        }
        // The carry can itself overflow when the magnitude is already at the 64-bit maximum.
        if (text[i] >= '5' && __builtin_add_overflow(v, 1, &v)) throw lit_decimal_overflow(text);
    }
    return negative ? -v : v;
}

void lit_push_date(ColumnArray& column, const ScannedLiteral& literal, std::int32_t tz_offset_hours) {
    if (literal.kind == LiteralKind::Quoted) {
        // Quoted text that is no date falls through to the day count below, so a quoted integer
        // can still be stored, and other text is reported as an invalid integer literal.
        if (const auto day = lit_parsed_road_value(literal, DataType::Date, tz_offset_hours)) {
            lit_push<DataType::Date>(column, static_cast<std::int32_t>(*day));
            return;
        }
    }
    // A bare token is a day count only: the parsed road reads 2024-01-01 unquoted as arithmetic.
    const std::int64_t v = parse_i64_literal(literal.text);
    if (v < std::numeric_limits<std::int32_t>::min() || v > std::numeric_limits<std::int32_t>::max()) {
        throw signed_overflow_error(v, "DATE");
    }
    lit_push<DataType::Date>(column, static_cast<std::int32_t>(v));
}

void lit_push_timestamp(ColumnArray& column, const ScannedLiteral& literal, std::int32_t tz_offset_hours) {
    if (literal.kind == LiteralKind::Quoted) {
        // As with DATE, quoted text without a timestamp value falls through to the integer
        // reading. No range check follows there, because the column stores the full 64 bits.
        if (const auto micros = lit_parsed_road_value(literal, DataType::Timestamp, tz_offset_hours)) {
            lit_push<DataType::Timestamp>(column, *micros);
            return;
        }
    }
    // A bare integer is the stored microseconds, never seconds or milliseconds.
    lit_push<DataType::Timestamp>(column, parse_i64_literal(literal.text));
}

void lit_push_varchar(ColumnArray& column, const ScannedLiteral& literal) {
    auto& a = column.as<types::VarCharArray>();
    a.nulls.pad_to(a.data.len());
    if (literal.kind == LiteralKind::Quoted) {
        // Without a doubled quote the bytes are pushed straight from the statement, which spares a
        // temporary string for the common case.
        if (literal.text.find("''") == std::string_view::npos) {
            a.data.push_str(literal.text);
        } else {
            a.data.push_str(lit_unescape(literal.text));
        }
    } else {
        // A bare number or truth value is stored as the parsed road stores it: the text of its value.
        std::optional<std::string> text;
        if (common::ascii_iequals(literal.text, "true") || common::ascii_iequals(literal.text, "false")) {
            text = ScalarValue::boolean(common::ascii_iequals(literal.text, "true")).to_text();
        } else {
            try {
                // Integers are tried before floats so that large ones keep their digits:
                // 9007199254740993 read as a double would become 9007199254740992. Going through
                // the value also drops a plus sign and leading zeros, so 007 loses its zeros.
                text = ScalarValue::int64(parse_i64_literal(literal.text)).to_text();
            } catch (const DbError&) {
                // Reached for fractions and exponents, and for integers beyond 64 bits, which are
                // then stored as the text of a double.
                if (const std::optional<double> f = functions::number_text::parse_f64(literal.text)) {
                    text = ScalarValue::float64(*f).to_text();
                }
            }
        }
        // A token that is neither an integer nor a float is stored as written.
        a.data.push_str(text ? std::string_view(*text) : literal.text);
    }
    a.nulls.push_unset();
}

}  // namespace

// Takes the parsed value, not the text, so +300 is reported as 300.
DbError signed_overflow_error(std::int64_t value, std::string_view type_name) {
    return DbError::sql(fmt::format("value '{}' overflows {}", value, type_name));
}

DbError unsigned_overflow_error(std::uint64_t value, std::string_view type_name) {
    return DbError::sql(fmt::format("value '{}' overflows {}", value, type_name));
}

// Accepts one optional sign and then digits up to the end; white space, a point or a lone sign is
// an invalid literal. For -12 the loop builds 1 and then 12, and the sign is applied last.
std::int64_t parse_i64_literal(std::string_view text) {
    std::size_t i = 0;
    bool negative = false;
    if (!text.empty() && (text[0] == '+' || text[0] == '-')) {
        negative = text[0] == '-';
        i = 1;
    }
    if (i >= text.size()) throw lit_invalid_integer(text);
    std::int64_t v = 0;
    for (; i < text.size(); ++i) {
        if (!lit_is_digit(text[i])) throw lit_invalid_integer(text);
        if (__builtin_mul_overflow(v, 10, &v) || __builtin_add_overflow(v, text[i] - '0', &v)) {
            throw lit_integer_overflow(text);
        }
    }
    return negative ? -v : v;
}

std::uint64_t parse_u64_literal(std::string_view text) {
    if (const std::optional<std::uint64_t> v = functions::number_text::parse_u64(text)) return *v;
    // The number has been refused by now, and the rest only chooses the message:
    // 18446744073709551616 is all digits and so an overflow, while 12x is an invalid literal.
    const std::string_view digits = !text.empty() && text[0] == '+' ? text.substr(1) : text;
    const bool only_digits = !digits.empty() && std::all_of(digits.begin(), digits.end(), lit_is_digit);
    throw only_digits ? lit_integer_overflow(text) : lit_invalid_integer(text);
}

double parse_f64_literal(std::string_view text) {
    // Reached by a quoted empty string; a bare token is never empty.
    if (text.empty()) throw DbError::sql("cannot parse float from empty string");
    if (const std::optional<double> v = functions::number_text::parse_f64(text)) return *v;
    throw DbError::sql("invalid float literal");
}

// The caller handles NULL first, as append_literal does, because nullability is not known here.
// scale matters to DECIMAL alone, and the offset to quoted DATE and TIMESTAMP text.
void convert_literal(ColumnArray& column, const ScannedLiteral& literal, std::int32_t scale,
                     std::int32_t tz_offset_hours) {
    if (literal.kind == LiteralKind::Null) throw DbError::sql("unexpected NULL");
    // Done once here, before a helper takes the concrete array with as<>; the helpers do not do it
    // themselves.
    column.make_plain();
    // Most cases ignore the literal's kind, so '42' and 42 store the same number. Only the date,
    // timestamp and string helpers need to know about the quotes.
    const std::string_view text = literal.text;
    switch (column.data_type()) {
        case DataType::Bool: return lit_push_bool(column, text);
        case DataType::Int8: return lit_push_signed<DataType::Int8>(column, text);
        case DataType::Int16: return lit_push_signed<DataType::Int16>(column, text);
        case DataType::Int32: return lit_push_signed<DataType::Int32>(column, text);
        case DataType::Int64: return lit_push<DataType::Int64>(column, parse_i64_literal(text));
        // TIME, and INTERVAL below, take only an integer, which is stored unchanged.
        case DataType::Time: return lit_push<DataType::Time>(column, parse_i64_literal(text));
        case DataType::Interval: return lit_push<DataType::Interval>(column, parse_i64_literal(text));
        case DataType::UInt8: return lit_push_unsigned<DataType::UInt8>(column, text);
        case DataType::UInt16: return lit_push_unsigned<DataType::UInt16>(column, text);
        case DataType::UInt32: return lit_push_unsigned<DataType::UInt32>(column, text);
        case DataType::UInt64: return lit_push<DataType::UInt64>(column, parse_u64_literal(text));
        case DataType::Float32:
            return lit_push<DataType::Float32>(column, static_cast<float>(parse_f64_literal(text)));
        case DataType::Float64: return lit_push<DataType::Float64>(column, parse_f64_literal(text));
        case DataType::Decimal: return lit_push<DataType::Decimal>(column, lit_decimal(text, scale));
        case DataType::Date: return lit_push_date(column, literal, tz_offset_hours);
        case DataType::Timestamp: return lit_push_timestamp(column, literal, tz_offset_hours);
        case DataType::VarChar: return lit_push_varchar(column, literal);
        // Fails the statement for a value given to such a column. A NULL never gets this far, as
        // append_literal pushes it directly.
        case DataType::Blob:
        case DataType::Vector:
            throw DbError::sql(
                fmt::format("fast INSERT does not support {} literal", types::data_type_sql_name(column.data_type())));
    }
    // The switch has no default, so compilers that warn about unhandled enumerators point out a
    // newly added type; a value outside the listed cases ends here.
    throw InternalFault("convert_literal: unknown column type");
}

}  // namespace korvel::sql::execution::dml_insert::fast
