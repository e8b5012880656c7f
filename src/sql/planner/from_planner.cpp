/*
 * Plans a FROM clause by giving each table a half-open range of positions in one combined schema
 * and binding the table's names to that range. `plan_from` works in two passes: the first reads
 * the joins left to right, binding names, appending columns and planning each ON condition, and
 * the second builds the join nodes from the recorded steps. `collect_from_bindings` lays columns
 * out through the same helpers but builds no plan. The table map has to stay alive and unchanged
 * during a call, as schemas are referred to by address.
 */
#include "sql/planner/from_planner.h"

#include <fmt/format.h>

#include <memory>
#include <variant>

#include "base/error.h"
#include "sql/parser/statement.h"
#include "sql/parser/token.h"
#include "sql/planner/expr.h"
#include "sql/planner/table_refs.h"

namespace korvel::sql::planner {

using parser::TableRef;

namespace {

// Alias, bare name and qualified name, lower-cased; a later table replaces an earlier one's range.
void bind_table(const TableRef::Table& t, ColumnRange range, FromBindings& bindings) {
    // An alias does not hide the table name. For a two-column t in "t a JOIN t b", a covers [0, 2)
    // and b covers [2, 4), while t itself ends up at [2, 4).
    if (t.alias) bindings.insert_or_assign(parser::ascii_lowercase(*t.alias), range);
    bindings.insert_or_assign(parser::ascii_lowercase(t.name.name), range);
    if (t.name.database) bindings.insert_or_assign(parser::ascii_lowercase(qualified_table_name(t.name)), range);
}

const types::Schema* find_table(const TableSchemaMap& tables, const TableRef::Table& t, std::string& name) {
    // Filled in even when the lookup fails, since `require_table` quotes it in its error.
    name = qualified_table_name(t.name);
    const auto it = tables.find(name);
    return it == tables.end() ? nullptr : &it->second;
}

const types::Schema& require_table(const TableSchemaMap& tables, const TableRef::Table& t, std::string& name) {
    const types::Schema* schema = find_table(tables, t, name);
    if (!schema) throw common::DbError::sql(fmt::format("table '{}' not found", parser::message_excerpt(name)));
    return *schema;
}

LogicalPlan scan_of(std::string table_name, types::Schema schema) {
    ScanPlan scan;
    scan.table_name = std::move(table_name);
    scan.schema = std::move(schema);
    return LogicalPlan(std::move(scan));
}

void append_columns(types::Schema& to, const types::Schema& from) {
    to.columns.insert(to.columns.end(), from.columns.begin(), from.columns.end());
}

}  // namespace

FromPlan plan_from(const parser::FromClause& from, const TableSchemaMap& tables) {
    const auto* join = std::get_if<parser::JoinExpr>(&from.node);
    const TableRef& base = join ? join->left : std::get<TableRef>(from.node);
    const auto* base_table = std::get_if<TableRef::Table>(&base.node);
    if (!base_table) throw common::DbError::sql("subquery in FROM not yet supported in planner");

    std::string name;
    const types::Schema& base_schema = require_table(tables, *base_table, name);
    // A copy that grows with each join, while `base_schema` goes on referring to the map's own
    // entry.
    FromColumns cols{base_schema, {}};
    bind_table(*base_table, {0, base_schema.columns.size()}, cols.bindings);
    LogicalPlan plan = scan_of(std::move(name), base_schema);
    if (!join) return FromPlan{std::move(plan), std::move(cols)};

    // Each condition is planned as the list is read, over the columns bound so far; the joins are built
    // once all columns are known, so that every one of them records slices of one shared schema.
    struct Step {
        JoinType join_type;
        std::string table;
        // Points into `tables`, so a step copies no columns until its scan is built.
        const types::Schema* schema;
        PlanExpr condition;
        // Number of columns before this join's right table, which is also where that table's range
        // begins.
        std::size_t left_width;
    };
    std::vector<Step> steps;
    steps.reserve(join->joins.size());
    for (const auto& clause : join->joins) {
        const auto* right = std::get_if<TableRef::Table>(&clause.right.node);
        if (!right) throw common::DbError::sql("subquery in JOIN not yet supported in planner");
        const types::Schema& right_schema = require_table(tables, *right, name);
        // With tables of 3, 2 and 4 columns, `w` is 3 for the first join and 5 for the second, so
        // the joined tables get [3, 5) and [5, 9).
        const std::size_t w = cols.schema.columns.size();
        // Bound before the condition is planned, so that ON can name the joined table.
        bind_table(*right, {w, w + right_schema.columns.size()}, cols.bindings);
        // Also done before the condition is planned: the range just bound refers to these
        // positions.
        append_columns(cols.schema, right_schema);
        PlanExpr condition = clause.condition ? plan_join_condition(*clause.condition, cols.schema, cols.bindings)
                                              : true_literal();
        steps.push_back(Step{clause.join_type, std::move(name), &right_schema, std::move(condition), w});
    }
    // Taken after the loop, when the schema has its full width; the join nodes share this copy,
    // and `cols` goes back to the caller.
    const auto all = std::make_shared<const types::Schema>(cols.schema);
    for (Step& step : steps) {
        const std::size_t end = step.left_width + step.schema->columns.size();
        // The plan so far becomes the left input, which makes the chain left-deep. With 3, 2 and 4
        // columns, the first join has left [0, 3), right [3, 5) and output [0, 5); the second has
        // left [0, 5), right [5, 9) and output [0, 9).
        plan = LogicalPlan(JoinPlan{box_plan(std::move(plan)), box_plan(scan_of(std::move(step.table), *step.schema)),
                                    step.join_type, std::move(step.condition), SchemaSlice(all, 0, step.left_width),
                                    SchemaSlice(all, step.left_width, end), SchemaSlice(all, 0, end)});
    }
    return FromPlan{std::move(plan), std::move(cols)};
}

FromColumns collect_from_bindings(const parser::FromClause& from, const TableSchemaMap& tables) {
    FromColumns cols;
    std::string name;
    auto add = [&](const TableRef& ref) {
        const auto* t = std::get_if<TableRef::Table>(&ref.node);
        if (!t) return;
        const types::Schema* schema = find_table(tables, *t, name);
        // A skipped table takes up no positions, so the next one starts at the same `w`.
        if (!schema) return;
        const std::size_t w = cols.schema.columns.size();
        bind_table(*t, {w, w + schema->columns.size()}, cols.bindings);
        append_columns(cols.schema, *schema);
    };
    if (const auto* join = std::get_if<parser::JoinExpr>(&from.node)) {
        add(join->left);
        for (const auto& clause : join->joins) add(clause.right);
    } else {
        add(std::get<TableRef>(from.node));
    }
    return cols;
}

std::optional<parser::Expr> conjoin_exprs(std::vector<parser::Expr> exprs) {
    // A single condition comes back as it is, with no AND around it; a, b, c become (a AND b) AND
    // c.
    if (exprs.empty()) return std::nullopt;
    parser::Expr out = std::move(exprs.front());
    for (std::size_t i = 1; i < exprs.size(); ++i) {
        out = parser::make_binary(std::move(out), parser::BinaryOperator::And, std::move(exprs[i]));
    }
    return out;
}

}  // namespace korvel::sql::planner
