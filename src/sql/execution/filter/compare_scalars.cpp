#include "sql/execution/filter/compare_scalars.h"

#include "sql/execution/eval/dml_compare.h"
#include "sql/execution/helpers/value_compare.h"

namespace korvel::sql::execution::filter {

using parser::BinaryOperator;
using types::DataType;
using types::ScalarValue;

CoercedPair::CoercedPair(const ScalarValue& left, const ScalarValue& right) : left_(&left), right_(&right) {
    if (left.data_type() == DataType::VarChar)
        left_converted_ = eval::text_as_temporal(left, right.data_type());
    if (right.data_type() == DataType::VarChar)
        right_converted_ = eval::text_as_temporal(right, left.data_type());
    if (!left_converted_) left_converted_ = eval::temporal_as_number(left, right);
    if (!right_converted_) right_converted_ = eval::temporal_as_number(right, left);
}

std::optional<std::weak_ordering> comparison_order(const ScalarValue& a, const ScalarValue& b) {
    const CoercedPair p(a, b);
    return helpers::scalar_utils::compare_values(p.left(), p.right());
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
    if (l.is_null() || r.is_null()) return false;
    if (const auto c = helpers::scalar_utils::compare_values(l, r)) return ordering_holds(op, *c);
    // Left without an order within one float type: a NaN, unequal to everything.
    return op == BinaryOperator::Neq && l.data_type() == r.data_type() && types::is_float(l.data_type());
}

}  // namespace korvel::sql::execution::filter
