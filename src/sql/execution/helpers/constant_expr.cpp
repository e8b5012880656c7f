#include "sql/execution/helpers/constant_expr.h"

#include <cmath>
#include <cstdlib>
#include <limits>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "base/error.h"
#include "sql/functions/date.h"
#include "sql/functions/registry.h"
#include "sql/functions/scalar_utils.h"

namespace korvel::sql::execution::helpers::scalar_utils {

using parser::BinaryOperator;
using parser::Expr;
using types::DataType;
using types::ScalarValue;
namespace date = functions::date;

namespace {

[[noreturn]] void fail_overflow() { throw DbError::sql("integer constant expression overflow"); }

ScalarValue negate(const ScalarValue& v) {
    if (v.is_null()) return ScalarValue::null(DataType::Int64);
    switch (v.data_type()) {
        case DataType::Int32:
            if (v.as_i64() == std::numeric_limits<std::int32_t>::min()) fail_overflow();
            return ScalarValue::int32(static_cast<std::int32_t>(-v.as_i64()));
        case DataType::Int64:
            if (v.as_i64() == std::numeric_limits<std::int64_t>::min()) fail_overflow();
            return ScalarValue::int64(-v.as_i64());
        case DataType::Float32: return ScalarValue::float32(-v.as_f32());
        case DataType::Float64: return ScalarValue::float64(-v.as_f64());
        default: throw DbError::sql(fmt::format("cannot negate non-numeric constant {}", v.debug()));
    }
}

ScalarValue fold_binary(const ScalarValue& l, BinaryOperator op, const ScalarValue& r) {
    if (l.is_null() || r.is_null()) return ScalarValue::null(DataType::Int64);
    const auto li = l.to_i128();
    const auto ri = r.to_i128();
    const bool integer_op =
        op == BinaryOperator::Add || op == BinaryOperator::Sub || op == BinaryOperator::Mul || op == BinaryOperator::Mod;
    if (li && ri && integer_op) {
        __int128 out = 0;
        switch (op) {
            case BinaryOperator::Add:
                if (__builtin_add_overflow(*li, *ri, &out)) fail_overflow();
                break;
            case BinaryOperator::Sub:
                if (__builtin_sub_overflow(*li, *ri, &out)) fail_overflow();
                break;
            case BinaryOperator::Mul:
                if (__builtin_mul_overflow(*li, *ri, &out)) fail_overflow();
                break;
            default:
                if (*ri == 0) return ScalarValue::null(DataType::Int64);
                out = *li % *ri;  // the sign of the left operand
                break;
        }
        if (out > std::numeric_limits<std::int64_t>::max() || out < std::numeric_limits<std::int64_t>::min())
            fail_overflow();
        return ScalarValue::int64(static_cast<std::int64_t>(out));
    }
    const auto lf = l.to_f64();
    const auto rf = r.to_f64();
    if (!lf || !rf) throw DbError::sql("constant arithmetic requires numeric operands");
    switch (op) {
        case BinaryOperator::Add: return ScalarValue::float64(*lf + *rf);
        case BinaryOperator::Sub: return ScalarValue::float64(*lf - *rf);
        case BinaryOperator::Mul: return ScalarValue::float64(*lf * *rf);
        case BinaryOperator::Div:
            if (*rf == 0) throw DbError::sql("division by zero");
            return ScalarValue::float64(*lf / *rf);
        case BinaryOperator::Mod:
            if (*rf == 0) return ScalarValue::null(DataType::Float64);
            return ScalarValue::float64(std::fmod(*lf, *rf));
        default: throw DbError::sql("unsupported operator in constant expression");
    }
}

__int128 ce_pow10(std::uint32_t k) {
    __int128 p = 1;
    for (std::uint32_t i = 0; i < k; ++i) p *= 10;
    return p;
}

bool ce_fits64(__int128 v) {
    return v >= std::numeric_limits<std::int64_t>::min() && v <= std::numeric_limits<std::int64_t>::max();
}

// A DECIMAL of `scale` as the float it stands for, read from its digits.
ScalarValue ce_decimal_as_float(const ScalarValue& v, std::uint32_t scale) {
    if (v.is_null() || v.data_type() != DataType::Decimal) return v;
    const auto magnitude = static_cast<std::uint64_t>(v.as_i64());
    std::string digits = std::to_string(v.as_i64() < 0 ? 0 - magnitude : magnitude);
    if (digits.size() <= scale) digits.insert(0, scale + 1 - digits.size(), '0');
    digits.insert(digits.size() - scale, 1, '.');
    return ScalarValue::float64(std::strtod(((v.as_i64() < 0 ? "-" : "") + digits).c_str(), nullptr));
}

// Two operands, one a DECIMAL with its scale: exact where both are integers or DECIMAL and the result
// fits, else in floating point.
FoldedConstant ce_fold_decimal(const FoldedConstant& l, BinaryOperator op, const FoldedConstant& r) {
    const std::uint32_t ls = l.decimal_scale.value_or(0);
    const std::uint32_t rs = r.decimal_scale.value_or(0);
    const auto li = l.value.to_i128();
    const auto ri = r.value.to_i128();
    if (li && ri && op != BinaryOperator::Div) {
        const std::uint32_t scale = op == BinaryOperator::Mul ? ls + rs : std::max(ls, rs);
        __int128 a = *li;
        __int128 b = *ri;
        __int128 out = 0;
        bool overflow = scale > 18;
        if (!overflow && op != BinaryOperator::Mul) {
            overflow = __builtin_mul_overflow(a, ce_pow10(scale - ls), &a) ||
                       __builtin_mul_overflow(b, ce_pow10(scale - rs), &b);
        }
        if (!overflow) {
            switch (op) {
                case BinaryOperator::Add: overflow = __builtin_add_overflow(a, b, &out); break;
                case BinaryOperator::Sub: overflow = __builtin_sub_overflow(a, b, &out); break;
                case BinaryOperator::Mul: overflow = __builtin_mul_overflow(a, b, &out); break;
                case BinaryOperator::Mod:
                    if (b == 0) return {ScalarValue::null(DataType::Decimal), scale};
                    out = a % b;
                    break;
                default: overflow = true; break;
            }
        }
        if (!overflow && ce_fits64(out)) return {ScalarValue::decimal(static_cast<std::int64_t>(out)), scale};
    }
    return {fold_binary(ce_decimal_as_float(l.value, ls), op, ce_decimal_as_float(r.value, rs)), std::nullopt};
}

FoldedConstant ce_fold(const Expr& expr) {
    // A DECIMAL literal without a scale of its own is taken at the target's, as it always was.
    if (const auto* lit = expr.as_if<Expr::Literal>()) {
        if (lit->value.data_type() != DataType::Decimal) return {lit->value, std::nullopt};
        return {lit->value, lit->decimal_scale};
    }
    if (const auto* neg = expr.as_if<Expr::UnaryMinus>()) {
        FoldedConstant v = ce_fold(*neg->expr);
        if (v.value.data_type() != DataType::Decimal || !v.decimal_scale) return {negate(v.value), std::nullopt};
        if (v.value.is_null()) return v;
        if (v.value.as_i64() == std::numeric_limits<std::int64_t>::min()) fail_overflow();
        return {ScalarValue::decimal(-v.value.as_i64()), v.decimal_scale};
    }
    if (const auto* bin = expr.as_if<Expr::BinaryOp>()) {
        const FoldedConstant l = ce_fold(*bin->left);
        const FoldedConstant r = ce_fold(*bin->right);
        const bool decimal = (l.decimal_scale && !l.value.is_null()) || (r.decimal_scale && !r.value.is_null());
        if (decimal && !l.value.is_null() && !r.value.is_null()) return ce_fold_decimal(l, bin->op, r);
        return {fold_binary(l.value, bin->op, r.value), std::nullopt};
    }
    return {eval_constant_expr(expr), std::nullopt};
}

ScalarValue coerce_to_decimal(const ScalarValue& v, std::uint32_t scale) {
    if (v.data_type() == DataType::Int64) return ScalarValue::decimal(scale_integer_to_decimal(v.as_i64(), scale));
    if (v.data_type() == DataType::Float64) {
        if (const auto d = float_to_scaled_decimal(v.as_f64(), static_cast<std::int32_t>(scale)))
            return ScalarValue::decimal(*d);
        return ScalarValue::decimal(scale_float_to_decimal(v.as_f64(), scale, *v.to_text()));
    }
    (void)decimal_scale_factor(scale);
    if (const auto i = v.to_i128()) return ScalarValue::decimal(scale_integer_to_decimal(*i, scale));
    if (const auto f = v.to_f64()) return ScalarValue::decimal(scale_float_to_decimal(*f, scale, *v.to_text()));
    return v;
}

// Whether a value the column's type cannot hold stays as it is (text that reads as no date then becomes
// NULL) or is refused.
enum class Fit : std::uint8_t { Lenient, Strict };

ScalarValue coerce(const ScalarValue& v, DataType target, std::uint32_t scale, std::int32_t hour_offset, Fit fit) {
    if (v.is_null()) return ScalarValue::null(target);
    if (v.data_type() == target) return v;
    const auto unreadable = [&](DataType t) {
        if (fit == Fit::Strict) throw cast_error(v, t);
        return ScalarValue::null(t);
    };
    ScalarValue out;
    switch (target) {
        case DataType::Decimal: out = coerce_to_decimal(v, scale); break;
        case DataType::Date:
            if (v.data_type() == DataType::Int64) {
                const std::int64_t d = v.as_i64();
                if (d < std::numeric_limits<std::int32_t>::min() || d > std::numeric_limits<std::int32_t>::max())
                    throw DbError::sql(fmt::format("value '{}' overflows DATE", d));
                return ScalarValue::date(static_cast<std::int32_t>(d));
            }
            if (v.data_type() == DataType::VarChar) {
                const auto micros = date::parse_datetime_text(v.as_string(), hour_offset);
                if (!micros) return unreadable(DataType::Date);
                return ScalarValue::date(date::day_of_micros(*micros));
            }
            out = v;
            break;
        case DataType::Timestamp:
            if (v.data_type() == DataType::Int64) return ScalarValue::timestamp(date::epoch_number_to_micros(v.as_i64()));
            if (v.data_type() == DataType::VarChar) {
                const auto micros = date::parse_timestamp_literal(v.as_string(), hour_offset);
                if (!micros) return unreadable(DataType::Timestamp);
                return ScalarValue::timestamp(*micros);
            }
            out = v;
            break;
        case DataType::Time:
        case DataType::Interval:
            // An integer is the stored number, as the fast INSERT road stores it.
            if (types::is_integer(v.data_type())) {
                const __int128 i = *v.to_i128();
                if (i < std::numeric_limits<std::int64_t>::min() || i > std::numeric_limits<std::int64_t>::max()) {
                    throw DbError::sql(fmt::format("value '{}' overflows {}", i, types::data_type_sql_name(target)));
                }
                const auto stored = static_cast<std::int64_t>(i);
                return target == DataType::Time ? ScalarValue::time(stored) : ScalarValue::interval(stored);
            }
            out = v;
            break;
        case DataType::VarChar: return ScalarValue::varchar(v.to_text());
        default: out = cast_scalar(v, target); break;
    }
    if (fit == Fit::Strict && out.data_type() != target) throw cast_error(v, target);
    return out;
}

// A DECIMAL of `from` digits at `to` digits, half away from zero on the first dropped digit;
// "decimal value '{shown}' overflows scale {scale}" beyond 64 bits.
ScalarValue ce_rescale(const ScalarValue& v, std::uint32_t from, std::uint32_t to) {
    if (v.is_null() || from == to) return v;
    __int128 x = v.as_i64();
    if (to > from) {
        if (!__builtin_mul_overflow(x, ce_pow10(to - from), &x) && ce_fits64(x)) {
            return ScalarValue::decimal(static_cast<std::int64_t>(x));
        }
        throw DbError::sql(
            fmt::format("decimal value '{}' overflows scale {}", *ce_decimal_as_float(v, from).to_text(), to));
    }
    const __int128 unit = ce_pow10(from - to);
    __int128 q = x / unit;
    const __int128 rest = x % unit;
    if (rest * 2 >= unit) ++q;
    if (rest * 2 <= -unit) --q;
    return ScalarValue::decimal(static_cast<std::int64_t>(q));
}

ScalarValue fold_for_column(const Expr& expr, DataType target, std::uint32_t scale, std::int32_t hour_offset,
                            Fit fit) {
    if (const auto* col = expr.as_if<Expr::Column>()) {
        throw DbError::sql(fmt::format(
            "column reference '{}' is not allowed here; only constant expressions are supported", col->name));
    }
    if (expr.is<Expr::Literal>() || expr.is<Expr::BinaryOp>() || expr.is<Expr::UnaryMinus>() ||
        expr.is<Expr::Function>()) {
        FoldedConstant folded = ce_fold(expr);
        // A DECIMAL with a scale of its own is put at the column's; at another type it counts as the
        // number it stands for.
        if (folded.decimal_scale && folded.value.data_type() == DataType::Decimal) {
            if (target == DataType::Decimal) return ce_rescale(folded.value, *folded.decimal_scale, scale);
            if (*folded.decimal_scale > 0) folded.value = ce_decimal_as_float(folded.value, *folded.decimal_scale);
        }
        return coerce(folded.value, target, scale, hour_offset, fit);
    }
    throw DbError::sql("unsupported expression: only constant expressions are allowed in this context");
}

}  // namespace

ScalarValue eval_constant_expr(const Expr& expr) {
    if (const auto* lit = expr.as_if<Expr::Literal>()) return lit->value;
    if (const auto* neg = expr.as_if<Expr::UnaryMinus>()) return negate(eval_constant_expr(*neg->expr));
    if (const auto* bin = expr.as_if<Expr::BinaryOp>()) {
        const ScalarValue l = eval_constant_expr(*bin->left);
        const ScalarValue r = eval_constant_expr(*bin->right);
        return fold_binary(l, bin->op, r);
    }
    if (const auto* call = expr.as_if<Expr::Function>()) {
        std::vector<ScalarValue> args;
        args.reserve(call->args.size());
        for (const Expr& a : call->args) args.push_back(eval_constant_expr(a));
        const auto fn = functions::FunctionRegistry::shared().lookup(call->name);
        if (!fn) throw DbError::sql(fmt::format("unknown function '{}'", call->name));
        return (*fn)(args);
    }
    throw DbError::sql("INSERT values must be constant expressions");
}

FoldedConstant fold_constant_expr(const Expr& expr) { return ce_fold(expr); }

ScalarValue eval_constant_for_column(const Expr& expr, DataType target, std::uint32_t scale, std::int32_t hour_offset) {
    return fold_for_column(expr, target, scale, hour_offset, Fit::Lenient);
}

ScalarValue eval_constant_into_column(const Expr& expr, DataType target, std::uint32_t scale,
                                      std::int32_t hour_offset) {
    return fold_for_column(expr, target, scale, hour_offset, Fit::Strict);
}

}  // namespace korvel::sql::execution::helpers::scalar_utils
