/*
 * Evaluates arithmetic over DECIMAL columns and literals as 128-bit integers, with one scale per
 * vector and a null flag per row. decimal_scale derives a scale from the plan alone; eval_decimal
 * walks the tree over a batch and joins the operand vectors in dec_multiply or dec_additive, which
 * reuse the left one for the result. decimal_column then narrows the values to 64 bits. A row that
 * overflows becomes null instead of raising an error, and an expression that cannot be handled
 * here gives none.
 */
#include "sql/execution/operators/project/decimal.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <string>

#include "common/json/float_plain.h"
#include "sql/execution/expr_type.h"

namespace korvel::sql::execution::operators::project {

using planner::BinaryOperator;
using planner::PlanExpr;
using types::DataType;
using types::ScalarValue;

namespace {

// All bits set and shifted right by one leaves the sign bit clear, which is 2^127 - 1. The minimum
// is built from it because +2^127 itself does not fit.
constexpr __int128 kI128Max = static_cast<__int128>(~static_cast<unsigned __int128>(0) >> 1);
constexpr __int128 kI128Min = -kI128Max - 1;
// 10^18 is the largest power of ten that fits a signed 64-bit integer.
constexpr std::uint32_t kMaxScale = 18;

bool dec_arith_op(BinaryOperator op) {
    return op == BinaryOperator::Add || op == BinaryOperator::Sub || op == BinaryOperator::Mul ||
           op == BinaryOperator::Mod;
}

// A negative scale counts as 0, which keeps the unsigned scale arithmetic below from wrapping.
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
    // The two tests differ on purpose: 2^127 is already out of range, while -2^127 is still a
    // valid value. Casting a double outside the range would be undefined.
    if (r >= kTwo127) return kI128Max;
    if (r < -kTwo127) return kI128Min;
    return static_cast<__int128>(r);
}

DecimalValues dec_literal(const ScalarValue& v, std::size_t n) {
    DecimalValues out;
    __int128 x = 0;
    bool null = false;
    const DataType t = v.data_type();
    if (types::is_float(t)) {
        out.scale = fraction_digits(v.as_f64());
        // The rounding removes the binary error of the product: 0.29 has two digits, 0.29 * 100
        // comes out just below 29, and 29 is stored with scale 2.
        x = dec_saturate(v.as_f64() * std::pow(10.0, static_cast<double>(out.scale)));
    } else if (const auto i = v.to_i128()) {
        x = *i;  // the integers (unsigned zero-extended) and DECIMAL's stored integer
    } else {
        // A value with no integer form makes every row null.
        null = true;
    }
    out.values.assign(n, x);
    out.null.assign(n, null ? 1 : 0);
    return out;
}

DecimalValues dec_column(const types::ColumnArray& column, std::uint32_t scale, std::size_t n) {
    DecimalValues out;
    out.scale = scale;
    out.values.resize(n);
    out.null.resize(n);
    const types::ColumnArray& plain = column.materialized();
    if (const auto* d = plain.get_if<types::DecimalArray>()) {
        const std::size_t m = std::min(n, d->values.size());
        for (std::size_t i = 0; i < m; ++i) out.values[i] = d->values[i];
        // Rows past the end of the stored values count as null, so a short array is never read
        // beyond its end.
        for (std::size_t i = 0; i < n; ++i) out.null[i] = i >= m || d->nulls.is_set(i);
        return out;
    }
    for (std::size_t i = 0; i < n; ++i) {
        const auto v = plain.int_at(i);
        out.values[i] = v.value_or(0);
        out.null[i] = !v;
    }
    return out;
}

// Scales add up: 1.50 * 0.2 is 150 * 2 = 300 at scale 3. Past 18 the product is divided back and
// cut towards zero: scales 12 and 10 make 22, so it is divided by 10^4 and labelled 18. A product
// that overflows before the division is null even if the quotient would have fitted.
DecimalValues dec_multiply(DecimalValues l, const DecimalValues& r) {
    const std::uint32_t total = l.scale + r.scale;
    const std::size_t n = l.values.size();
    if (total > kMaxScale) {
        const std::optional<__int128> divisor = dec_pow10(total - kMaxScale);
        for (std::size_t i = 0; i < n; ++i) {
            __int128 p = 0;
            l.null[i] |= r.null[i];
            if (l.null[i] || __builtin_mul_overflow(l.values[i], r.values[i], &p)) {
                l.null[i] = 1;
                continue;
            }
            // Without a divisor the power of ten exceeds every 128-bit value, so the quotient can
            // only be 0.
            l.values[i] = divisor ? p / *divisor : 0;
        }
        l.scale = kMaxScale;
        return l;
    }
    for (std::size_t i = 0; i < n; ++i) {
        const __int128 a = l.values[i];
        const __int128 b = r.values[i];
        // Null rows are multiplied like the others; their flag stays set, so what lands in the
        // value does not count.
        l.null[i] |= r.null[i];
        // Two values of 64 bits cannot overflow 128: the checked multiply is for the wider ones.
        if (a == static_cast<std::int64_t>(a) && b == static_cast<std::int64_t>(b)) {
            l.values[i] = a * b;
        } else if (__builtin_mul_overflow(a, b, &l.values[i])) {
            l.null[i] = 1;
        }
    }
    l.scale = total;
    return l;
}

// Both sides times their factor (none when it is beyond 128 bits), then the operation.
DecimalValues dec_additive(DecimalValues l, const DecimalValues& r, BinaryOperator op) {
    const std::uint32_t scale = std::max(l.scale, r.scale);
    // The capped exponent lies within what dec_pow10 can answer, so both factors exist and may be
    // dereferenced. For 1.5 + 0.25 they are 10 and 1, giving 150 + 25 = 175 at scale 2.
    const std::optional<__int128> lf = dec_pow10(std::min(scale - l.scale, kMaxScale));
    const std::optional<__int128> rf = dec_pow10(std::min(scale - r.scale, kMaxScale));
    const std::size_t n = l.values.size();
    for (std::size_t i = 0; i < n; ++i) {
        __int128 a = 0;
        __int128 b = 0;
        l.null[i] |= r.null[i];
        if (l.null[i] || __builtin_mul_overflow(l.values[i], *lf, &a) ||
            __builtin_mul_overflow(r.values[i], *rf, &b)) {
            l.null[i] = 1;
            continue;
        }
        switch (op) {
            case BinaryOperator::Add:
                // The flag may be overwritten here because rows already null were skipped above;
                // from now on it records only this overflow.
                l.null[i] = __builtin_add_overflow(a, b, &l.values[i]);
                break;
            case BinaryOperator::Sub:
                l.null[i] = __builtin_sub_overflow(a, b, &l.values[i]);
                break;
            default:
                // A zero divisor gives null. The minimum by -1 is caught as well, since its
                // quotient does not fit 128 bits and the remainder would be undefined. Otherwise
                // the sign follows the left side: -7 % 3 is -1.
                if (b == 0 || (a == kI128Min && b == -1)) {
                    l.null[i] = 1;
                } else {
                    l.values[i] = a % b;
                }
                break;
        }
    }
    l.scale = scale;
    return l;
}

}  // namespace

