/*
 * Derives the names and types of the columns an aggregation produces, from its group expressions,
 * its calls and the columns it reads. A reference to an input column is resolved by position, and
 * one that cannot be resolved gets a fallback name or type instead of an error. The full schema
 * puts the group columns first and the calls after them, so call j sits at the number of groups
 * plus j. The rewrite in aggregate_planner.cpp computes the same positions, so the two must change
 * together.
 */
#include "sql/planner/aggregate_output.h"

#include <string_view>

#include <fmt/format.h>

namespace korvel::sql::planner {

using types::DataType;

std::string_view function_name(AggFunc f) {
    switch (f) {
        case AggFunc::Count: return "count";
        case AggFunc::Sum: return "sum";
        case AggFunc::Avg: return "avg";
        case AggFunc::Min: return "min";
        case AggFunc::Max: return "max";
    }
    // Reached only for a value outside the enumerators listed above.
    return "";
}

namespace {

// The input column a call or group expression references, when it lies inside `input`.
const types::ColumnDef* oc_source(const planner::PlanExpr* e, std::span<const types::ColumnDef> input) {
    if (e == nullptr) return nullptr;
    const auto* c = e->as_if<planner::PlanExpr::Column>();
    if (c == nullptr || c->index >= input.size()) return nullptr;
    return &input[c->index];
}

}  // namespace

std::string output_name(const planner::AggregateExpr& agg, std::span<const types::ColumnDef> input) {
    const planner::PlanExpr* arg = agg.arg.get();
    // Gives, for example, "count(*)", "sum(DISTINCT price)" for a column named price, and
    // "min(expr)" for a computed argument.
    std::string_view arg_text = "expr";
    if (arg == nullptr || arg->is<planner::PlanExpr::Wildcard>()) {
        arg_text = "*";
    } else if (arg->is<planner::PlanExpr::Column>()) {
        const types::ColumnDef* source = oc_source(arg, input);
        arg_text = source != nullptr ? std::string_view(source->name) : std::string_view();
    }
    return fmt::format("{}({}{})", function_name(agg.func), agg.distinct ? "DISTINCT " : "", arg_text);
}

types::ColumnDef output_column(const planner::AggregateExpr& agg, std::span<const types::ColumnDef> input) {
    const types::ColumnDef* source = oc_source(agg.arg.get(), input);
    // Int64 is the result of COUNT, and also the fallback for SUM, MIN and MAX when the argument
    // resolves to no input column.
    DataType type = DataType::Int64;
    switch (agg.func) {
        case AggFunc::Count: break;
        case AggFunc::Sum:
            if (source != nullptr) {
                const DataType t = source->data_type;
                // Integers of any width sum as Int64 and floats as Float64, while other types,
                // DECIMAL among them, keep their own.
                type = types::is_integer(t) ? DataType::Int64 : types::is_float(t) ? DataType::Float64 : t;
            }
            break;
        case AggFunc::Avg: type = DataType::Float64; break;
        case AggFunc::Min:
        case AggFunc::Max:
            if (source != nullptr) type = source->data_type;
            break;
    }

    types::ColumnDef out = types::ColumnDef::make(output_name(agg, input), type);
    // The test is on the result type: SUM over DECIMAL(10,2) keeps 10 and 2, whereas AVG or COUNT
    // over the same column is no longer a DECIMAL and takes neither.
    if (type == DataType::Decimal && source != nullptr) {
        out.scale = source->scale;
        out.precision = source->precision;
    }
    return out;
}

std::vector<types::ColumnDef> output_schema(std::span<const planner::PlanExpr> group_exprs,
                                            std::span<const planner::AggregateExpr> calls,
                                            std::span<const types::ColumnDef> input) {
    std::vector<types::ColumnDef> out;
    out.reserve(group_exprs.size() + calls.size());
    for (std::size_t i = 0; i < group_exprs.size(); ++i) {
        const types::ColumnDef* source = oc_source(&group_exprs[i], input);
        if (source == nullptr) {
            // Planning leaves only column references; anything else is named by its position.
            out.push_back(types::ColumnDef::make(fmt::format("group_expr_{}", i), DataType::VarChar));
            continue;
        }
        types::ColumnDef def = types::ColumnDef::make(source->name, source->data_type);
        // make is given only a name and a type, so scale and precision have to be carried over
        // separately.
        def.scale = source->scale;
        def.precision = source->precision;
        out.push_back(std::move(def));
    }
    for (const planner::AggregateExpr& c : calls) out.push_back(output_column(c, input));
    return out;
}

}  // namespace korvel::sql::planner
