#include "sql/execution/filter/arith_scalars.h"

#include <optional>

#include "sql/execution/filter/compare_scalars.h"
#include "sql/functions/arithmetic.h"

namespace korvel::sql::execution::filter {

using parser::BinaryOperator;
using types::DataType;
using types::ScalarValue;

namespace {

// TRUE, FALSE or unknown: a NULL and any value that is not a BOOL are unknown.
std::optional<bool> truth(const ScalarValue& v) {
    if (v.data_type() != DataType::Bool || v.is_null()) return std::nullopt;
    return v.as_bool();
}

ScalarValue compare(const ScalarValue& l, BinaryOperator op, const ScalarValue& r) {
    const auto c = comparison_order(l, r);
    if (!c) return ScalarValue::null(DataType::Bool);
    return ScalarValue::boolean(ordering_holds(op, *c));
}

functions::ArithOp as_arith_op(BinaryOperator op) {
    switch (op) {
        case BinaryOperator::Add: return functions::ArithOp::Add;
        case BinaryOperator::Sub: return functions::ArithOp::Sub;
        case BinaryOperator::Mul: return functions::ArithOp::Mul;
        case BinaryOperator::Div: return functions::ArithOp::Div;
        default: return functions::ArithOp::Mod;
    }
}

}  // namespace

ScalarValue arith_scalars(const ScalarValue& left, BinaryOperator op, const ScalarValue& right) {
    switch (op) {
        case BinaryOperator::And: {
            const auto a = truth(left);
            const auto b = truth(right);
            if (a == false || b == false) return ScalarValue::boolean(false);
            if (a && b) return ScalarValue::boolean(true);
            return ScalarValue::null(DataType::Bool);
        }
        case BinaryOperator::Or: {
            const auto a = truth(left);
            const auto b = truth(right);
            if (a == true || b == true) return ScalarValue::boolean(true);
            if (a && b) return ScalarValue::boolean(false);
            return ScalarValue::null(DataType::Bool);
        }
        case BinaryOperator::Add:
        case BinaryOperator::Sub:
        case BinaryOperator::Mul:
        case BinaryOperator::Div:
        case BinaryOperator::Mod:
            if (left.is_null() || right.is_null()) return ScalarValue::null(DataType::Int64);
            return functions::arithmetic(left, as_arith_op(op), right);
        case BinaryOperator::Eq:
        case BinaryOperator::Neq:
        case BinaryOperator::Lt:
        case BinaryOperator::Gt:
        case BinaryOperator::Lte:
        case BinaryOperator::Gte:
            if (left.is_null() || right.is_null()) return ScalarValue::null(DataType::Bool);
            return compare(left, op, right);
        case BinaryOperator::Like:
        case BinaryOperator::NotLike:
        case BinaryOperator::In:
        case BinaryOperator::NotIn: return ScalarValue::null(DataType::Bool);
    }
    return ScalarValue::null(DataType::Bool);
}

}  // namespace korvel::sql::execution::filter
