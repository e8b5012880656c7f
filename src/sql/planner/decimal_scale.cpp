/*
 * Works out how many fraction digits the stored integers of a DECIMAL expression carry, and adds
 * casts where the values a call or CASE picks from differ in that. `decimal_scale` recurses over
 * the expression; `picked_decimal_scale` chooses a common target and `with_picked_values_rescaled`
 * casts to it, after which `decimal_scale` finds one shared scale on the same node. Until that
 * cast a node of mixed scales has no known scale. The other functions apply a known scale to
 * texts, literals and IN-list values.
 */
#include "sql/planner/decimal_scale.h"

#include <algorithm>
#include <climits>
#include <cmath>
#include <cstdlib>
#include <string>
#include <vector>

#include "base/ascii.h"
#include "base/float_plain.h"
#include "sql/planner/expr_type.h"

namespace korvel::sql::planner {

using types::DataType;

namespace {

// 10^18 still fits a signed 64-bit integer, whose largest value is about 9.22 * 10^18.
constexpr std::uint32_t kMaxDecimalScale = 18;

bool ds_arith_op(BinaryOperator op) {
    return op == BinaryOperator::Add || op == BinaryOperator::Sub || op == BinaryOperator::Mul ||
           op == BinaryOperator::Mod;
}

std::uint32_t ds_column_scale(const types::ColumnDef& d) {
    return d.scale < 0 ? 0 : static_cast<std::uint32_t>(d.scale);
}

// Callers pass at most 18; past 38 the product would overflow 128 bits.
__int128 ds_pow10(std::uint32_t k) {
    __int128 p = 1;
    for (std::uint32_t i = 0; i < k; ++i) p *= 10;
    return p;
}

bool ds_null_literal(const PlanExpr& e) {
    const auto* l = e.as_if<PlanExpr::Literal>();
    return l != nullptr && l->value.is_null();
}

// The values a CASE picks from: its THEN values and its ELSE.
std::vector<const PlanExpr*> ds_case_values(const PlanExpr::Case& c) {
    std::vector<const PlanExpr*> out;
    out.reserve(c.when_clauses.size() + 1);
    for (const auto& [when, then] : c.when_clauses) out.push_back(&then);
    if (c.else_clause) out.push_back(c.else_clause.get());
    return out;
}

// Takes every argument, also one that is merely compared, such as the second of `nullif`, so that
// both sides come to the same scale.
std::vector<const PlanExpr*> ds_call_values(const PlanExpr::Function& f) {
    std::vector<const PlanExpr*> out;
    out.reserve(f.args.size());
    for (const PlanExpr& a : f.args) out.push_back(&a);
    return out;
}

// The scale every value but the NULLs carries, when each is a DECIMAL of that one scale.
std::optional<std::uint32_t> ds_shared_scale(std::span<const PlanExpr* const> values, const types::Schema& schema) {
    std::optional<std::uint32_t> out;
    for (const PlanExpr* v : values) {
        if (ds_null_literal(*v)) continue;
        // Stricter than `picked_decimal_scale`, which lets integers by: `coalesce(d, 0)` has no
        // shared scale until its 0 has been cast.
        if (infer_expr_type(*v, schema) != DataType::Decimal) return std::nullopt;
        const std::optional<std::uint32_t> s = decimal_scale(*v, schema);
        if (!s || (out && *out != *s)) return std::nullopt;
        out = s;
    }
    return out;
}

// `e` as a DECIMAL at `scale`: itself when it is one already or a NULL, else CAST to DECIMAL(18, scale).
PlanExpr ds_at_scale(PlanExpr e, std::uint32_t scale, const types::Schema& schema) {
    if (ds_null_literal(e)) return e;
    if (infer_expr_type(e, schema) == DataType::Decimal && decimal_scale(e, schema) == scale) return e;
    // The target type travels as a DECIMAL NULL in second place and the scale as an integer
    // literal in third; `decimal_scale` reads a cast back in this order, so the two must change
    // together.
    PlanExpr::Function cast;
    cast.name = "cast";
    cast.args.reserve(3);
    cast.args.push_back(std::move(e));
    cast.args.push_back(PlanExpr::literal(types::ScalarValue::null(DataType::Decimal)));
    cast.args.push_back(PlanExpr::literal(types::ScalarValue::int64(static_cast<std::int64_t>(scale))));
    return cast;
}

}  // namespace

std::string decimal_text(std::int64_t unscaled, std::uint32_t scale) {
    const bool negative = unscaled < 0;
    // Negated as unsigned because the magnitude of INT64_MIN fits no signed 64-bit integer.
    const auto magnitude = static_cast<std::uint64_t>(unscaled);
    std::string digits = std::to_string(negative ? 0 - magnitude : magnitude);
    // Zeros are added until one digit stands before the point: 5 at scale 2 becomes "005", then
    // "0.05".
    if (digits.size() <= scale) digits.insert(0, scale + 1 - digits.size(), '0');
    if (scale > 0) digits.insert(digits.size() - scale, 1, '.');
    return negative ? "-" + digits : digits;
}

bool picks_an_argument(const PlanExpr::Function& f) {
    return common::ascii_iequals(f.name, "coalesce") || common::ascii_iequals(f.name, "ifnull") ||
           common::ascii_iequals(f.name, "nullif") || (common::ascii_iequals(f.name, "isnull") && f.args.size() >= 2);
}

std::optional<std::uint32_t> picked_decimal_scale(std::span<const PlanExpr* const> values,
                                                  const types::Schema& schema) {
    std::optional<std::uint32_t> out;
    for (const PlanExpr* v : values) {
        if (ds_null_literal(*v)) continue;
        const DataType t = infer_expr_type(*v, schema);
        if (types::is_integer(t)) continue;
        // A float constant comes in at its own digits; a float column has none to come in at.
        if (t != DataType::Decimal && !(types::is_float(t) && v->is<PlanExpr::Literal>())) return std::nullopt;
        const std::optional<std::uint32_t> s = decimal_scale(*v, schema);
        if (!s) return std::nullopt;
        // A DECIMAL at scale 2, the integer 7 and the constant 0.125 give max(2, 3) = 3. Integers
        // and NULLs never reach this line, so a list of nothing else yields none.
        out = std::max(out.value_or(0), *s);
    }
    return out;
}

PlanExpr with_picked_values_rescaled(PlanExpr e, const types::Schema& schema) {
    const auto* call = e.as_if<PlanExpr::Function>();
    if ((call == nullptr || !picks_an_argument(*call)) && !e.is<PlanExpr::Case>()) return e;
    // A result of another type (a float or a text among the values) reads DECIMAL values by their number.
    if (infer_expr_type(e, schema) != DataType::Decimal) return e;
    if (auto* f = e.as_if<PlanExpr::Function>()) {
        // The scale is settled before the first argument is moved, since it is read through
        // pointers into these same arguments.
        const std::optional<std::uint32_t> s = picked_decimal_scale(ds_call_values(*f), schema);
        if (!s) return e;
        for (PlanExpr& a : f->args) a = ds_at_scale(std::move(a), *s, schema);
        return e;
    }
    if (auto* c = e.as_if<PlanExpr::Case>()) {
        const std::optional<std::uint32_t> s = picked_decimal_scale(ds_case_values(*c), schema);
        if (!s) return e;
        // The WHEN conditions stay as they are: they choose a value but are never the result.
        for (auto& [when, then] : c->when_clauses) then = ds_at_scale(std::move(then), *s, schema);
        if (c->else_clause) *c->else_clause = ds_at_scale(std::move(*c->else_clause), *s, schema);
    }
    return e;
}

PlanExpr with_picked_values_rescaled_throughout(PlanExpr e, const types::Schema& schema) {
    check_walk_stack();
    if (e.is<PlanExpr::ScalarSubquery>() || e.is<PlanExpr::ExistsSubquery>() || e.is<PlanExpr::InSubquery>() ||
        e.is<PlanExpr::CorrelatedSubquery>()) {
        return e;
    }
    // Children go first because an outer call needs the scale of an inner one: in
    // `coalesce(coalesce(d, 0), 1)` the inner call has none until its 0 is cast to the scale of
    // `d`, and the outer would then be left unscaled.
    e.transform_children([&](PlanExpr&& c) { return with_picked_values_rescaled_throughout(std::move(c), schema); });
    return with_picked_values_rescaled(std::move(e), schema);
}

std::uint32_t fraction_digits(double x) {
    if (!std::isfinite(x)) return 0;
    std::string text;
    base::append_f64_plain(text, x);
    const std::size_t dot = text.find('.');
    if (dot == std::string::npos) return 0;
    // The cap bites on very small numbers: 1e-12 has twelve fraction digits and gives 9.
    return static_cast<std::uint32_t>(std::min<std::size_t>(text.size() - dot - 1, 9));
}

std::optional<std::uint32_t> decimal_scale(const PlanExpr& e, const types::Schema& schema) {
    if (const auto* c = e.as_if<PlanExpr::Column>()) {
        // An index past the schema yields no scale instead of reading outside the column list.
        if (c->index >= schema.columns.size() || schema.columns[c->index].data_type != DataType::Decimal) {
            return std::nullopt;
        }
        return ds_column_scale(schema.columns[c->index]);
    }
    if (const auto* l = e.as_if<PlanExpr::Literal>()) {
        if (l->decimal_scale && l->value.data_type() == DataType::Decimal) return *l->decimal_scale;
        if (!l->value.is_null() && types::is_float(l->value.data_type()))
            return fraction_digits(l->value.as_f64());
        // NULL counts as scale 0 here, which leaves arithmetic at the other operand's scale; the
        // picking functions skip NULLs before they ask.
        return 0;
    }
    if (const auto* b = e.as_if<PlanExpr::BinaryOp>(); b && ds_arith_op(b->op)) {
        const auto l = decimal_scale(*b->left, schema);
        const auto r = decimal_scale(*b->right, schema);
        if (!l) return r;
        if (!r) return l;
        // Scales 2 and 3 give 5, while 12 and 10 give 18 rather than 22.
        if (b->op == BinaryOperator::Mul) return std::min(*l + *r, kMaxDecimalScale);
        return std::max(*l, *r);
    }
    if (const auto* s = e.as_if<PlanExpr::CorrelatedSubquery>(); s && s->subquery) return s->subquery->result_scale;
    if (const auto* c = e.as_if<PlanExpr::Case>()) return ds_shared_scale(ds_case_values(*c), schema);
    if (const auto* f = e.as_if<PlanExpr::Function>(); f && picks_an_argument(*f)) {
        return ds_shared_scale(ds_call_values(*f), schema);
    }
    if (const auto* f = e.as_if<PlanExpr::Function>(); f && common::ascii_iequals(f->name, "cast") && f->args.size() >= 2) {
        const auto* target = f->args[1].as_if<PlanExpr::Literal>();
        if (target == nullptr || target->value.data_type() != DataType::Decimal) return std::nullopt;
        const auto* scale = f->args.size() > 2 ? f->args[2].as_if<PlanExpr::Literal>() : nullptr;
        // A missing, NULL or non-integer third argument means scale 0, but an integer outside 0 to
        // 18 makes the scale unknown.
        if (scale == nullptr || scale->value.is_null() || !types::is_integer(scale->value.data_type())) return 0;
        const std::optional<__int128> s = scale->value.to_i128();
        if (!s || *s < 0 || *s > kMaxDecimalScale) return std::nullopt;
        return static_cast<std::uint32_t>(*s);
    }
    return std::nullopt;
}

std::optional<std::uint32_t> decimal_operand_scale(const PlanExpr& e, const types::Schema& schema) {
    // The type is tested first because `decimal_scale` also answers for integer and float
    // literals, which are no DECIMAL operands.
    if (infer_expr_type(e, schema) != DataType::Decimal) return std::nullopt;
    return decimal_scale(e, schema);
}

bool literal_reads_at(const PlanExpr::Literal& l, std::optional<std::uint32_t> scale) {
    // An unknown operand scale counts as 0. A literal stored as 150 at scale 2 is 1.50, so it may
    // be read directly against scale 2 but not against an integer, where 150 would mean 150.
    return !l.decimal_scale || l.value.data_type() != DataType::Decimal || *l.decimal_scale == scale.value_or(0);
}

std::optional<types::ScalarValue> in_list_value_for(const types::ScalarValue& v,
                                                    std::optional<std::uint32_t> scale,
                                                    std::optional<std::uint32_t> tested) {
    if (!scale || v.is_null() || v.data_type() != DataType::Decimal) return v;
    // Widened before scaling so that the range test below sees the true product and not a wrapped
    // one.
    const __int128 x = v.as_i64();
    const std::uint32_t s = std::min(*scale, kMaxDecimalScale);
    if (tested) {
        const std::uint32_t t = std::min(*tested, kMaxDecimalScale);
        if (t >= s) {
            __int128 up = x;
            for (std::uint32_t i = s; i < t; ++i) up *= 10;  // 10^18 times a 64-bit value stays in 128 bits
            // The tested expression's values are stored in 64 bits, so nothing it yields can equal
            // a larger one.
            if (up < INT64_MIN || up > INT64_MAX) return std::nullopt;
            return types::ScalarValue::decimal(static_cast<std::int64_t>(up));
        }
        const __int128 down = ds_pow10(s - t);
        // Against a tested scale of 1, 150 at scale 2 divides evenly and becomes 15, while 155
        // leaves a remainder: no value with one fraction digit equals 1.55.
        if (x % down != 0) return std::nullopt;
        return types::ScalarValue::decimal(static_cast<std::int64_t>(x / down));
    }
    const __int128 unit = ds_pow10(s);
    // Without a tested scale the value is held as a plain number: 300 at scale 2 becomes the
    // integer 3, and 150 goes on to the float 1.5.
    if (x % unit == 0) return types::ScalarValue::int64(static_cast<std::int64_t>(x / unit));
    // Parsed from its text because converting a large 64-bit integer to double and then dividing
    // could round twice.
    return types::ScalarValue::float64(std::strtod(decimal_text(v.as_i64(), s).c_str(), nullptr));
}

bool literal_reads_at(const PlanExpr::Literal& l, const types::ColumnDef& operand) {
    // A column of another type counts as scale 0, so a literal with a DECIMAL scale of its own
    // passes there just when that scale is 0.
    return literal_reads_at(l, operand.data_type == DataType::Decimal ? ds_column_scale(operand) : 0);
}

}  // namespace korvel::sql::planner
