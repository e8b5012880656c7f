#include "sql/execution/base/decimal.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <string>
#include <type_traits>

#include "base/float_plain.h"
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

// A double rounded half away from zero into 128 bits; NaN is 0, beyond the range the nearest bound.
__int128 dec_saturate(double x) {
    const double r = std::round(x);
    if (r != r) return 0;
    constexpr double kTwo127 = 170141183460469231731687303715884105728.0;
    if (r >= kTwo127) return kI128Max;
    if (r < -kTwo127) return kI128Min;
    return static_cast<__int128>(r);
}

// One literal as an exact value: a float times 10^fraction digits, the integers and DECIMAL as stored;
// texts, BOOL and the other types are NULL.
struct DecLiteral {
    __int128 value = 0;
    bool null = false;
    std::uint32_t scale = 0;
};

DecLiteral dec_literal(const ScalarValue& v) {
    DecLiteral out;
    if (types::is_float(v.data_type())) {
        out.scale = fraction_digits(v.as_f64());
        out.value = dec_saturate(v.as_f64() * std::pow(10.0, static_cast<double>(out.scale)));
    } else if (const auto i = v.to_i128()) {
        out.value = *i;  // the integers (unsigned zero-extended) and DECIMAL's stored integer
    } else {
        out.null = true;
    }
    return out;
}

// The three forms an operand is read in, without copying a column or repeating a literal.
struct DecColumnRead {
    const std::int64_t* values;
    const types::Bitmap* nulls;
    __int128 value(std::size_t i) const { return values[i]; }
    bool null(std::size_t i) const { return nulls->is_set(i); }
    static constexpr bool kNarrow = true;
};
struct DecConstantRead {
    __int128 v;
    bool is_null;
    __int128 value(std::size_t) const { return v; }
    bool null(std::size_t) const { return is_null; }
    static constexpr bool kNarrow = false;
};
struct DecValuesRead {
    const __int128* values;
    const std::uint8_t* nulls;
    __int128 value(std::size_t i) const { return values[i]; }
    bool null(std::size_t i) const { return nulls[i] != 0; }
    static constexpr bool kNarrow = false;
};

// An operand of Add, Sub, Mul or Mod: a DECIMAL column (plain, possibly the decoded copy of a view), a
// literal, or computed values.
struct DecOperand {
    const types::DecimalArray* column = nullptr;
    std::optional<DecLiteral> literal;
    std::optional<DecimalValues> computed;
    std::uint32_t scale = 0;

    template <class F>
    decltype(auto) read(F&& f) const {
        if (column != nullptr) return f(DecColumnRead{column->values.data(), &column->nulls});
        if (literal) return f(DecConstantRead{literal->value, literal->null});
        return f(DecValuesRead{computed->values.data(), computed->null.data()});
    }
};

std::optional<DecOperand> dec_operand(const PlanExpr& e, const types::RecordBatch& batch);

const types::DecimalArray* dec_column_of(const PlanExpr& e, const types::RecordBatch& batch,
                                         std::uint32_t& scale) {
    const auto* c = e.as_if<PlanExpr::Column>();
    if (c == nullptr) return nullptr;
    const auto& defs = batch.schema().columns;
    if (c->index >= defs.size() || c->index >= batch.columns().size() ||
        defs[c->index].data_type != DataType::Decimal) {
        return nullptr;
    }
    const types::DecimalArray* d = batch.columns()[c->index].materialized().get_if<types::DecimalArray>();
    if (d == nullptr || d->values.size() != batch.num_rows()) return nullptr;
    scale = dec_column_scale(defs[c->index]);
    return d;
}

// a * b into `p`, true when it leaves 128 bits. Operands within 64 bits, the common case, multiply
// plainly: the checked 128-bit product is a library call, many times the cost of the product itself.
inline bool dec_mul_overflows(__int128 a, __int128 b, __int128* p) {
    if (a == static_cast<std::int64_t>(a) && b == static_cast<std::int64_t>(b)) {
        *p = a * b;
        return false;
    }
    return __builtin_mul_overflow(a, b, p);
}

template <class L, class R>
void dec_multiply_rows(const L& l, const R& r, std::size_t n, __int128 divisor, DecimalValues& out) {
    for (std::size_t i = 0; i < n; ++i) {
        const __int128 a = l.value(i);
        const __int128 b = r.value(i);
        std::uint8_t null = l.null(i) | r.null(i);
        __int128 p;
        if constexpr (L::kNarrow && R::kNarrow) {
            p = a * b;  // two 64-bit values cannot overflow 128 bits
        } else {
            null |= dec_mul_overflows(a, b, &p);
        }
        if (divisor != 1) p = divisor == 0 ? 0 : p / divisor;
        out.values[i] = p;
        out.null[i] = null;
    }
}