// Counts the digits after the point in the number's plain text, so 0.125 gives 3, and stops at 9.
std::uint32_t fraction_digits(double x) {
    if (!std::isfinite(x)) return 0;
    std::string text;
    common::json::append_f64_plain(text, x);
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
        // A side without a scale, such as an integer column, leaves the other side's scale; only
        // when both lack one is the result none.
        if (!l) return r;
        if (!r) return l;
        // The same cap as in dec_multiply, so that the planned scale matches the computed one: 12
        // and 10 give 18.
        if (b->op == BinaryOperator::Mul) return std::min(*l + *r, kMaxScale);
        return std::max(*l, *r);
    }
    return std::nullopt;
}

std::optional<std::uint32_t> decimal_operand_scale(const PlanExpr& e, const types::Schema& schema) {
    // The type is asked first because decimal_scale gives a scale to literals of other types too,
    // such as 0 for an integer 7.
    if (infer_expr_type(e, schema) != DataType::Decimal) return std::nullopt;
    return decimal_scale(e, schema);
}

// One unsupported leaf, be it a null literal or a column that is not DECIMAL, makes the whole
// expression none. Column indices are taken against this batch, so the expression must already be
// bound to its layout.
std::optional<DecimalValues> eval_decimal(const PlanExpr& e, const types::RecordBatch& batch) {
    const std::size_t n = batch.num_rows();
    if (const auto* c = e.as_if<PlanExpr::Column>()) {
        const auto& defs = batch.schema().columns;
        if (c->index >= defs.size() || c->index >= batch.columns().size() ||
            defs[c->index].data_type != DataType::Decimal) {
            return std::nullopt;
        }
        return dec_column(batch.columns()[c->index], dec_column_scale(defs[c->index]), n);
    }
    if (const auto* l = e.as_if<PlanExpr::Literal>()) {
        if (l->value.is_null()) return std::nullopt;
        return dec_literal(l->value, n);
    }
    if (const auto* b = e.as_if<PlanExpr::BinaryOp>(); b && dec_arith_op(b->op)) {
        std::optional<DecimalValues> l = eval_decimal(*b->left, batch);
        if (!l) return std::nullopt;
        std::optional<DecimalValues> r = eval_decimal(*b->right, batch);
        if (!r) return std::nullopt;
        if (b->op == BinaryOperator::Mul) return dec_multiply(std::move(*l), *r);
        return dec_additive(std::move(*l), *r, b->op);
    }
    return std::nullopt;
}

// The scale is not stored in the array, so the caller must pair the column with a definition of
// scale v.scale.
types::ColumnArray decimal_column(const DecimalValues& v) {
    const std::size_t n = v.values.size();
    types::DecimalArray out;
    out.values.resize(n);
    out.nulls = types::Bitmap::new_cleared(n);
    for (std::size_t i = 0; i < n; ++i) {
        const __int128 x = v.values[i];
        // A value that changes on the way through 64 bits does not fit and becomes null.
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
    // Zero is settled first, as it stays 0 even where the power of ten does not exist. Otherwise 3
    // with two digits gives 300, and -1 with 39 digits gives the minimum.
    if (v == 0) return 0;
    if (!f || __builtin_mul_overflow(v, *f, &out)) return v < 0 ? kI128Min : kI128Max;
    return out;
}

}  // namespace korvel::sql::execution::operators::project
