/*
 * Derives a result type by walking the plan expression from its root, without evaluating anything.
 * Columns take their type from the input schema, literals from their value and operators from a
 * fixed rule; only the operands of addition, subtraction, multiplication and modulo are visited
 * recursively.
 */
#include "sql/execution/expr_type.h"

#include "sql/planner/expr_info.h"

namespace korvel::sql::execution {

using planner::BinaryOperator;
using planner::PlanExpr;
using types::DataType;

DataType infer_expr_type(const PlanExpr& e, const types::Schema& input) {
    if (const auto* c = e.as_if<PlanExpr::Column>()) {
        return c->index < input.columns.size() ? input.columns[c->index].data_type : DataType::Int64;
    }
    if (const auto* l = e.as_if<PlanExpr::Literal>()) return l->value.data_type();
    if (const auto* b = e.as_if<PlanExpr::BinaryOp>()) {
        switch (b->op) {
            case BinaryOperator::Eq:
            case BinaryOperator::Neq:
            case BinaryOperator::Lt:
            case BinaryOperator::Gt:
            case BinaryOperator::Lte:
            case BinaryOperator::Gte:
            case BinaryOperator::And:
            case BinaryOperator::Or:
            case BinaryOperator::Like:
            case BinaryOperator::NotLike:
            case BinaryOperator::In:
            case BinaryOperator::NotIn: return DataType::Bool;
            // Two integer operands give FLOAT64 as well, so the operand types are not looked at.
            case BinaryOperator::Div: return DataType::Float64;
            case BinaryOperator::Add:
            case BinaryOperator::Sub:
            case BinaryOperator::Mul:
            case BinaryOperator::Mod:
                // In a + b * c the product is typed first, and its type is then promoted with that
                // of a.
                return planner::promote_types(infer_expr_type(*b->left, input), infer_expr_type(*b->right, input));
        }
    }
    // Truth values whatever the form; typing them INT64 would give a batch whose column contradicts its
    // schema.
    if (e.is<PlanExpr::Not>() || e.is<PlanExpr::IsNull>() || e.is<PlanExpr::IsNotNull>() || e.is<PlanExpr::In>() ||
        e.is<PlanExpr::Between>() || e.is<PlanExpr::Like>()) {
        return DataType::Bool;
    }
    return DataType::Int64;
}

}  // namespace korvel::sql::execution
