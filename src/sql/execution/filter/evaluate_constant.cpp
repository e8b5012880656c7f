#include "sql/execution/filter/evaluate_constant.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <string>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "base/error.h"
#include "sql/functions/registry.h"
#include "sql/planner/plan_constant.h"

namespace korvel::sql::execution::filter {

using parser::BinaryOperator;
using planner::PlanExpr;
using types::DataType;
using types::ScalarValue;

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

// Two operands, one a DECIMAL with its scale: exact where both are integers or DECIMAL and the result
// fits, else in floating point.
FoldedConstant fold_decimal(const FoldedConstant& l, BinaryOperator op, const FoldedConstant& r) {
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
            overflow = __builtin_mul_overflow(a, pow10(scale - ls), &a) ||
                       __builtin_mul_overflow(b, pow10(scale - rs), &b);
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
        if (!overflow && fits64(out)) return {ScalarValue::decimal(static_cast<std::int64_t>(out)), scale};
    }
    return {fold_binary(decimal_as_float(l.value, ls), op, decimal_as_float(r.value, rs)), std::nullopt};
}

bool is_negation(const PlanExpr::Function& f) { return f.name == planner::kConstantNegate; }

ScalarValue call(const PlanExpr::Function& f) {
    std::vector<ScalarValue> args;
    args.reserve(f.args.size());
    for (const PlanExpr& a : f.args) args.push_back(evaluate_constant(a));
    const auto fn = functions::FunctionRegistry::shared().lookup(f.name);
    if (!fn) throw DbError::sql(fmt::format("unknown function '{}'", f.name));
    return (*fn)(args);
}

[[noreturn]] void fail_shape() {
    throw InternalFault("a bound constant holds a node that constant binding does not make");
}

}  // namespace

__int128 pow10(std::uint32_t k) {
    __int128 p = 1;
    for (std::uint32_t i = 0; i < k; ++i) p *= 10;
    return p;
}

bool fits64(__int128 v) {
    return v >= std::numeric_limits<std::int64_t>::min() && v <= std::numeric_limits<std::int64_t>::max();
}

// A DECIMAL literal without a scale of its own is taken at the target's, as it always was.
FoldedConstant fold_literal(ScalarValue value, std::optional<std::uint32_t> decimal_scale) {
    if (value.data_type() != DataType::Decimal) return {std::move(value), std::nullopt};
    return {std::move(value), decimal_scale};
}

ScalarValue decimal_as_float(const ScalarValue& v, std::uint32_t scale) {
    if (v.is_null() || v.data_type() != DataType::Decimal) return v;
    const auto magnitude = static_cast<std::uint64_t>(v.as_i64());
    std::string digits = std::to_string(v.as_i64() < 0 ? 0 - magnitude : magnitude);
    if (digits.size() <= scale) digits.insert(0, scale + 1 - digits.size(), '0');
    digits.insert(digits.size() - scale, 1, '.');
    return ScalarValue::float64(std::strtod(((v.as_i64() < 0 ? "-" : "") + digits).c_str(), nullptr));
}

ScalarValue evaluate_constant(const PlanExpr& e) {
    planner::check_walk_stack();
    if (const auto* lit = e.as_if<PlanExpr::Literal>()) return lit->value;
    if (const auto* bin = e.as_if<PlanExpr::BinaryOp>()) {
        const ScalarValue l = evaluate_constant(*bin->left);
        const ScalarValue r = evaluate_constant(*bin->right);
        return fold_binary(l, bin->op, r);
    }
    if (const auto* f = e.as_if<PlanExpr::Function>()) {
        if (is_negation(*f)) return negate(evaluate_constant(f->args.at(0)));
        return call(*f);
    }
    fail_shape();
}

FoldedConstant fold_constant(const PlanExpr& e) {
    planner::check_walk_stack();
    if (const auto* lit = e.as_if<PlanExpr::Literal>()) return fold_literal(lit->value, lit->decimal_scale);
    if (const auto* f = e.as_if<PlanExpr::Function>(); f != nullptr && is_negation(*f)) {
        FoldedConstant v = fold_constant(f->args.at(0));
        if (v.value.data_type() != DataType::Decimal || !v.decimal_scale) return {negate(v.value), std::nullopt};
        if (v.value.is_null()) return v;
        if (v.value.as_i64() == std::numeric_limits<std::int64_t>::min()) fail_overflow();
        return {ScalarValue::decimal(-v.value.as_i64()), v.decimal_scale};
    }
    if (const auto* bin = e.as_if<PlanExpr::BinaryOp>()) {
        const FoldedConstant l = fold_constant(*bin->left);
        const FoldedConstant r = fold_constant(*bin->right);
        const bool decimal = (l.decimal_scale && !l.value.is_null()) || (r.decimal_scale && !r.value.is_null());
        if (decimal && !l.value.is_null() && !r.value.is_null()) return fold_decimal(l, bin->op, r);
        return {fold_binary(l.value, bin->op, r.value), std::nullopt};
    }
    return {evaluate_constant(e), std::nullopt};
}

}  // namespace korvel::sql::execution::filter
