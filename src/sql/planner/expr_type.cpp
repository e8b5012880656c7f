/*
 * Works out the type of a plan expression by walking its tree: leaves take their type from the
 * schema or the literal, and inner nodes combine the types of their operands through
 * `promote_types` or `function_result_type`. An aggregate is typed by name, through the column of
 * the input schema that already holds its output, so the schema passed in has to be the one the
 * expression is read over. Nothing is evaluated and no state is kept between calls.
 */
#include "sql/planner/expr_type.h"

#include <optional>
#include <string_view>
#include <vector>

#include "base/ascii.h"
#include "sql/planner/aggregate_output.h"
#include "sql/planner/expr_info.h"

namespace korvel::sql::planner {

using types::DataType;

const types::ColumnDef* find_aggregate_output(planner::AggFunc func, const types::Schema& input) {
    const std::string_view name = function_name(func);
    for (const types::ColumnDef& c : input.columns) {
        // The size test comes first because it makes the index `name.size()` valid. For count,
        // "COUNT(a)" has its "(" at index 5 and passes, "counter(a)" has a "t" there and fails,
        // and a bare "count" is too short.
        if (c.name.size() > name.size() && c.name[name.size()] == '(' &&
            common::ascii_iequals(std::string_view(c.name).substr(0, name.size()), name)) {
            return &c;
        }
    }
    return nullptr;
}

DataType infer_expr_type(const PlanExpr& e, const types::Schema& input) {
    planner::check_walk_stack();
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
            case BinaryOperator::NotIn:
                return DataType::Bool;
            case BinaryOperator::Div:
                return DataType::Float64;
            case BinaryOperator::Add:
            case BinaryOperator::Sub:
            case BinaryOperator::Mul:
            case BinaryOperator::Mod:
                // Nested arithmetic is promoted pair by pair from the inside out: INT32 + INT64
                // gives INT64, and that times a FLOAT32 gives FLOAT32.
                return planner::promote_types(infer_expr_type(*b->left, input),
                                              infer_expr_type(*b->right, input));
        }
        return DataType::Int64;
    }
    // Truth values whatever the form: evaluated they give BOOL, which no integer column takes.
    if (e.is<PlanExpr::Not>() || e.is<PlanExpr::IsNull>() || e.is<PlanExpr::IsNotNull>() ||
        e.is<PlanExpr::In>() || e.is<PlanExpr::Between>() || e.is<PlanExpr::Like>()) {
        return DataType::Bool;
    }
    if (const auto* a = e.as_if<PlanExpr::Aggregate>()) {
        const types::ColumnDef* out = find_aggregate_output(a->func, input);
        return out != nullptr ? out->data_type : DataType::Int64;
    }
    if (const auto* c = e.as_if<PlanExpr::Case>()) {
        // The WHEN conditions and the operand never shape the result.
        std::optional<DataType> t;
        for (const auto& [when, then] : c->when_clauses) {
            const DataType r = infer_expr_type(then, input);
            // `t` stays empty until the first result, so the INT64 default never takes part in the
            // promotion: a CASE whose only THEN is INT8 stays INT8.
            t = t ? planner::promote_types(*t, r) : r;
        }
        if (c->else_clause) {
            const DataType r = infer_expr_type(*c->else_clause, input);
            t = t ? planner::promote_types(*t, r) : r;
        }
        // Still empty only when there is neither a WHEN clause nor an ELSE.
        return t.value_or(DataType::Int64);
    }
    if (const auto* f = e.as_if<PlanExpr::Function>()) {
        std::vector<DataType> args;
        args.reserve(f->args.size());
        for (const PlanExpr& a : f->args) args.push_back(infer_expr_type(a, input));
        return planner::function_result_type(f->name, args);
    }
    // The subquery's own column: its values are of that type, which an INT64 column would refuse.
    if (const auto* s = e.as_if<PlanExpr::CorrelatedSubquery>()) {
        return s->subquery ? s->subquery->result_type : DataType::Int64;
    }
    return DataType::Int64;  // the uncorrelated subqueries and Wildcard
}

}  // namespace korvel::sql::planner
