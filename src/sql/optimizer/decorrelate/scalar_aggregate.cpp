// o.amount > (SELECT avg(t.amount) FROM t WHERE t.cust = o.cust) becomes o.amount > agg over
// Left join (SELECT t.cust, avg(t.amount) FROM t GROUP BY t.cust) ON o.cust = t.cust. An outer row without
// a group gets NULL, which is what every aggregate but COUNT yields over no rows; COUNT reads through
// coalesce(…, 0).

#include <memory>
#include <string_view>

#include "base/ascii.h"
#include "sql/optimizer/decorrelate/analysis.h"
#include "sql/optimizer/decorrelate/rewrites.h"
#include "sql/optimizer/predicate_pushdown.h"
#include "sql/parser/statement.h"
#include "sql/planner/from_planner.h"

namespace korvel::sql::optimizer::decorrelate {

using parser::Expr;
using parser::SelectItem;
using parser::Statement;
using planner::LogicalPlan;
using planner::PlanExpr;
using types::ColumnDef;

namespace {

// Only these names, matched without regard to ASCII case, are rewritten. The join can supply just
// NULL, or 0 for count, to an outer row without a group, so an aggregate added here must yield
// NULL over no rows or get its own handling as count does.
constexpr std::string_view kScalarAggregates[] = {"avg", "max", "min", "sum", "count"};

// The one ungrouped aggregate call of the select list; null for any other select list.
const Expr::Function* sa_single_aggregate(const Statement::Select& select) {
    if (select.select_list.size() != 1) return nullptr;
    const auto* item = std::get_if<SelectItem::ExprItem>(&select.select_list.front().node);
    const auto* call = item != nullptr ? item->expr.as_if<Expr::Function>() : nullptr;
    if (call == nullptr || call->distinct) return nullptr;
    bool known = false;
    for (std::string_view name : kScalarAggregates) known = known || common::ascii_iequals(call->name, name);
    if (!known) return nullptr;
    // Once grouped, the subquery runs without an outer row at hand, so an argument reading one
    // could not be evaluated.
    for (const Expr& a : call->args) {
        if (has_outer_reference(a)) return nullptr;
    }
    return call;
}

}  // namespace

std::optional<ScalarRewrite> rewrite_scalar_aggregate(LogicalPlan& current,
                                                      const std::optional<std::vector<ColumnDef>>& columns,
                                                      const PlanExpr& conjunct,
                                                      const planner::CorrelatedSubqueryPlan& subquery,
                                                      DecorrelateContext& context) {
    if (!columns || !subquery.stmt) return std::nullopt;
    const auto* select = subquery.stmt->as_if<Statement::Select>();
    // Without these clauses the subquery gives exactly one row per outer row. HAVING, LIMIT 0 or
    // OFFSET 1 could remove that row, and GROUP BY could give several or none.
    if (select == nullptr || !select->from || !select->group_by.empty() || select->having || select->limit ||
        select->offset)
        return std::nullopt;
    const Expr::Function* call = sa_single_aggregate(*select);
    if (call == nullptr) return std::nullopt;
    const bool is_count = common::ascii_iequals(call->name, "count");

    std::optional<planner::TableSchemaMap> schemas = snapshot_schemas(context, subquery.id);
    if (!schemas) return std::nullopt;
    const planner::FromColumns from = planner::collect_from_bindings(*select->from, *schemas);
    if (from.schema.columns.empty() || subquery.conjuncts.empty()) return std::nullopt;

    const std::uint64_t width = columns->size();
    std::vector<Expr> groups;
    std::vector<PlanExpr> conditions;
    // Each conjunct must split into an inner side, which becomes a group key, and an outer side,
    // which is compared with it. One that does not split abandons the whole rewrite.
    for (const Expr& c : subquery.conjuncts) {
        auto sides = split_correlation_equality(c, from);
        if (!sides) return std::nullopt;
        // Equal inner sides share a key: t.a = o.x AND t.a = o.y give one group column and two
        // conditions on it.
        const std::size_t g = position_in_group(groups, sides->first);
        std::optional<PlanExpr> outer = outer_expr_to_plan(sides->second, subquery.params);
        if (!outer) return std::nullopt;
        conditions.push_back(PlanExpr::binary(std::move(*outer), parser::BinaryOperator::Eq, PlanExpr::column(width + g)));
    }
    std::optional<PlanExpr> condition = optimizer::predicate_pushdown::conjoin(std::move(conditions));

    Statement rewritten = *subquery.stmt;
    auto& s = *rewritten.as_if<Statement::Select>();
    s.select_list.clear();
    for (const Expr& g : groups) s.select_list.push_back(SelectItem{SelectItem::ExprItem{g, {}}});
    s.select_list.push_back(SelectItem{SelectItem::ExprItem{Expr(*call), {}}});
    // Every group key is compared by at least one join condition, so an outer row meets at most
    // one group and the Left join cannot multiply rows.
    s.group_by = groups;
    // ORDER BY and DISTINCT mean nothing for the single row the subquery gave, and would only
    // constrain the grouped form.
    s.order_by.clear();
    s.limit = {};
    s.offset = {};
    s.distinct = false;

    std::optional<LogicalPlan> right = plan_rewritten_subquery(rewritten, *schemas, subquery.id, context);
    if (!right) return std::nullopt;
    std::optional<std::vector<ColumnDef>> right_columns = plan_columns(*right);
    // The positions used in the join condition and for the aggregate hold only if the output is
    // exactly the keys followed by one value.
    if (!right_columns || right_columns->size() != groups.size() + 1) return std::nullopt;

    std::vector<ColumnDef> joined = *columns;
    joined.insert(joined.end(), right_columns->begin(), right_columns->end());
    auto shared = std::make_shared<const types::Schema>(types::Schema{joined});
    // `current` is moved only here, after the last check that can give up, so a refused rewrite
    // leaves the caller's plan whole.
    planner::JoinPlan join{planner::box_plan(std::move(current)),
                           planner::box_plan(std::move(*right)),
                           planner::JoinType::Left,
                           std::move(*condition),
                           planner::SchemaSlice(shared, 0, width),
                           planner::SchemaSlice(shared, width, joined.size()),
                           planner::SchemaSlice(shared, 0, joined.size())};

    // With 3 outer columns and 1 group key, the key is column 3 and the aggregate column 4.
    PlanExpr aggregate = PlanExpr::column(width + groups.size());
    // Without this, 0 = (SELECT count(*) ...) would compare with NULL and drop the outer rows that
    // match nothing.
    if (is_count) {
        PlanExpr::Function coalesce;
        coalesce.name = "coalesce";
        coalesce.args.push_back(std::move(aggregate));
        coalesce.args.push_back(PlanExpr::literal(types::ScalarValue::int64(0)));
        aggregate = PlanExpr(std::move(coalesce));
    }
    return ScalarRewrite{LogicalPlan(std::move(join)), std::move(joined), replace_scalar_subquery(conjunct, aggregate)};
}

}  // namespace korvel::sql::optimizer::decorrelate
