// SELECT planning: the order in which the clauses of one SELECT become plan nodes.
#include <algorithm>
#include <optional>
#include <string>
#include <vector>

#include "base/error.h"
#include "sql/parser/statement.h"
#include "sql/planner/aggregate_calls.h"
#include "sql/planner/aggregate_planner.h"
#include "sql/planner/expr.h"
#include "sql/planner/expr_info.h"
#include "sql/planner/from_planner.h"
#include "sql/planner/order_limit.h"
#include "sql/planner/select.h"
#include "sql/planner/window_planner.h"

namespace korvel::sql::planner {

using common::DbError;
using parser::Expr;
using parser::SelectItem;
using parser::Statement;

namespace {

// The fallback map is static because a reference to it is returned.
const TableSchemaMap& schemas_of(const PlanContext& ctx) {
    static const TableSchemaMap kNoTables;
    return ctx.table_schemas ? *ctx.table_schemas : kNoTables;
}

// The aggregation of an aggregating SELECT: the keys and calls as planned over the SELECT's input, which
// every expression above the Aggregate node is rewritten against.
struct GroupingState {
    std::vector<PlanExpr> keys;
    std::vector<AggregateExpr> aggregates;
    types::Schema output;  // the Aggregate node's
};

}  // namespace

// Builds the plan from the bottom up: FROM, the WHERE filter, the Aggregate node with its HAVING
// filter, then the Window node; `place_order_and_limit` adds the projection, sort keys, DISTINCT
// and limits. Expressions are planned over the FROM columns throughout, and in an aggregating
// SELECT those above the Aggregate node are then rewritten to read its output.
LogicalPlan plan_select(const Statement& stmt, const PlanContext& ctx) {
    const auto* s = stmt.as_if<Statement::Select>();
    if (!s) throw DbError::internal("plan_select called with non-SELECT");

    // Without a FROM clause the input stays an EmptyPlan and the schema has no columns.
    LogicalPlan input{EmptyPlan{}};
    FromColumns from;
    if (s->from) {
        FromPlan planned = plan_from(*s->from, schemas_of(ctx));
        input = std::move(planned.plan);
        from = std::move(planned.columns);
    }
    const types::Schema& schema = from.schema;
    const FromBindings& bindings = from.bindings;

    if (s->where_clause) {
        PlanExpr predicate = plan_select_expr(*s->where_clause, schema, bindings, ctx);
        // WHERE filters rows before they are grouped, so no aggregate value exists yet at this
        // point.
        if (contains_aggregate(predicate)) throw DbError::sql("aggregate functions are not allowed in WHERE; use HAVING");
        input = LogicalPlan(FilterPlan{std::move(predicate), box_plan(std::move(input))});
    }

    // Select-list references by alias and position; WHERE was planned before they exist.
    const AliasList aliases = build_alias_list(s->select_list);
    std::optional<Expr> having;
    if (s->having) having = substitute_select_aliases(*s->having, aliases, schema);
    std::vector<Expr> group_by;
    group_by.reserve(s->group_by.size());
    for (const auto& g : s->group_by) group_by.push_back(resolve_select_reference(g, s->select_list, aliases, schema));
    std::vector<parser::OrderByItem> order_by;
    order_by.reserve(s->order_by.size());
    for (const auto& o : s->order_by) {
        order_by.push_back(parser::OrderByItem{resolve_select_reference(o.expr, s->select_list, aliases, schema), o.desc});
    }

    // Collected after aliases are spelt out, so in `SELECT sum(x) AS s ... ORDER BY s` the sort
    // key is searched as `sum(x)`. Calls from all three clauses are needed before the Aggregate
    // node is built, because later expressions can only read what it computes.
    std::vector<CollectedAggregate> calls;
    for (const auto& item : s->select_list) {
        if (const auto* x = std::get_if<SelectItem::ExprItem>(&item.node)) collect_aggregate_calls(x->expr, calls);
    }
    if (having) collect_aggregate_calls(*having, calls);
    for (const auto& o : order_by) collect_aggregate_calls(o.expr, calls);

    std::optional<GroupingState> grouping;
    // HAVING alone is enough to make the SELECT aggregate, even with no keys and no calls.
    if (!group_by.empty() || !calls.empty() || having) {
        GroupingState g;
        g.aggregates = plan_aggregate_calls(calls, schema, bindings, ctx);
        g.keys.reserve(group_by.size());
        for (const auto& e : group_by) g.keys.push_back(plan_select_expr(e, schema, bindings, ctx));
        // The node takes the keys and calls as this step returns them, while `g` keeps the ones
        // planned over the SELECT's input. Later rewrites match against those in `g`, so the two
        // sets must not be swapped.
        AggregateInputs agg = project_aggregate_inputs(std::move(input), g.keys, g.aggregates);
        AggregatePlan node;
        node.group_by = std::move(agg.group_by);
        node.aggregates = std::move(agg.aggregates);
        node.input = box_plan(std::move(agg.input));
        input = LogicalPlan(std::move(node));
        g.output = input.output_schema();
        // HAVING sits above the Aggregate node and so filters groups. A filter leaves the schema
        // as it is, so `g.output` still describes the input afterwards.
        if (having) {
            PlanExpr predicate = plan_having(*having, schema, bindings, ctx, g.keys, g.aggregates, g.output);
            input = LogicalPlan(FilterPlan{std::move(predicate), box_plan(std::move(input))});
        }
        grouping = std::move(g);
    }

    // The number of input columns, and so the index of the first window result.
    const std::size_t width = schema.columns.size();
    Projection projection;
    projection.reserve(s->select_list.size());
    std::vector<WindowFuncPlan> windows;
    // Select item -> its last projection entry, kept only for ORDER BY window calls, which read it.
    const bool window_keys = std::any_of(order_by.begin(), order_by.end(), [](const parser::OrderByItem& o) {
        return o.expr.is<Expr::WindowFunction>();
    });
    std::vector<std::size_t> select_map;
    if (window_keys) select_map.reserve(s->select_list.size());
    for (const auto& item : s->select_list) {
        if (std::holds_alternative<SelectItem::Star>(item.node)) {
            // A star becomes one entry per input column, so a select item and its projection entry
            // can have different positions.
            for (std::size_t k = 0; k < width; ++k) projection.push(PlanExpr::column(k), std::nullopt);
        } else {
            const auto& x = std::get<SelectItem::ExprItem>(item.node);
            if (const auto* call = x.expr.as_if<Expr::WindowFunction>()) {
                if (grouping) {
                    throw DbError::sql("window functions cannot be combined with GROUP BY or aggregate functions yet");
                }
                WindowFuncPlan w = plan_window_function(*call, schema, bindings, ctx);
                // A call that plans equal to an earlier one shares its window column instead of
                // being computed twice.
                std::size_t t = 0;
                while (t < windows.size() && !(windows[t] == w)) ++t;
                // The name is taken before `w` is moved into the list.
                std::string name = x.alias ? *x.alias : w.output_name;
                if (t == windows.size()) windows.push_back(std::move(w));
                // Window results follow the input columns: with 4 of them, the second distinct
                // call (t = 1) is column 5.
                projection.push(PlanExpr::column(width + t), std::move(name));
            } else {
                // Only a select item that is itself a window call becomes a WindowFuncPlan, so a
                // call nested in a larger expression is refused here.
                if (contains_window_function(x.expr)) {
                    throw DbError::sql("window functions are only supported as top-level SELECT expressions");
                }
                PlanExpr e = plan_expr(x.expr, schema, bindings);
                projection.push(std::move(e), x.alias ? *x.alias : expr_display_name(x.expr));
            }
        }
        // For `*` over 3 columns followed by a window call the map is {2, 3}. A star over no
        // columns pushes nothing, and the zero test keeps `size() - 1` from wrapping around.
        if (window_keys) select_map.push_back(projection.size() == 0 ? 0 : projection.size() - 1);
    }
    // Windows and grouping never occur together, so the input here still has the FROM columns that
    // `width` counted.
    if (!windows.empty()) input = LogicalPlan(WindowPlan{std::move(windows), box_plan(std::move(input))});
    if (grouping) {
        // Only now do the projection entries, planned over the SELECT's input, turn to the
        // Aggregate node's columns.
        for (auto& e : projection.exprs) {
            e = rewrite_over_aggregate(e, grouping->keys, grouping->aggregates, schema, grouping->output);
        }
    }

    std::vector<SortKey> keys;
    keys.reserve(order_by.size());
    for (const auto& o : order_by) {
        // A window sort key is not planned again: the first select item with an equal parsed
        // expression supplies its projected column.
        if (o.expr.is<Expr::WindowFunction>()) {
            std::size_t h = 0;
            for (; h < s->select_list.size(); ++h) {
                const auto* x = std::get_if<SelectItem::ExprItem>(&s->select_list[h].node);
                if (x && x->expr == o.expr) break;
            }
            if (h == s->select_list.size()) throw DbError::sql("ORDER BY window functions must appear in the SELECT list");
            keys.push_back(SortKey{projection.exprs[select_map[h]], o.desc});
            continue;
        }
        // Other keys are planned over the FROM columns, whose indexes still hold above a Window
        // node because it appends its own after them.
        PlanExpr e = plan_select_expr(o.expr, schema, bindings, ctx);
        if (grouping) e = rewrite_over_aggregate(e, grouping->keys, grouping->aggregates, schema, grouping->output);
        keys.push_back(SortKey{std::move(e), o.desc});
    }

    return place_order_and_limit(std::move(input), std::move(projection), std::move(keys), s->distinct,
                                 s->limit.get(), s->offset.get());
}

types::ColumnDef first_column(const Statement& stmt, const PlanContext& ctx) {
    // Plans the whole SELECT just to read its schema.
    types::Schema schema = plan_select(stmt, ctx).output_schema();
    if (schema.columns.empty()) return types::ColumnDef::make("expr", types::DataType::Int64);
    return std::move(schema.columns.front());
}

}  // namespace korvel::sql::planner
