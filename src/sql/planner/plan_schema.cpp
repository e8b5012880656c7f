/*
 * Works out the columns a logical plan yields by walking from a node down through its inputs.
 * Nodes that only drop or reorder rows pass their input's schema on, while projections, aggregates
 * and windows compute theirs from it. Joins and semi joins answer from schemas stored in the node,
 * which `make_join` fills in for a join. Nothing is cached here, so each call walks again down to
 * nodes that hold their own schema.
 */
#include <fmt/format.h>

#include "sql/planner/aggregate_output.h"
#include "sql/planner/expr_type.h"
#include "sql/planner/output_column.h"
#include "sql/planner/plan.h"
#include "sql/planner/project_columns.h"
#include "sql/planner/window_output.h"

namespace korvel::sql::planner {

using types::ColumnDef;
using types::DataType;
using types::Schema;

std::vector<ColumnDef> project_output_columns(std::span<const PlanExpr> exprs, std::vector<ColumnDef> input_columns,
                                              std::span<const std::optional<std::string>> aliases) {
    const Schema input{std::move(input_columns)};
    std::vector<ColumnDef> out;
    out.reserve(exprs.size());
    for (std::size_t i = 0; i < exprs.size(); ++i) {
        const PlanExpr& e = exprs[i];
        // The project operator's rule, so that the plan's schema and the batches agree, a computed
        // DECIMAL's scale included; only an unaliased computed column is named by its position here.
        const std::optional<std::string> alias = i < aliases.size() ? aliases[i] : std::nullopt;
        out.push_back(output_column_def(e, input, alias));
        const auto* c = e.as_if<PlanExpr::Column>();
        // A column index outside the input does not count as a reference, so without an alias it
        // is named by position, the third expression becoming "expr_2".
        const bool reference = c != nullptr && c->index < input.columns.size();
        if (!reference && !alias) out.back().name = fmt::format("expr_{}", i);
    }
    return out;
}

namespace {

Schema project_schema(const ProjectPlan& p) {
    return Schema{project_output_columns(p.expressions, std::move(p.input->output_schema().columns), p.aliases)};
}

Schema aggregate_schema(const AggregatePlan& a) {
    const Schema input = a.input->output_schema();
    return Schema{output_schema(a.group_by, a.aggregates, input.columns)};
}

Schema window_schema(const WindowPlan& w) {
    Schema out = w.input->output_schema();
    // Copied before `out` grows, so each function is typed against the input alone and not against
    // window columns appended before it.
    const Schema input = out;
    for (const WindowFuncPlan& f : w.funcs) out.columns.push_back(output_column(f, input));
    return out;
}

}  // namespace

Schema LogicalPlan::output_schema() const {
    check_walk_stack();
    // The cases are positions in the node variant, so reordering its alternatives means
    // renumbering them here.
    switch (node.index()) {
        case 0: return as_if<ScanPlan>()->schema;
        case 1: return std::get<FilterPlan>(node).input->output_schema();
        case 2: return project_schema(std::get<ProjectPlan>(node));
        case 3: return aggregate_schema(std::get<AggregatePlan>(node));
        case 4: return std::get<SortPlan>(node).input->output_schema();
        case 5: return std::get<LimitPlan>(node).input->output_schema();
        case 6: return std::get<JoinPlan>(node).output_schema.to_schema();
        // A semi join yields the left side's columns only.
        case 7: return std::get<SemiJoinPlan>(node).left_schema.to_schema();
        case 8: return std::get<TopNPlan>(node).input->output_schema();
        case 9: return std::get<DistinctPlan>(node).input->output_schema();
        case 10: return window_schema(std::get<WindowPlan>(node));
        default: break;
    }
    Schema empty;
    empty.columns.push_back(ColumnDef::make("count(*)", DataType::Int64));
    return empty;
}

LogicalPlan make_join(LogicalPlan left, LogicalPlan right, JoinType join_type, std::optional<PlanExpr> condition) {
    // Both schemas are read before `left` and `right` are moved into their boxes below.
    Schema both = left.output_schema();
    const std::size_t l = both.columns.size();
    Schema r = right.output_schema();
    both.columns.insert(both.columns.end(), std::make_move_iterator(r.columns.begin()),
                        std::make_move_iterator(r.columns.end()));
    const SchemaSlice all(std::move(both));
    // Left columns come first: with 2 on the left and 3 on the right, `all` holds 5 and the right
    // slice starts at index 2. A missing condition becomes the TRUE literal.
    return JoinPlan{box_plan(std::move(left)), box_plan(std::move(right)), join_type,
                    condition ? std::move(*condition) : true_literal(), all.slice(0, l), all.slice(l, all.size()), all};
}

}  // namespace korvel::sql::planner
