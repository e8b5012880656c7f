#include "sql/execution/filter/arith_scalars.h"

#include <cmath>
#include <cstdint>
#include <limits>
#include <optional>

#include "sql/execution/filter/compare_scalars.h"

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

ScalarValue compare(const ScalarValue& l, BinaryOperator op, const ScalarValue& r) {
    const auto c = comparison_order(l, r);
    if (!c) return ScalarValue::null(DataType::Bool);
    return ScalarValue::boolean(ordering_holds(op, *c));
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
