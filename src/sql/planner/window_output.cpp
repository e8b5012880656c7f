/*
 * Derives the type and definition of the column a window function adds. `function_argument` finds
 * the expression the function reads, `argument_def` types it over the input, and `output_type` and
 * `output_column` both build on these two, so type and scale come from the same definition.
 */
#include "sql/planner/window_output.h"

#include <type_traits>
#include <variant>

#include "sql/planner/output_column.h"

namespace korvel::sql::planner {

using types::DataType;

// The pointer is borrowed from `kind` and is valid only as long as that lives.
const planner::PlanExpr* function_argument(const WindowFuncKind& kind) {
    return std::visit(
        []<class K>(const K& k) -> const planner::PlanExpr* {
            // The branch is chosen at compile time, so `arg` is looked up only on the three
            // alternatives listed here.
            if constexpr (std::is_same_v<K, WindowFuncKind::Lead> || std::is_same_v<K, WindowFuncKind::Lag> ||
                          std::is_same_v<K, WindowFuncKind::Aggregate>) {
                return k.arg.get();
            } else {
                return nullptr;
            }
        },
        kind.value);
}

types::ColumnDef argument_def(const planner::PlanExpr& e, const types::Schema& input) {
    return output_column_def(e, input, std::nullopt);
}

DataType output_type(const WindowFuncKind& kind, const types::Schema& input) {
    const planner::PlanExpr* arg = function_argument(kind);
    const DataType arg_type = arg != nullptr ? argument_def(*arg, input).data_type : DataType::Int64;
    const auto* agg = std::get_if<WindowFuncKind::Aggregate>(&kind.value);
    if (agg == nullptr) {
        const bool lead_or_lag = std::holds_alternative<WindowFuncKind::Lead>(kind.value) ||
                                 std::holds_alternative<WindowFuncKind::Lag>(kind.value);
        return lead_or_lag ? arg_type : DataType::Int64;
    }
    switch (agg->func) {
        case AggFunc::Count: return DataType::Int64;
        case AggFunc::Sum:
            // Floats are tested first, then the types that a sum keeps; whatever is left is summed
            // as INT64.
            if (types::is_float(arg_type)) return DataType::Float64;
            if (arg_type == DataType::Decimal || arg_type == DataType::Interval) return arg_type;
            return DataType::Int64;
        case AggFunc::Avg: return DataType::Float64;
        case AggFunc::Min:
        case AggFunc::Max: return arg_type;
    }
    // Each case above returns, so this is reached only by a value outside them.
    return DataType::Int64;
}

types::ColumnDef output_column(const planner::WindowFuncPlan& func, const types::Schema& input) {
    types::ColumnDef out = types::ColumnDef::make(func.output_name, output_type(func.kind, input));
    const planner::PlanExpr* arg = function_argument(func.kind);
    // Scale and precision matter only for DECIMAL. SUM over a DECIMAL(10,2) column goes on and
    // takes scale 2 and precision 10, while AVG over it is FLOAT64 and returns here.
    if (out.data_type != DataType::Decimal || arg == nullptr) return out;
    // A sum, an extreme or a neighbour of DECIMAL values is in the argument's scale.
    const types::ColumnDef def = argument_def(*arg, input);
    out.scale = def.scale;
    out.precision = def.precision;
    return out;
}

}  // namespace korvel::sql::planner
