// CAST and the conversion functions. `cast` reports what it cannot convert (text to BLOB gives its bytes;
// nothing else converts to TIME, INTERVAL, BLOB or VECTOR); to_int, to_float, to_string and to_bool give
// NULL instead.

#include <cmath>

#include <fmt/format.h>

#include "base/error.h"
#include "sql/functions/args.h"
#include "sql/functions/case_map.h"
#include "sql/functions/date.h"
#include "sql/functions/number_text.h"
#include "sql/functions/registry.h"
#include "sql/functions/scalar_utils.h"
#include "sql/functions/utf8.h"

namespace korvel::sql::execution::functions {

namespace {

using args::Args;
using types::DataType;
using types::ScalarValue;
namespace su = helpers::scalar_utils;

[[noreturn]] void fail_cast_types(DataType from, DataType to) {
    throw DbError::sql(fmt::format("cannot CAST {} to {}", types::data_type_sql_name(from), types::data_type_sql_name(to)));
}

// Declared ahead because `cast_fn` sends text bound for a float type through it.
ScalarValue to_float_fn(Args a);

// Takes the whole argument list because the scale is its optional third entry. A value with an
// exact integer reading is scaled as an integer; text and floats go through a double, with their
// text handed to the scaler as well.
ScalarValue cast_to_decimal(const ScalarValue& v, Args a) {
    // A scale that is absent, NULL or of a type `args::count` does not take counts as 0.
    const std::int64_t scale = args::count(a, 2).value_or(0);
    // Checked as 64 bits before narrowing: cast first, a scale of 4294967298 would pass as 2.
    if (scale < 0 || scale > 18) throw DbError::sql(fmt::format("invalid decimal scale {} in CAST", scale));
    const auto s = static_cast<std::uint32_t>(scale);
    if (const auto i = v.to_i128()) return ScalarValue::decimal(su::scale_integer_to_decimal(*i, s));
    if (v.data_type() == DataType::VarChar) {
        const std::string_view text = utf8::trim(v.as_string());
        const auto x = number_text::parse_f64(text);
        if (!x) fail_cast_types(DataType::VarChar, DataType::Decimal);
        return ScalarValue::decimal(su::scale_float_to_decimal(*x, s, text));
    }
    if (types::is_float(v.data_type())) {
        return ScalarValue::decimal(su::scale_float_to_decimal(v.as_f64(), s, *v.to_text()));
    }
    fail_cast_types(v.data_type(), DataType::Decimal);
}

// An INT64 is taken as a day number; a text may carry a time of day, which is dropped.
ScalarValue cast_to_date(const ScalarValue& v) {
    switch (v.data_type()) {
        case DataType::Date: return v;
        case DataType::Int64: {
            const std::int64_t d = v.as_i64();
            // DATE holds a 32-bit day, so a larger number has to fail before the cast could change
            // it.
            if (d < INT32_MIN || d > INT32_MAX) throw DbError::sql(fmt::format("value '{}' overflows DATE", d));
            return ScalarValue::date(static_cast<std::int32_t>(d));
        }
        case DataType::VarChar: {
            const auto micros = date::parse_datetime_text(v.as_string(), 0);
            if (!micros) return ScalarValue::null(DataType::Date);
            // Rounds down: '1969-12-31 23:00:00' is -3600000000 microseconds and lands on day -1,
            // not day 0. The day of any 64-bit microsecond count fits 32 bits.
            return ScalarValue::date(date::day_of_micros(*micros));
        }
        default: fail_cast_types(v.data_type(), DataType::Date);
    }
}

ScalarValue cast_to_timestamp(const ScalarValue& v) {
    switch (v.data_type()) {
        case DataType::Timestamp: return v;
        // The size of the number decides whether it means seconds, milliseconds or microseconds.
        case DataType::Int64: return ScalarValue::timestamp(date::epoch_number_to_micros(v.as_i64()));
        // Text that reads as a whole number follows the same rule as an INT64; other text is read
        // as a date with an optional time.
        case DataType::VarChar: return ScalarValue::timestamp(date::parse_timestamp_literal(v.as_string(), 0));
        default: fail_cast_types(v.data_type(), DataType::Timestamp);
    }
}

// Text to an integer type: an exact integer, else a finite float truncated toward zero; a number outside
// the 64-bit range fails with the target's range message showing the text.
// UINT64 also takes the numbers above the signed range, which a 64-bit signed reading would refuse.
ScalarValue text_to_integer(std::string_view raw, DataType target) {
    // Trimmed once for all the readings below and for the range message.
    const std::string_view text = utf8::trim(raw);
    // The exact reading comes first because a double cannot hold every 64-bit integer:
    // 9007199254740993 would come back as 9007199254740992. Fitting the value to a narrower target
    // is left to `cast_scalar`.
    if (const auto i = number_text::parse_i64(text)) return su::cast_scalar(ScalarValue::int64(*i), target);
    if (target == DataType::UInt64) {
        if (const auto u = number_text::parse_u64(text)) return ScalarValue::uint64(*u);
    }
    const auto x = number_text::parse_f64(text);
    // Infinity and NaN have no integer value and give NULL, like text that is no number. This has
    // to precede the conversions below, which are undefined for them.
    if (!x || !std::isfinite(*x)) return ScalarValue::null(target);
    // 18446744073709551616 is 2^64, the first value too large, hence the strict comparison. '1e19'
    // is accepted here although it lies above the signed range.
    if (target == DataType::UInt64 && *x >= 0 && std::trunc(*x) < 18446744073709551616.0) {
        return ScalarValue::uint64(static_cast<std::uint64_t>(std::trunc(*x)));
    }
    // '1e30' ends here for an INT64 target. The conversion on the next line relies on this check,
    // since casting a double outside the range is undefined.
    if (!number_text::fits_i64(*x)) su::fail_integer_range(target, *x > 0, text);
    return su::cast_scalar(ScalarValue::int64(static_cast<std::int64_t>(std::trunc(*x))), target);
}

// The target is carried by the type of the second argument; its value is not read. DECIMAL, DATE
// and TIMESTAMP have their own rules, text has its own routes to integers, floats and BLOB, and
// the rest goes to `cast_scalar`.
ScalarValue cast_fn(Args a) {
    if (a.size() < 2) throw DbError::sql("cast() requires a target type argument");
    const ScalarValue& v = a[0];
    const DataType target = a[1].data_type();
    // Decided before the target is looked at, so a NULL casts to a NULL even with a scale that
    // would otherwise be refused.
    if (v.is_null()) return ScalarValue::null(target);
    switch (target) {
        case DataType::Decimal: return cast_to_decimal(v, a);
        case DataType::Date: return cast_to_date(v);
        case DataType::Timestamp: return cast_to_timestamp(v);
        default: break;
    }
    if (v.data_type() == DataType::VarChar) {
        if (types::is_integer(target)) return text_to_integer(v.as_string(), target);
        if (types::is_float(target)) {
            // `to_float_fn` expects an argument list, so the value is wrapped in one. It answers
            // in FLOAT64, which `cast_scalar` then brings to the target.
            const ScalarValue one[] = {v};
            return su::cast_scalar(to_float_fn(one), target);
        }
        if (target == DataType::Blob) {
            const std::string& text = v.as_string();
            // The bytes are copied as stored; no hex or escape notation is interpreted.
            return ScalarValue::blob(ScalarValue::Bytes(text.begin(), text.end()));
        }
    }
    // The value is of the type the call is typed by, or the cast fails: a value of another type would
    // reach a column of the target's type.
    ScalarValue out = su::cast_scalar(v, target);
    if (out.data_type() != target) fail_cast_types(v.data_type(), target);
    return out;
}

ScalarValue to_int_fn(Args a) {
    const ScalarValue* v = args::at(a, 0);
    if (!v || v->is_null()) return ScalarValue::null(DataType::Int64);
    switch (v->data_type()) {
        case DataType::Bool:
        case DataType::Int32:
        case DataType::Int64: return ScalarValue::int64(v->as_i64());
        case DataType::Float32:
        // A plain cast would be undefined for a float outside the 64-bit range.
        case DataType::Float64: return ScalarValue::int64(number_text::saturating_i64(v->as_f64()));
        // There is no second try as a float here, unlike in `text_to_integer`.
        case DataType::VarChar: return ScalarValue::int64(number_text::parse_i64(v->as_string()));
        default: return ScalarValue::null(DataType::Int64);
    }
}

ScalarValue to_float_fn(Args a) {
    const ScalarValue* v = args::at(a, 0);
    if (!v || v->is_null()) return ScalarValue::null(DataType::Float64);
    switch (v->data_type()) {
        case DataType::Int32:
        case DataType::Int64: return ScalarValue::float64(static_cast<double>(v->as_i64()));
        case DataType::Float32:
        case DataType::Float64: return ScalarValue::float64(v->as_f64());
        case DataType::VarChar: return ScalarValue::float64(number_text::parse_f64(v->as_string()));
        default: return ScalarValue::null(DataType::Float64);
    }
}

ScalarValue to_string_fn(Args a) {
    const ScalarValue* v = args::at(a, 0);
    // Only an absent argument is decided here; a present one is turned into text by its own
    // `to_text`.
    return v ? ScalarValue::varchar(v->to_text()) : ScalarValue::null(DataType::VarChar);
}

ScalarValue to_bool_fn(Args a) {
    const ScalarValue* v = args::at(a, 0);
    if (!v || v->is_null()) return ScalarValue::null(DataType::Bool);
    switch (v->data_type()) {
        case DataType::Bool: return *v;
        case DataType::Int32:
        case DataType::Int64: return ScalarValue::boolean(v->as_i64() != 0);
        case DataType::Float64: return ScalarValue::boolean(v->as_f64() != 0);  // NaN is true
        case DataType::VarChar: {
            // Lower-cased so that 'YES' and 'True' match. Any other text is FALSE and not NULL,
            // including ' true ', since nothing trims the blanks.
            std::string lower;
            case_map::append_lower(lower, v->as_string());
            return ScalarValue::boolean(lower == "1" || lower == "yes" || lower == "true");
        }
        default: return ScalarValue::null(DataType::Bool);
    }
}

const FunctionEntry kCastEntries[] = {
    {"cast", cast_fn},
    {"to_int", to_int_fn},
    {"to_float", to_float_fn},
    {"to_string", to_string_fn},
    {"to_bool", to_bool_fn},
};

}  // namespace

// The span refers to a static array, so it stays valid after the call.
std::span<const FunctionEntry> cast_functions() { return kCastEntries; }

}  // namespace korvel::sql::execution::functions
