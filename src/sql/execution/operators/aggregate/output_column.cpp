/*
 * Derives the name and type of an aggregate's output column from the call and the input columns. A
 * plain column reference within range is first resolved to its input column; the argument text,
 * the type and, for DECIMAL, the scale and precision then follow from that source.
 */
#include "sql/execution/operators/aggregate/output_column.h"

#include <string_view>

#include <fmt/format.h>

namespace korvel::sql::execution::operators::aggregate {

using planner::AggFunc;
using types::DataType;

std::string_view function_name(AggFunc f) {
    switch (f) {
        case AggFunc::Count: return "count";
        case AggFunc::Sum: return "sum";
        case AggFunc::Avg: return "avg";
        case AggFunc::Min: return "min";
        case AggFunc::Max: return "max";
    }
    // Reached only for a value that is none of the enumerators.
    return "";
}

types::ColumnDef output_column(const planner::AggregateExpr& agg, std::span<const types::ColumnDef> input) {
    const planner::PlanExpr* arg = agg.arg.get();
    const types::ColumnDef* source = nullptr;
    std::string_view arg_text = "expr";
    if (arg == nullptr || arg->is<planner::PlanExpr::Wildcard>()) {
        arg_text = "*";
    } else if (const auto* c = arg->as_if<planner::PlanExpr::Column>()) {
        if (c->index < input.size()) {
            source = &input[c->index];
            arg_text = source->name;
        } else {
            arg_text = "";
        }
    }

    // INT64 stands for COUNT, and also for SUM, MIN and MAX when no input column was resolved.
    DataType type = DataType::Int64;
    switch (agg.func) {
        case AggFunc::Count: break;
        case AggFunc::Sum:
            if (source != nullptr) {
                const DataType t = source->data_type;
                type = types::is_integer(t) ? DataType::Int64 : types::is_float(t) ? DataType::Float64 : t;
            }
            break;
        case AggFunc::Avg: type = DataType::Float64; break;
        case AggFunc::Min:
        case AggFunc::Max:
            if (source != nullptr) type = source->data_type;
            break;
    }

    // For example, a distinct SUM over an INT32 column `qty` becomes `sum(DISTINCT qty)` of type
    // INT64.
    types::ColumnDef out = types::ColumnDef::make(
        fmt::format("{}({}{})", function_name(agg.func), agg.distinct ? "DISTINCT " : "", arg_text), type);
    // AVG is already FLOAT64 here, so only SUM, MIN and MAX over a DECIMAL column carry its scale
    // and precision.
    if (type == DataType::Decimal && source != nullptr) {
        out.scale = source->scale;
        out.precision = source->precision;
    }
    return out;
}

}  // namespace korvel::sql::execution::operators::aggregate
