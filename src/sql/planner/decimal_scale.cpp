#include "sql/planner/decimal_scale.h"

#include <algorithm>
#include <cmath>
#include <string>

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
    return std::nullopt;
}

std::optional<std::uint32_t> decimal_operand_scale(const PlanExpr& e, const types::Schema& schema) {
    if (infer_expr_type(e, schema) != DataType::Decimal) return std::nullopt;
    return decimal_scale(e, schema);
}

}  // namespace korvel::sql::planner