// Both sides times their factor, NULL when that leaves 128 bits, then the operation.
template <class L, class R>
void dec_additive_rows(const L& l, const R& r, std::size_t n, __int128 lf, __int128 rf, BinaryOperator op,
                       DecimalValues& out) {
    for (std::size_t i = 0; i < n; ++i) {
        __int128 a = 0;
        __int128 b = 0;
        std::uint8_t null = l.null(i) | r.null(i) | dec_mul_overflows(l.value(i), lf, &a) |
                            dec_mul_overflows(r.value(i), rf, &b);
        __int128 v = 0;
        switch (op) {
            case BinaryOperator::Add:
                null |= __builtin_add_overflow(a, b, &v);
                break;
            case BinaryOperator::Sub:
                null |= __builtin_sub_overflow(a, b, &v);
                break;
            default:
                if (b == 0 || (a == kI128Min && b == -1)) {
                    null = 1;
                } else {
                    v = a % b;
                }
                break;
        }
        out.values[i] = v;
        out.null[i] = null;
    }
}

DecimalValues dec_combine(const DecOperand& l, BinaryOperator op, const DecOperand& r, std::size_t n) {
    DecimalValues out;
    out.values.resize(n);
    out.null.resize(n);
    if (op == BinaryOperator::Mul) {
        const std::uint32_t total = l.scale + r.scale;
        out.scale = std::min(total, kMaxScale);
        // Beyond 10^38 the divisor exceeds every value: the quotient is 0, marked by a divisor of 0.
        const __int128 divisor = dec_pow10(total - out.scale).value_or(0);
        l.read([&](const auto& lr) {
            r.read([&](const auto& rr) { dec_multiply_rows(lr, rr, n, divisor, out); });
        });
        return out;
    }
    out.scale = std::max(l.scale, r.scale);
    const __int128 lf = *dec_pow10(std::min(out.scale - l.scale, kMaxScale));
    const __int128 rf = *dec_pow10(std::min(out.scale - r.scale, kMaxScale));
    l.read([&](const auto& lr) {
        r.read([&](const auto& rr) { dec_additive_rows(lr, rr, n, lf, rf, op, out); });
    });
    return out;
}

// An integer column's values, exact at scale 0.
std::optional<DecimalValues> dec_integer_column(const PlanExpr& e, const types::RecordBatch& batch) {
    const auto* c = e.as_if<PlanExpr::Column>();
    const auto& defs = batch.schema().columns;
    if (c == nullptr || c->index >= defs.size() || c->index >= batch.columns().size() ||
        !types::is_integer(defs[c->index].data_type)) {
        return std::nullopt;
    }
    const types::ColumnArray& column = batch.columns()[c->index].materialized();
    const std::size_t n = batch.num_rows();
    if (column.len() != n) return std::nullopt;
    DecimalValues out;
    out.values.resize(n);
    out.null.resize(n);
    bool read = false;
    types::visit_column(
        [&]<class A>(const A& a) {
            if constexpr (types::kIsFixedArray<A>) {
                if constexpr (std::is_integral_v<typename A::Elem>) {
                    for (std::size_t i = 0; i < n; ++i) {
                        out.values[i] = static_cast<__int128>(a.values[i]);
                        out.null[i] = a.nulls.is_set(i) ? 1 : 0;
                    }
                    read = true;
                }
            }
        },
        column);
    if (!read) return std::nullopt;
    return out;
}

std::optional<DecOperand> dec_operand(const PlanExpr& e, const types::RecordBatch& batch) {
    DecOperand out;
    if (e.is<PlanExpr::Column>()) {
        out.column = dec_column_of(e, batch, out.scale);
        if (out.column != nullptr) return out;
        out.computed = dec_integer_column(e, batch);
        if (!out.computed) return std::nullopt;
        return out;
    }
    if (const auto* l = e.as_if<PlanExpr::Literal>()) {
        if (l->value.is_null()) return std::nullopt;
        out.literal = dec_literal(l->value);
        out.scale = out.literal->scale;
        return out;
    }
    out.computed = eval_decimal(e, batch);
    if (!out.computed) return std::nullopt;
    out.scale = out.computed->scale;
    return out;
}

}  // namespace

std::uint32_t fraction_digits(double x) {
    if (!std::isfinite(x)) return 0;
    std::string text;
    base::append_f64_plain(text, x);
    const std::size_t dot = text.find('.');
    if (dot == std::string::npos) return 0;
    return static_cast<std::uint32_t>(std::min<std::size_t>(text.size() - dot - 1, 9));
}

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
    const std::size_t n = batch.num_rows();
    if (const auto* b = e.as_if<PlanExpr::BinaryOp>()) {
        if (!dec_arith_op(b->op)) return std::nullopt;
        const std::optional<DecOperand> l = dec_operand(*b->left, batch);
        if (!l) return std::nullopt;
        const std::optional<DecOperand> r = dec_operand(*b->right, batch);
        if (!r) return std::nullopt;
        return dec_combine(*l, b->op, *r, n);
    }
    if (!e.is<PlanExpr::Column>() && !e.is<PlanExpr::Literal>()) return std::nullopt;
    const std::optional<DecOperand> leaf = dec_operand(e, batch);
    if (!leaf) return std::nullopt;
    DecimalValues out;
    out.scale = leaf->scale;
    out.values.resize(n);
    out.null.resize(n);
    leaf->read([&](const auto& r) {
        for (std::size_t i = 0; i < n; ++i) {
            out.values[i] = r.value(i);
            out.null[i] = r.null(i);
        }
    });
    return out;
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
