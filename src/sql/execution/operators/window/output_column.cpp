#include "sql/execution/operators/window/output_column.h"

#include <variant>

#include "sql/execution/expr_type.h"
#include "sql/execution/filter/evaluate_expr.h"
#include "sql/execution/helpers/scalar_utils.h"
#include "sql/execution/operators/project/decimal.h"

namespace korvel::sql::execution::operators::window {

using planner::AggFunc;
using planner::WindowFuncKind;
using types::DataType;

const planner::PlanExpr* function_argument(const WindowFuncKind& kind) {
    return std::visit(
        []<class K>(const K& k) -> const planner::PlanExpr* {
            if constexpr (std::is_same_v<K, WindowFuncKind::Lead> || std::is_same_v<K, WindowFuncKind::Lag> ||
                          std::is_same_v<K, WindowFuncKind::Aggregate>) {
                return k.arg.get();
            } else {
                return nullptr;
            }
        },
        kind.value);
}

DataType output_type(const WindowFuncKind& kind, const types::Schema& input) {
    const planner::PlanExpr* arg = function_argument(kind);
    const DataType arg_type = arg != nullptr ? infer_expr_type(*arg, input) : DataType::Int64;
    const auto* agg = std::get_if<WindowFuncKind::Aggregate>(&kind.value);
    if (agg == nullptr) {
        const bool lead_or_lag = std::holds_alternative<WindowFuncKind::Lead>(kind.value) ||
                                 std::holds_alternative<WindowFuncKind::Lag>(kind.value);
        return lead_or_lag ? arg_type : DataType::Int64;
    }
    switch (agg->func) {
        case AggFunc::Count: return DataType::Int64;
        case AggFunc::Sum:
            if (types::is_float(arg_type)) return DataType::Float64;
            if (arg_type == DataType::Decimal || arg_type == DataType::Interval) return arg_type;
            return DataType::Int64;
        case AggFunc::Avg: return DataType::Float64;
        case AggFunc::Min:
        case AggFunc::Max: return arg_type;
    }
    return DataType::Int64;
}

std::vector<types::ScalarValue> argument_values(const planner::PlanExpr& arg, const types::RecordBatch& batch) {
    if (!arg.is<planner::PlanExpr::Column>() && infer_expr_type(arg, batch.schema()) == DataType::Decimal) {
        if (const std::optional<project::DecimalValues> exact = project::eval_decimal(arg, batch)) {
            const types::ColumnArray column = project::decimal_column(*exact);
            std::vector<types::ScalarValue> out;
            out.reserve(column.len());
            for (std::size_t i = 0; i < column.len(); ++i) out.push_back(column.scalar(i));
            return out;
        }
    }
    return filter::evaluate_expr(arg, batch, nullptr);
}

types::ColumnArray output_values(std::span<const types::ScalarValue> values, DataType type) {
    types::ColumnArray out = types::ColumnArray::with_capacity(type, values.size());
    for (const types::ScalarValue& v : values) out.push_scalar(helpers::scalar_utils::cast_scalar(v, type));
    return out;
}

types::ColumnDef output_column(const planner::WindowFuncPlan& func, const types::Schema& input) {
    types::ColumnDef out = types::ColumnDef::make(func.output_name, output_type(func.kind, input));
    const planner::PlanExpr* arg = function_argument(func.kind);
    if (out.data_type != DataType::Decimal || arg == nullptr) return out;
    // A sum, an extreme or a neighbour of DECIMAL values is in the argument's scale.
    const auto* c = arg->as_if<planner::PlanExpr::Column>();
    if (c != nullptr && c->index < input.columns.size()) {
        out.scale = input.columns[c->index].scale;
        out.precision = input.columns[c->index].precision;
    } else {
        out.scale = static_cast<std::int32_t>(project::decimal_scale(*arg, input).value_or(0));
        out.precision = 18;
    }
    return out;
}

}  // namespace korvel::sql::execution::operators::window
