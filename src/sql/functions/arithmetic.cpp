/*
 * Applies one operator to two values by trying three routes in order: exact integers, text
 * concatenation, then FLOAT64. The integer route works in 128 bits and narrows only at the end, so
 * a result that leaves INT64 becomes NULL instead of wrapping. Whatever reaches the last route
 * must read as a number on both sides.
 */
#include "sql/functions/arithmetic.h"

#include <cmath>
#include <cstdint>
#include <limits>

namespace korvel::sql::execution::functions {

using types::DataType;
using types::ScalarValue;

namespace {

bool is_exact_integer(DataType t) { return types::is_integer(t) || t == DataType::Decimal; }

}  // namespace

ScalarValue arithmetic(const ScalarValue& l, ArithOp op, const ScalarValue& r) {
    const ScalarValue int_null = ScalarValue::null(DataType::Int64);
    // Division skips this branch even for two integers, so 7 / 2 gives the FLOAT64 3.5 and not 3.
    if (op != ArithOp::Div && is_exact_integer(l.data_type()) && is_exact_integer(r.data_type())) {
        const __int128 a = *l.to_i128();
        const __int128 b = *r.to_i128();
        __int128 v = 0;
        switch (op) {
            case ArithOp::Add: v = a + b; break;
            case ArithOp::Sub: v = a - b; break;
            case ArithOp::Mul:
                // Two UINT64 sides can pass 2^127.
                if (__builtin_mul_overflow(a, b, &v)) return int_null;
                break;
            case ArithOp::Mod:
                if (b == 0) return int_null;
                // The remainder takes the dividend's sign, as `fmod` does below: -7 % 3 is -1.
                v = a % b;
                break;
            default: return int_null;
        }
        // 9223372036854775807 + 1 is still exact in `v` and turns into NULL here.
        if (v < std::numeric_limits<std::int64_t>::min() || v > std::numeric_limits<std::int64_t>::max()) {
            return int_null;
        }
        return ScalarValue::int64(static_cast<std::int64_t>(v));
    }
    if (l.data_type() == DataType::VarChar && r.data_type() == DataType::VarChar) {
        if (op == ArithOp::Add) return ScalarValue::varchar(l.as_string() + r.as_string());
        return ScalarValue::null(DataType::Bool);
    }
    const auto a = l.to_f64();
    const auto b = r.to_f64();
    if (!a || !b) return int_null;
    switch (op) {
        case ArithOp::Add: return ScalarValue::float64(*a + *b);
        case ArithOp::Sub: return ScalarValue::float64(*a - *b);
        case ArithOp::Mul: return ScalarValue::float64(*a * *b);
        case ArithOp::Div:
            if (*b == 0.0) return ScalarValue::null(DataType::Float64);
            return ScalarValue::float64(*a / *b);
        case ArithOp::Mod:
            if (*b == 0.0) return ScalarValue::null(DataType::Float64);
            return ScalarValue::float64(std::fmod(*a, *b));
    }
    return int_null;
}

}  // namespace korvel::sql::execution::functions
