#include "sql/planner/decimal_scale.h"

#include <algorithm>
#include <climits>
#include <cmath>
#include <cstdlib>
#include <string>

#include "base/ascii.h"
#include "base/float_plain.h"
#include "sql/planner/expr_type.h"

namespace korvel::sql::planner {

using types::DataType;

namespace {

constexpr std::uint32_t kMaxDecimalScale = 18;

bool ds_arith_op(BinaryOperator op) {
    return op == BinaryOperator::Add || op == BinaryOperator::Sub || op == BinaryOperator::Mul ||
           op == BinaryOperator::Mod;
}

std::uint32_t ds_column_scale(const types::ColumnDef& d) {
    return d.scale < 0 ? 0 : static_cast<std::uint32_t>(d.scale);
}

__int128 ds_pow10(std::uint32_t k) {
    __int128 p = 1;
    for (std::uint32_t i = 0; i < k; ++i) p *= 10;
    return p;
}

// "-1.50" for -150 at scale 2.
std::string ds_decimal_text(std::int64_t unscaled, std::uint32_t scale) {
    const bool negative = unscaled < 0;
    const auto magnitude = static_cast<std::uint64_t>(unscaled);
    std::string digits = std::to_string(negative ? 0 - magnitude : magnitude);
    if (digits.size() <= scale) digits.insert(0, scale + 1 - digits.size(), '0');
    if (scale > 0) digits.insert(digits.size() - scale, 1, '.');
    return negative ? "-" + digits : digits;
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
        return ds_column_scale(schema.columns[c->index]);
    }
    if (const auto* l = e.as_if<PlanExpr::Literal>()) {
        if (l->decimal_scale && l->value.data_type() == DataType::Decimal) return *l->decimal_scale;
        if (!l->value.is_null() && types::is_float(l->value.data_type()))
            return fraction_digits(l->value.as_f64());
        return 0;
    }
    if (const auto* b = e.as_if<PlanExpr::BinaryOp>(); b && ds_arith_op(b->op)) {
        const auto l = decimal_scale(*b->left, schema);
        const auto r = decimal_scale(*b->right, schema);
        if (!l) return r;
        if (!r) return l;
        if (b->op == BinaryOperator::Mul) return std::min(*l + *r, kMaxDecimalScale);
        return std::max(*l, *r);
    }
    if (const auto* s = e.as_if<PlanExpr::CorrelatedSubquery>(); s && s->subquery) return s->subquery->result_scale;
    if (const auto* f = e.as_if<PlanExpr::Function>(); f && common::ascii_iequals(f->name, "cast") && f->args.size() >= 2) {
        const auto* target = f->args[1].as_if<PlanExpr::Literal>();
        if (target == nullptr || target->value.data_type() != DataType::Decimal) return std::nullopt;
        const auto* scale = f->args.size() > 2 ? f->args[2].as_if<PlanExpr::Literal>() : nullptr;
        if (scale == nullptr || scale->value.is_null() || !types::is_integer(scale->value.data_type())) return 0;
        const std::optional<__int128> s = scale->value.to_i128();
        if (!s || *s < 0 || *s > kMaxDecimalScale) return std::nullopt;
        return static_cast<std::uint32_t>(*s);
    }
    return std::nullopt;
}

std::optional<std::uint32_t> decimal_operand_scale(const PlanExpr& e, const types::Schema& schema) {
    if (infer_expr_type(e, schema) != DataType::Decimal) return std::nullopt;
    return decimal_scale(e, schema);
}

bool literal_reads_at(const PlanExpr::Literal& l, std::optional<std::uint32_t> scale) {
    return !l.decimal_scale || l.value.data_type() != DataType::Decimal || *l.decimal_scale == scale.value_or(0);
}

std::optional<types::ScalarValue> in_list_value_for(const types::ScalarValue& v,
                                                    std::optional<std::uint32_t> scale,
                                                    std::optional<std::uint32_t> tested) {
    if (!scale || v.is_null() || v.data_type() != DataType::Decimal) return v;
    const __int128 x = v.as_i64();
    const std::uint32_t s = std::min(*scale, kMaxDecimalScale);
    if (tested) {
        const std::uint32_t t = std::min(*tested, kMaxDecimalScale);
        if (t >= s) {
            __int128 up = x;
            for (std::uint32_t i = s; i < t; ++i) up *= 10;  // 10^18 times a 64-bit value stays in 128 bits
            if (up < INT64_MIN || up > INT64_MAX) return std::nullopt;
            return types::ScalarValue::decimal(static_cast<std::int64_t>(up));
        }
        const __int128 down = ds_pow10(s - t);
        if (x % down != 0) return std::nullopt;
        return types::ScalarValue::decimal(static_cast<std::int64_t>(x / down));
    }
    const __int128 unit = ds_pow10(s);
    if (x % unit == 0) return types::ScalarValue::int64(static_cast<std::int64_t>(x / unit));
    return types::ScalarValue::float64(std::strtod(ds_decimal_text(v.as_i64(), s).c_str(), nullptr));
}

bool literal_reads_at(const PlanExpr::Literal& l, const types::ColumnDef& operand) {
    return literal_reads_at(l, operand.data_type == DataType::Decimal ? ds_column_scale(operand) : 0);
}

}  // namespace korvel::sql::planner
