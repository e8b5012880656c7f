#include "sql/execution/base/decimal.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <string>
#include <type_traits>

#include "base/float_plain.h"
#include "sql/execution/base/decimal_eval.h"
#include "sql/planner/expr_type.h"
#include "types/plain_traits.h"

namespace korvel::sql::execution::operators::project {

using planner::BinaryOperator;
using planner::PlanExpr;
using types::DataType;
using types::ScalarValue;

namespace {

constexpr __int128 kI128Max = static_cast<__int128>(~static_cast<unsigned __int128>(0) >> 1);
constexpr __int128 kI128Min = -kI128Max - 1;
constexpr std::uint32_t kMaxScale = 18;

bool dec_arith_op(BinaryOperator op) {
    return op == BinaryOperator::Add || op == BinaryOperator::Sub || op == BinaryOperator::Mul ||
           op == BinaryOperator::Mod;
}

std::uint32_t dec_column_scale(const types::ColumnDef& d) {
    return d.scale < 0 ? 0 : static_cast<std::uint32_t>(d.scale);
}

// 10^k for k up to 38; none beyond, where it exceeds every 128-bit value.
std::optional<__int128> dec_pow10(std::uint32_t k) {
    if (k > 38) return std::nullopt;
    __int128 p = 1;
    for (std::uint32_t i = 0; i < k; ++i) p *= 10;
    return p;
}

}  // namespace

std::uint32_t fraction_digits(double x) { return expr::fraction_digits(x); }

std::optional<std::uint32_t> decimal_scale(const PlanExpr& e, const types::Schema& schema) {
    if (const auto* c = e.as_if<PlanExpr::Column>()) {
        if (c->index >= schema.columns.size() || schema.columns[c->index].data_type != DataType::Decimal) {
            return std::nullopt;
        }
        return dec_column_scale(schema.columns[c->index]);
    }
    if (const auto* l = e.as_if<PlanExpr::Literal>()) {
        if (!l->value.is_null() && types::is_float(l->value.data_type()))
            return fraction_digits(l->value.as_f64());
        return 0;
    }
    if (const auto* b = e.as_if<PlanExpr::BinaryOp>(); b && dec_arith_op(b->op)) {
        const auto l = decimal_scale(*b->left, schema);
        const auto r = decimal_scale(*b->right, schema);
        if (!l) return r;
        if (!r) return l;
        if (b->op == BinaryOperator::Mul) return std::min(*l + *r, kMaxScale);
        return std::max(*l, *r);
    }
    return std::nullopt;
}

std::optional<std::uint32_t> decimal_operand_scale(const PlanExpr& e, const types::Schema& schema) {
    if (infer_expr_type(e, schema) != DataType::Decimal) return std::nullopt;
    return decimal_scale(e, schema);
}

std::optional<DecimalValues> eval_decimal(const PlanExpr& e, const types::RecordBatch& batch) {
    return expr::eval_decimal(e, batch);
}

ScalarValue decimal_as_real(const ScalarValue& v, std::uint32_t scale) {
    if (v.data_type() != DataType::Decimal || v.is_null()) return v;
    return ScalarValue::float64(static_cast<double>(v.as_i64()) / std::pow(10.0, static_cast<double>(scale)));
}

types::ColumnArray decimal_column(const DecimalValues& v) {
    const std::size_t n = v.values.size();
    types::DecimalArray out;
    out.values.resize(n);
    out.nulls = types::Bitmap::new_cleared(n);
    for (std::size_t i = 0; i < n; ++i) {
        const __int128 x = v.values[i];
        const bool fits = x == static_cast<std::int64_t>(x);
        if (v.null[i] || !fits) {
            out.nulls.set(i);
        } else {
            out.values[i] = static_cast<std::int64_t>(x);
        }
    }
    return types::ColumnArray(std::move(out));
}

__int128 scale_up_saturated(__int128 v, std::uint32_t digits) {
    const std::optional<__int128> f = dec_pow10(digits);
    __int128 out = 0;
    if (v == 0) return 0;
    if (!f || __builtin_mul_overflow(v, *f, &out)) return v < 0 ? kI128Min : kI128Max;
    return out;
}

}  // namespace korvel::sql::execution::operators::project
