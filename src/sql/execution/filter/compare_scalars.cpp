/*
 * Compares two scalars in stages: `CoercedPair` brings the operands to types that can meet,
 * `compare_values` looks for an order, and `ordering_holds` tests that order against the operator.
 * `comparison_order` stops at the order, so its caller can tell "no order" from "does not hold",
 * while `compare_scalars` folds both into a bool. Equality by `values_equal` and LIKE matching
 * skip the coercion.
 */
#include "sql/execution/filter/compare_scalars.h"

#include "sql/execution/eval/dml_compare.h"
#include "sql/planner/like_pattern.h"
#include "types/value_order.h"

namespace korvel::sql::execution::filter {

using parser::BinaryOperator;
using types::DataType;
using types::ScalarValue;

namespace {

// Gates the fallback in `compare_values`: a type added here must be readable by that function's
// switch, whose default case uses `as_i64`. Floats stay out, which keeps a NaN without an order.
bool same_type_ordered(DataType t) {
    switch (t) {
        case DataType::Bool:
        case DataType::Date:
        case DataType::Time:
        case DataType::Timestamp:
        case DataType::Interval:
        case DataType::VarChar:
        case DataType::Blob: return true;
        default: return false;
    }
}

}  // namespace

bool value_like(const ScalarValue& value, const planner::LikePattern& pattern) {
    if (value.is_null()) return false;
    if (value.data_type() == DataType::VarChar) return pattern.matches(value.as_string());
    const auto text = value.to_text();
    return text && pattern.matches(*text);
}

bool value_like(const ScalarValue& value, std::string_view pattern) {
    // Compiles the pattern on each call; for one pattern over many rows, compile once and use the
    // other overload.
    return value_like(value, planner::LikePattern::compile(pattern));
}

std::optional<std::weak_ordering> compare_values(const ScalarValue& a, const ScalarValue& b) {
    if (auto c = a.partial_cmp(b)) return c;
    // NULLs and differing types must leave here, because the switch below reads both sides by the
    // type of `a` alone.
    if (a.is_null() || b.is_null() || a.data_type() != b.data_type() || !same_type_ordered(a.data_type())) {
        return std::nullopt;
    }
    namespace vo = types::value_order;
    switch (a.data_type()) {
        case DataType::VarChar: return vo::bytes_order(a.as_string(), b.as_string());
        case DataType::Blob: return vo::bytes_order(a.as_bytes(), b.as_bytes());
        default: return vo::order_of(a.as_i64(), b.as_i64());  // BOOL as 0/1, temporal by stored integer
    }
}

bool values_equal(const ScalarValue& a, const ScalarValue& b) {
    // INT32 5 equals INT64 5 by this branch. NULLs are kept out of it, so the dereferences have
    // values to read, and go to `eq` instead.
    if (types::is_integer(a.data_type()) && types::is_integer(b.data_type()) && !a.is_null() && !b.is_null()) {
        return *a.to_i128() == *b.to_i128();
    }
    return a.eq(b);
}

CoercedPair::CoercedPair(const ScalarValue& left, const ScalarValue& right) : left_(&left), right_(&right) {
    if (left.data_type() == DataType::VarChar)
        left_converted_ = eval::text_as_temporal(left, right.data_type());
    if (right.data_type() == DataType::VarChar)
        right_converted_ = eval::text_as_temporal(right, left.data_type());
    // Conversion to a number is tried only where the text rule produced nothing. Each call gets
    // the original operands, so converting one side does not change how the other is judged.
    if (!left_converted_) left_converted_ = eval::temporal_as_number(left, right);
    if (!right_converted_) right_converted_ = eval::temporal_as_number(right, left);
}

std::optional<std::weak_ordering> comparison_order(const ScalarValue& a, const ScalarValue& b) {
    // The pair must stay a named local: `left()` and `right()` may refer to converted values
    // stored inside it.
    const CoercedPair p(a, b);
    return compare_values(p.left(), p.right());
}

bool ordering_holds(BinaryOperator op, std::weak_ordering c) {
    switch (op) {
        case BinaryOperator::Eq:
            return c == 0;
        case BinaryOperator::Neq:
            return c != 0;
        case BinaryOperator::Lt:
            return c < 0;
        case BinaryOperator::Gt:
            return c > 0;
        case BinaryOperator::Lte:
            return c <= 0;
        case BinaryOperator::Gte:
            return c >= 0;
        default:
            return false;
    }
}

bool compare_scalars(const ScalarValue& a, BinaryOperator op, const ScalarValue& b) {
    const CoercedPair p(a, b);
    const ScalarValue& l = p.left();
    const ScalarValue& r = p.right();
    // Tests the coerced sides: a text that does not read as a date is NULL only by now, and even
    // `<>` is then false.
    if (l.is_null() || r.is_null()) return false;
    // Without an order, FLOAT64 NaN <> FLOAT64 1 is true, but FLOAT32 NaN <> FLOAT64 1 is false
    // because the types differ.
    if (const auto c = compare_values(l, r)) return ordering_holds(op, *c);
    // Left without an order within one float type: a NaN, unequal to everything.
    return op == BinaryOperator::Neq && l.data_type() == r.data_type() && types::is_float(l.data_type());
}

}  // namespace korvel::sql::execution::filter
