/*
 * Folds a bound constant expression to one value, bottom up: `fold_constant` recurses through
 * literals, negations, binary operators and calls, and each step returns the value together with
 * the scale a DECIMAL carries. That scale lets `fold_decimal` compute on stored integers and lets
 * `call` hand functions the number that is meant. Arithmetic that cannot stay exact turns to
 * floating point through `decimal_as_float` and carries no scale from then on; the result of a
 * call carries none either.
 */
#include "sql/execution/filter/evaluate_constant.h"

#include <algorithm>
#include <cstdlib>
#include <limits>
#include <string>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "base/error.h"
#include "sql/execution/base/decimal.h"
#include "sql/execution/filter/arith_scalars.h"
#include "sql/functions/registry.h"
#include "sql/planner/expr_info.h"
#include "sql/planner/plan_constant.h"

namespace korvel::sql::execution::filter {

using parser::BinaryOperator;
using planner::PlanExpr;
using types::DataType;
using types::ScalarValue;

namespace {

// Two operands, one a DECIMAL with its scale: exact where both are integers or DECIMAL and the result
// fits, else in floating point.
FoldedConstant fold_decimal(const FoldedConstant& l, BinaryOperator op, const FoldedConstant& r) {
    const std::uint32_t ls = l.decimal_scale.value_or(0);
    const std::uint32_t rs = r.decimal_scale.value_or(0);
    const auto li = l.value.to_i128();
    const auto ri = r.value.to_i128();
    // Division is left to floating point, since a quotient such as 1 / 3 has no finite decimal
    // form.
    if (li && ri && op != BinaryOperator::Div) {
        // 1.5 * 2.25 multiplies 15 by 225 to 3375 at scale 1 + 2 = 3, which reads 3.375; the other
        // operators take the larger scale.
        const std::uint32_t scale = op == BinaryOperator::Mul ? ls + rs : std::max(ls, rs);
        __int128 a = *li;
        __int128 b = *ri;
        __int128 out = 0;
        // Tested before `pow10` is called, so the exponents below stay within 18; the larger scale
        // is never under `ls` or `rs`, so the unsigned differences cannot wrap.
        bool overflow = scale > 18;
        if (!overflow && op != BinaryOperator::Mul) {
            // 1.5 + 2.25 brings 15 to 150 at scale 2, adds 225 and gives 375, which is 3.75.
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
        // A result beyond 64 bits is no error here: it falls through to floating point, as an
        // overflow does.
        if (!overflow && fits64(out)) return {ScalarValue::decimal(static_cast<std::int64_t>(out)), scale};
    }
    return {arith_constant(decimal_as_float(l.value, ls), op, decimal_as_float(r.value, rs)), std::nullopt};
}

bool is_negation(const PlanExpr::Function& f) { return f.name == planner::kConstantNegate; }

// The arguments go in as the column evaluator hands them over: a DECIMAL that carries its scale as the
// number it stands for, so abs of a folded -2.25 is 2.25 on every road and not 225.
ScalarValue call(const PlanExpr::Function& f) {
    std::vector<ScalarValue> args;
    args.reserve(f.args.size());
    operators::project::DecimalArguments decimals;
    std::vector<DataType> types_in;
    for (const PlanExpr& a : f.args) {
        FoldedConstant v = fold_constant(a);
        const bool scaled = v.decimal_scale && v.value.data_type() == DataType::Decimal;
        // One entry is pushed per argument, empty or not, so that positions in `scales` match
        // those in `args`.
        decimals.scales.push_back(scaled ? v.decimal_scale : std::nullopt);
        decimals.any = decimals.any || scaled;
        types_in.push_back(v.value.data_type());
        args.push_back(std::move(v.value));
    }
    const auto fn = functions::FunctionRegistry::shared().lookup(f.name);
    if (!fn) throw DbError::sql(fmt::format("unknown function '{}'", f.name));
    if (decimals.any) decimals.result = planner::function_result_type(f.name, types_in);
    // A value returned here is already the answer of the call, and the function itself is then not
    // run.
    if (std::optional<ScalarValue> made = operators::project::adapt_decimal_arguments(f.name, decimals, args)) {
        return std::move(*made);
    }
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
    // The sign is removed on the unsigned value, because the magnitude of the smallest int64 does
    // not fit a signed one.
    const auto magnitude = static_cast<std::uint64_t>(v.as_i64());
    std::string digits = std::to_string(v.as_i64() < 0 ? 0 - magnitude : magnitude);
    // 5 at scale 2 is padded to 005 and becomes 0.05; without the zeros the position for the point
    // would fall below zero.
    if (digits.size() <= scale) digits.insert(0, scale + 1 - digits.size(), '0');
    digits.insert(digits.size() - scale, 1, '.');
    return ScalarValue::float64(std::strtod(((v.as_i64() < 0 ? "-" : "") + digits).c_str(), nullptr));
}

ScalarValue evaluate_constant(const PlanExpr& e) { return fold_constant(e).value; }

FoldedConstant fold_constant(const PlanExpr& e) {
    planner::check_walk_stack();
    if (const auto* lit = e.as_if<PlanExpr::Literal>()) return fold_literal(lit->value, lit->decimal_scale);
    // Negation is stored as a function node, so it must be caught before the general call branch
    // looks its name up in the registry.
    if (const auto* f = e.as_if<PlanExpr::Function>(); f != nullptr && is_negation(*f)) {
        FoldedConstant v = fold_constant(f->args.at(0));
        if (v.value.data_type() != DataType::Decimal || !v.decimal_scale) {
            return {negate_constant(v.value), std::nullopt};
        }
        if (v.value.is_null()) return v;
        // -INT64_MIN has no int64 value, and negating it would be undefined behaviour.
        if (v.value.as_i64() == std::numeric_limits<std::int64_t>::min()) fail_overflow();
        return {ScalarValue::decimal(-v.value.as_i64()), v.decimal_scale};
    }
    if (const auto* bin = e.as_if<PlanExpr::BinaryOp>()) {
        const FoldedConstant l = fold_constant(*bin->left);
        const FoldedConstant r = fold_constant(*bin->right);
        const bool decimal = (l.decimal_scale && !l.value.is_null()) || (r.decimal_scale && !r.value.is_null());
        if (decimal && !l.value.is_null() && !r.value.is_null()) return fold_decimal(l, bin->op, r);
        return {arith_constant(l.value, bin->op, r.value), std::nullopt};
    }
    if (const auto* f = e.as_if<PlanExpr::Function>()) return {call(*f), std::nullopt};
    fail_shape();
}

}  // namespace korvel::sql::execution::filter
