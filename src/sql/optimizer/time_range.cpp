/*
 * Walks a plan in place and, wherever a Filter sits directly on a Scan, records on the scan the
 * bounds and the value list that the predicate implies. walk finds these pairs, annotate runs both
 * extractors on the predicate, and the extractors bring constants to the column's type through
 * coerce_literal_to_column. The Filter stays in the plan, so what lands on the scan may be looser
 * than the predicate but must not be tighter. Giving up with nullopt costs only a missed shortcut.
 */
#include "sql/optimizer/time_range.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include "common/query_cancel.h"
#include "sql/functions/date.h"
#include "sql/optimizer/rule_util.h"

namespace korvel::sql::optimizer {

namespace {

using planner::BinaryOperator;
using types::DataType;
using types::ScalarValue;
using E = PlanExpr;
using P = LogicalPlan;
namespace date = execution::functions::date;

// Both pointers reach into the expression given to column_vs_literal, so a Bounded must not
// outlive it.
struct Bounded {
    const E::Column* column;
    const E::Literal* literal;
};

// column op literal, the column inside the schema.
std::optional<Bounded> column_vs_literal(const E::BinaryOp& b, const types::Schema& schema) {
    // Only a column on the left and a literal on the right match. `5 < x` gives none, so the
    // caller never has to turn the operator round.
    const auto* c = b.left->as_if<E::Column>();
    const auto* l = b.right->as_if<E::Literal>();
    if (!c || !l || c->index >= schema.columns.size()) return std::nullopt;
    return Bounded{c, l};
}

// Ten to the power of the scale: scale 2 gives 100. 10^18 still fits a signed 64-bit integer and
// 10^19 does not, hence the cut at 19.
std::optional<std::int64_t> decimal_factor(std::int32_t scale) {
    if (scale >= 19) return std::nullopt;
    std::int64_t f = 1;
    for (std::int32_t i = 0; i < scale; ++i) f *= 10;
    return f;
}

// Tells whether a 64-bit literal lies in the range of an integer column: 300 fails for Int8, and
// -1 fails for the unsigned types. For UInt64 the sign alone decides, because a signed literal
// cannot exceed its upper end.
bool int_fits(DataType t, std::int64_t v) {
    auto in = [v](std::int64_t lo, std::int64_t hi) { return v >= lo && v <= hi; };
    switch (t) {
        case DataType::Int8: return in(-128, 127);
        case DataType::Int16: return in(-32768, 32767);
        case DataType::Int32: return in(-2147483648LL, 2147483647LL);
        case DataType::Int64: return true;
        case DataType::UInt8: return in(0, 255);
        case DataType::UInt16: return in(0, 65535);
        case DataType::UInt32: return in(0, 4294967295LL);
        case DataType::UInt64: return v >= 0;
        default: return false;
    }
}

// Casting a double outside the 64-bit range is undefined in C++, so such values are clamped first
// and NaN becomes 0. The upper constant rounds to 2^63 as a double, one past the largest integer,
// which is why the test is >= and not >.
std::int64_t saturate(double v) {
    if (std::isnan(v)) return 0;
    if (v >= 9223372036854775807.0) return std::numeric_limits<std::int64_t>::max();
    if (v <= -9223372036854775808.0) return std::numeric_limits<std::int64_t>::min();
    return static_cast<std::int64_t>(v);
}

// Whether the filter an IN predicate gives is `held` already, found value by value: a later pass then
// need not build a second copy of a long list beside the first.
bool holds_in_filter(const PlanExpr& pred, const types::Schema& schema, const planner::PartitionFilter& held) {
    const auto* in = pred.as_if<E::In>();
    // The cheap tests come first: a negated IN or a different length ends the search before any
    // value is coerced.
    if (!in || in->negated || in->values.size() != held.values.size()) return false;
    const auto* c = in->expr->as_if<E::Column>();
    if (!c || c->index >= schema.columns.size() || schema.columns[c->index].name != held.column) return false;
    // extract_partition_filter passes on a list of the column's own type shared, so a later pass
    // is settled here without the loop.
    if (in->values.shares(held.values)) return true;
    for (std::size_t i = 0; i < in->values.size(); ++i) {
        if (i % 65536 == 65535) common::query_cancel::check_current();
        // Coerced just as extract_partition_filter does it and compared at the same index, so
        // equal values in another order do not count as held.
        const auto v = coerce_literal_to_column(in->values[i], schema, c->index);
        if (!v || !(*v == held.values[i])) return false;
    }
    return true;
}

// Reports a change only when an empty field gets filled; overwriting one that is present does not
// count. A second run over the same plan therefore reports nothing new. A predicate that yields
// nothing leaves the scan's fields as they were.
bool annotate(const PlanExpr& pred, planner::ScanPlan& s) {
    bool changed = false;
    if (auto r = extract_time_range(pred, s.schema)) {
        changed = !s.time_range;
        s.time_range = std::move(*r);
    }
    if (s.partition_filter && holds_in_filter(pred, s.schema, *s.partition_filter)) return changed;
    if (auto f = extract_partition_filter(pred, s.schema)) {
        changed = changed || !s.partition_filter;
        s.partition_filter = std::move(*f);
    }
    return changed;
}

bool walk(LogicalPlan& p) {
    planner::check_walk_stack();
    if (auto* f = p.as_if<P::Filter>()) {
        const bool c = walk(*f->input);
        // annotate stands before `|| c` so that it runs even when the input has already changed.
        if (auto* s = f->input->as_if<P::Scan>()) return annotate(f->predicate, *s) || c;
        return c;
    }
    if (auto* j = p.as_if<P::Join>()) {
        const bool l = walk(*j->left);
        return walk(*j->right) || l;
    }
    if (auto* j = p.as_if<P::SemiJoin>()) {
        const bool l = walk(*j->left);
        return walk(*j->right) || l;
    }
    if (p.is<P::Project>() || p.is<P::Aggregate>() || p.is<P::Sort>() || p.is<P::Limit>() || p.is<P::TopN>()) {
        return walk(**detail::unary_input(p));
    }
    return false;
}

}  // namespace

// There are three outcomes: a value for the column, a null of the column's type for date or
// timestamp text that does not parse, and nullopt when the types or the range rule the literal
// out. Null literals skip the conversions and pass only if their type already equals the column's.
std::optional<types::ScalarValue> coerce_literal_to_column(const types::ScalarValue& literal,
                                                           const types::Schema& schema, std::size_t position) {
    if (position >= schema.columns.size()) return std::nullopt;
    const auto& col = schema.columns[position];
    const DataType t = col.data_type;
    const DataType lt = literal.data_type();
    const bool present = !literal.is_null();
    if (t == DataType::Decimal && present && (lt == DataType::Int64 || lt == DataType::Float64)) {
        const auto factor = decimal_factor(col.scale);
        if (!factor) return std::nullopt;
        if (lt == DataType::Int64) {
            std::int64_t v = 0;
            // At scale 2 the literal 5 becomes 500. A product beyond 64 bits gives none, since a
            // wrapped value would be a false bound.
            if (__builtin_mul_overflow(literal.as_i64(), *factor, &v)) return std::nullopt;
            return ScalarValue::decimal(v);
        }
        // Scaled first, then rounded to the nearest unit: at scale 2, 1.239 becomes 123.9 and then
        // 124.
        return ScalarValue::decimal(saturate(std::round(literal.as_f64() * static_cast<double>(*factor))));
    }
    if (t == DataType::Date && present && lt == DataType::VarChar) {
        const auto micros = date::parse_datetime_text(literal.as_string(), 0);
        if (!micros) return ScalarValue::null(DataType::Date);
        // Floored, so a bound on a time of day keeps that whole day: the Filter may still keep its rows.
        return ScalarValue::date(date::day_of_micros(*micros));
    }
    if (t == DataType::Timestamp && present && lt == DataType::VarChar) {
        const auto micros = date::parse_timestamp_literal(literal.as_string(), 0);
        if (!micros) return ScalarValue::null(DataType::Timestamp);
        return ScalarValue::timestamp(*micros);
    }
    if (types::is_integer(t) && present && lt == DataType::Int64) {
        // Only the range is tested; the returned literal keeps its Int64 type even for a narrower
        // column.
        if (!int_fits(t, literal.as_i64())) return std::nullopt;
        return literal;
    }
    if (lt == t) return literal;
    return std::nullopt;
}

// `x > 5` and `x >= 5` both set start to 5. The range does not record which it was, so its bounds
// have to be read as inclusive.
std::optional<planner::TimeRange> extract_time_range(const PlanExpr& e, const types::Schema& schema) {
    planner::check_walk_stack();
    const auto* b = e.as_if<E::BinaryOp>();
    if (!b) return std::nullopt;
    if (b->op == BinaryOperator::And) {
        auto l = extract_time_range(*b->left, schema);
        auto r = extract_time_range(*b->right, schema);
        if (!l) return r;
        if (!r || l->column != r->column) return l;
        // `x >= 10 AND x < 20` joins the start from the left with the end from the right. If both
        // sides bound the same end, nothing is compared: `x > 1 AND x > 5` keeps 1, which is
        // looser but still holds.
        return planner::TimeRange{l->column, l->start ? l->start : r->start, r->end ? r->end : l->end};
    }
    const bool lower = b->op == BinaryOperator::Gt || b->op == BinaryOperator::Gte;
    const bool upper = b->op == BinaryOperator::Lt || b->op == BinaryOperator::Lte;
    if (!lower && !upper) return std::nullopt;
    const auto cl = column_vs_literal(*b, schema);
    if (!cl) return std::nullopt;
    auto v = coerce_literal_to_column(cl->literal->value, schema, cl->column->index);
    if (!v) return std::nullopt;
    planner::TimeRange r{schema.columns[cl->column->index].name, std::nullopt, std::nullopt};
    (lower ? r.start : r.end) = std::move(*v);
    return r;
}

std::optional<planner::PartitionFilter> extract_partition_filter(const PlanExpr& e, const types::Schema& schema) {
    planner::check_walk_stack();
    if (const auto* in = e.as_if<E::In>()) {
        const auto* c = in->expr->as_if<E::Column>();
        if (in->negated || !c || c->index >= schema.columns.size()) return std::nullopt;
        // Values of the column's type are what coercion gives: the list is shared, not copied.
        const DataType t = schema.columns[c->index].data_type;
        if (std::all_of(in->values.begin(), in->values.end(),
                        [t](const ScalarValue& v) { return v.data_type() == t; })) {
            return planner::PartitionFilter{schema.columns[c->index].name, in->values};
        }
        std::vector<ScalarValue> values;
        values.reserve(in->values.size());
        for (const auto& v : in->values) {
            if (values.size() % 65536 == 65535) common::query_cancel::check_current();
            auto cv = coerce_literal_to_column(v, schema, c->index);
            // One value that cannot be coerced gives up the whole list, because a list without it
            // could make the scan skip rows the Filter keeps.
            if (!cv) return std::nullopt;
            values.push_back(std::move(*cv));
        }
        return planner::PartitionFilter{schema.columns[c->index].name, std::move(values)};
    }
    const auto* b = e.as_if<E::BinaryOp>();
    if (!b) return std::nullopt;
    if (b->op == BinaryOperator::And) {
        auto l = extract_partition_filter(*b->left, schema);
        auto r = extract_partition_filter(*b->right, schema);
        if (!l) return r;
        if (!r || l->column != r->column) return l;
        std::vector<ScalarValue> common;
        // Keeps the left values that also occur on the right: (1, 2, 3) and (2, 3, 4) leave 2 and
        // 3.
        for (const auto& v : l->values) {
            for (const auto& w : r->values) {
                if (v.eq(w)) {
                    common.push_back(v);
                    break;
                }
            }
        }
        // With nothing in common the left list stands, which the predicate still implies.
        if (common.empty()) return l;
        return planner::PartitionFilter{l->column, std::move(common)};
    }
    if (b->op != BinaryOperator::Eq) return std::nullopt;
    const auto* c = b->left->as_if<E::Column>();
    const auto* l = b->right->as_if<E::Literal>();
    // Equality reads the same both ways, so `5 = x` is tried when `x = 5` does not match.
    if (!c || !l) {
        c = b->right->as_if<E::Column>();
        l = b->left->as_if<E::Literal>();
    }
    if (!c || !l || c->index >= schema.columns.size()) return std::nullopt;
    auto v = coerce_literal_to_column(l->value, schema, c->index);
    if (!v) return std::nullopt;
    return planner::PartitionFilter{schema.columns[c->index].name, {std::move(*v)}};
}

RuleResult TimeRangePushdown::apply(LogicalPlan plan) { return detail::run_in_place<&walk>(std::move(plan)); }

}  // namespace korvel::sql::optimizer
