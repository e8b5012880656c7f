#include "sql/execution/join/join_residual.h"

#include "base/error.h"

namespace korvel::sql::execution::join_residual {

types::ScalarValue eval_expr(const planner::PlanExpr&, std::span<const types::ScalarValue>,
                             std::span<const types::ScalarValue>, std::size_t, const types::Schema&) {
    throw DbError::internal("join residual evaluation is not built yet");
}

bool eval_predicate(const planner::PlanExpr& condition, std::span<const types::ScalarValue> left,
                    std::span<const types::ScalarValue> right, std::size_t left_count,
                    const types::Schema& columns) {
    const types::ScalarValue v = eval_expr(condition, left, right, left_count, columns);
    return !v.is_null() && (v.data_type() != types::DataType::Bool || v.as_bool());
}

types::ScalarValue compare(const types::ScalarValue&, parser::BinaryOperator, const types::ScalarValue&,
                           OperandScales) {
    throw DbError::internal("join residual evaluation is not built yet");
}

}  // namespace korvel::sql::execution::join_residual
