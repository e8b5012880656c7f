#include "sql/execution/filter/arith_scalars.h"

#include <cmath>
#include <compare>
#include <cstdint>
#include <limits>
#include <optional>

#include "sql/execution/functions/date.h"
#include "types/value_order.h"

namespace korvel::sql::execution::filter {

using parser::BinaryOperator;
using types::DataType;
using types::ScalarValue;

namespace {

// TRUE, FALSE or unknown: a NULL and any value that is not a BOOL are unknown.
std::optional<bool> truth(const ScalarValue& v) {
    if (v.data_type() != DataType::Bool || v.is_null()) return std::nullopt;
    return v.as_bool();
}

// A text compared with a DATE or TIMESTAMP is read as that type; unreadable text becomes its NULL.
ScalarValue adapt_text(const ScalarValue& text, DataType target) {
    namespace date = functions::date;
    if (target == DataType::Date) {
        const auto micros = date::parse_datetime_text(text.as_string(), 0);
        return ScalarValue::date(micros ? std::optional<std::int32_t>(date::day_of_micros(*micros)) : std::nullopt);
    }
    return ScalarValue::timestamp(date::parse_timestamp_literal(text.as_string(), 0));
}

bool is_temporal_target(DataType t) { return t == DataType::Date || t == DataType::Timestamp; }

ScalarValue compare(ScalarValue l, BinaryOperator op, ScalarValue r) {
    if (l.data_type() == DataType::VarChar && is_temporal_target(r.data_type())) l = adapt_text(l, r.data_type());
    if (r.data_type() == DataType::VarChar && is_temporal_target(l.data_type())) r = adapt_text(r, l.data_type());
    if (l.is_null() || r.is_null()) return ScalarValue::null(DataType::Bool);

    std::optional<std::weak_ordering> c;
    if (l.data_type() == DataType::Bool && r.data_type() == DataType::Bool) {
        c = types::value_order::order_of(l.as_bool(), r.as_bool());
    } else {
        c = l.partial_cmp(r);
        if (!c && l.data_type() == r.data_type()) {
            if (l.data_type() == DataType::VarChar) {
                c = types::value_order::bytes_order(l.as_string(), r.as_string());
            } else if (l.data_type() == DataType::Timestamp || l.data_type() == DataType::Date) {
                c = types::value_order::order_of(l.as_i64(), r.as_i64());
            }
        }
    }
    if (!c) return ScalarValue::null(DataType::Bool);
    bool out = false;
    switch (op) {
        case BinaryOperator::Eq: out = *c == 0; break;
        case BinaryOperator::Neq: out = *c != 0; break;
        case BinaryOperator::Lt: out = *c < 0; break;
        case BinaryOperator::Gt: out = *c > 0; break;
        case BinaryOperator::Lte: out = *c <= 0; break;
        case BinaryOperator::Gte: out = *c >= 0; break;
        default: return ScalarValue::null(DataType::Bool);
    }
    return ScalarValue::boolean(out);
}

bool is_exact_integer(DataType t) { return types::is_integer(t) || t == DataType::Decimal; }

ScalarValue arithmetic(const ScalarValue& l, BinaryOperator op, const ScalarValue& r) {
    const ScalarValue int_null = ScalarValue::null(DataType::Int64);
    if (op != BinaryOperator::Div && is_exact_integer(l.data_type()) && is_exact_integer(r.data_type())) {
        const __int128 a = *l.to_i128();
        const __int128 b = *r.to_i128();
        __int128 v = 0;
        switch (op) {
            case BinaryOperator::Add: v = a + b; break;
            case BinaryOperator::Sub: v = a - b; break;
            case BinaryOperator::Mul:
                // Both sides fit 64 bits, so the product fits 128.
                v = a * b;
                break;
            case BinaryOperator::Mod:
                if (b == 0) return int_null;
                v = a % b;
                break;
            default: return int_null;
        }
        if (v < std::numeric_limits<std::int64_t>::min() || v > std::numeric_limits<std::int64_t>::max()) {
            return int_null;
        }
        return ScalarValue::int64(static_cast<std::int64_t>(v));
    }
    if (l.data_type() == DataType::VarChar && r.data_type() == DataType::VarChar) {
        if (op == BinaryOperator::Add) return ScalarValue::varchar(l.as_string() + r.as_string());
        return ScalarValue::null(DataType::Bool);
    }
    const auto a = l.to_f64();
    const auto b = r.to_f64();
    if (!a || !b) return int_null;
    switch (op) {
        case BinaryOperator::Add: return ScalarValue::float64(*a + *b);
        case BinaryOperator::Sub: return ScalarValue::float64(*a - *b);
        case BinaryOperator::Mul: return ScalarValue::float64(*a * *b);
        case BinaryOperator::Div:
            if (*b == 0.0) return ScalarValue::null(DataType::Float64);
            return ScalarValue::float64(*a / *b);
        case BinaryOperator::Mod:
            if (*b == 0.0) return ScalarValue::null(DataType::Float64);
            return ScalarValue::float64(std::fmod(*a, *b));
        default: return int_null;
    }
}

}  // namespace

ScalarValue arith_scalars(const ScalarValue& left, BinaryOperator op, const ScalarValue& right) {
    switch (op) {
        case BinaryOperator::And: {
            const auto a = truth(left);
            const auto b = truth(right);
            if (a == false || b == false) return ScalarValue::boolean(false);
            if (a && b) return ScalarValue::boolean(true);
            return ScalarValue::null(DataType::Bool);
        }
        case BinaryOperator::Or: {
            const auto a = truth(left);
            const auto b = truth(right);
            if (a == true || b == true) return ScalarValue::boolean(true);
            if (a && b) return ScalarValue::boolean(false);
            return ScalarValue::null(DataType::Bool);
        }
        case BinaryOperator::Add:
        case BinaryOperator::Sub:
        case BinaryOperator::Mul:
        case BinaryOperator::Div:
        case BinaryOperator::Mod:
            if (left.is_null() || right.is_null()) return ScalarValue::null(DataType::Int64);
            return arithmetic(left, op, right);
        case BinaryOperator::Eq:
        case BinaryOperator::Neq:
        case BinaryOperator::Lt:
        case BinaryOperator::Gt:
        case BinaryOperator::Lte:
        case BinaryOperator::Gte:
            if (left.is_null() || right.is_null()) return ScalarValue::null(DataType::Bool);
            return compare(left, op, right);
        case BinaryOperator::Like:
        case BinaryOperator::NotLike:
        case BinaryOperator::In:
        case BinaryOperator::NotIn: return ScalarValue::null(DataType::Bool);
    }
    return ScalarValue::null(DataType::Bool);
}

}  // namespace korvel::sql::execution::filter
