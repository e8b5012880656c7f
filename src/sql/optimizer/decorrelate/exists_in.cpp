// EXISTS, NOT EXISTS and IN as a semi (anti) join with the subquery planned once over its snapshot. In
// plain mode the subquery projects the columns its correlation reads and the correlation becomes the join
// condition; with HAVING, or an aggregate compared by IN, it is grouped by the sides of its correlation
// equalities instead.

#include <variant>

#include "sql/optimizer/decorrelate/analysis.h"
#include "sql/optimizer/decorrelate/rewrites.h"
#include "sql/optimizer/predicate_pushdown.h"
#include "sql/parser/statement.h"
#include "sql/planner/aggregate_calls.h"
#include "sql/planner/from_planner.h"

namespace korvel::sql::optimizer::decorrelate {

using parser::Expr;
using parser::SelectItem;
using parser::Statement;
using planner::CorrelatedKind;
using planner::LogicalPlan;
using planner::PlanExpr;
using types::ColumnDef;

namespace {

const Expr* ei_item_expr(const SelectItem& item) {
    const auto* e = std::get_if<SelectItem::ExprItem>(&item.node);
    return e != nullptr ? &e->expr : nullptr;
}

bool ei_is_false_or_null(const std::optional<types::ScalarValue>& v) {
    return v && (v->is_null() || (v->data_type() == types::DataType::Bool && !v->as_bool()));
}

// A grouped subquery has no group for an outer row whose correlation matches no row, where the subquery
// run for that row would aggregate the empty set into one row. The join stands for it only when that row
// could not have passed: HAVING rejects it, or the value IN compares is NULL.
bool ei_empty_set_passes_nothing(const Statement::Select& select, bool is_in, const DecorrelationSource& source) {
    const bool having_rejects = select.having && ei_is_false_or_null(empty_set_value(*select.having, source));
    if (!is_in) return having_rejects;
    if (having_rejects) return true;
    const std::optional<types::ScalarValue> item =
        empty_set_value(*ei_item_expr(select.select_list.front()), source);
    return item && item->is_null();
}

}  // namespace

std::optional<LogicalPlan> rewrite_exists_in(LogicalPlan& current, const std::optional<std::vector<ColumnDef>>& columns,
                                             const PlanExpr& conjunct, DecorrelateContext& context) {
    if (!columns) return std::nullopt;
    const auto* wrapped = conjunct.as_if<PlanExpr::CorrelatedSubquery>();
    if (wrapped == nullptr || !wrapped->subquery || !wrapped->subquery->stmt) return std::nullopt;
    const planner::CorrelatedSubqueryPlan& s = *wrapped->subquery;
    const auto* exists = std::get_if<CorrelatedKind::Exists>(&s.kind.value);
    const auto* in = std::get_if<CorrelatedKind::In>(&s.kind.value);
    // NOT IN is true where the subquery holds a NULL and no match, which no join condition says.
    if (exists == nullptr && (in == nullptr || in->negated)) return std::nullopt;
    const bool is_in = in != nullptr;

    const auto* select = s.stmt->as_if<Statement::Select>();
    if (select == nullptr || !select->from || !select->group_by.empty() || select->limit || select->offset)
        return std::nullopt;
    bool has_aggregates = false;
    for (const SelectItem& item : select->select_list) {
        const Expr* e = ei_item_expr(item);
        has_aggregates = has_aggregates || (e != nullptr && planner::has_aggregate_call(*e));
    }
    if (is_in && select->select_list.size() != 1) return std::nullopt;
    const bool aggregate_mode = select->having || has_aggregates;
    if (aggregate_mode) {
        if (!is_in && !select->having) return std::nullopt;
        if (select->having && has_outer_reference(*select->having)) return std::nullopt;
        if (is_in && ei_item_expr(select->select_list.front()) == nullptr) return std::nullopt;
        // Without a source there is no snapshot either, so nothing is rewritten.
        if (context.source == nullptr || !ei_empty_set_passes_nothing(*select, is_in, *context.source))
            return std::nullopt;
    }

    std::optional<planner::TableSchemaMap> schemas = snapshot_schemas(context, s.id);
    if (!schemas) return std::nullopt;
    const planner::FromColumns from = planner::collect_from_bindings(*select->from, *schemas);
    if (from.schema.columns.empty()) return std::nullopt;

    const std::uint64_t width = columns->size();
    std::vector<PlanExpr> conditions;
    std::vector<Expr> projected;
    std::vector<Expr> groups;
    std::size_t compared = 0;
    if (!aggregate_mode) {
        std::vector<InnerColumn> inner;
        if (is_in) {
            const Expr* item = ei_item_expr(select->select_list.front());
            const auto position = item != nullptr ? resolve_inner_column(*item, from) : std::nullopt;
            if (!position) return std::nullopt;
            inner.push_back(InnerColumn{*position, *item});
        }
        for (const Expr& c : s.conjuncts) {
            if (!collect_inner_columns(c, from, inner)) return std::nullopt;
        }
        if (!is_in && inner.empty()) return std::nullopt;
        for (const InnerColumn& c : inner) projected.push_back(c.expr);
        for (const Expr& c : s.conjuncts) {
            std::optional<PlanExpr> translated = condition_to_plan(c, inner, width, from, s.params);
            if (!translated) return std::nullopt;
            conditions.push_back(std::move(*translated));
        }
    } else {
        for (const Expr& c : s.conjuncts) {
            auto sides = split_correlation_equality(c, from);
            if (!sides) return std::nullopt;
            const std::size_t g = position_in_group(groups, sides->first);
            std::optional<PlanExpr> outer = outer_expr_to_plan(sides->second, s.params);
            if (!outer) return std::nullopt;
            conditions.push_back(
                PlanExpr::binary(std::move(*outer), parser::BinaryOperator::Eq, PlanExpr::column(width + g)));
        }
        if (groups.empty()) return std::nullopt;
        projected = groups;
        if (is_in) {
            const Expr& item = *ei_item_expr(select->select_list.front());
            if (!planner::has_aggregate_call(item)) return std::nullopt;
            projected.push_back(item);
            compared = groups.size();
        }
    }
    if (is_in) {
        if (!s.lhs) return std::nullopt;
        conditions.push_back(PlanExpr::binary(*s.lhs, parser::BinaryOperator::Eq, PlanExpr::column(width + compared)));
    }
    std::optional<PlanExpr> condition = optimizer::predicate_pushdown::conjoin(std::move(conditions));
    if (!condition) return std::nullopt;

    Statement rewritten = *s.stmt;
    auto& r = *rewritten.as_if<Statement::Select>();
    r.select_list.clear();
    for (Expr& e : projected) r.select_list.push_back(SelectItem{SelectItem::ExprItem{std::move(e), {}}});
    r.group_by = std::move(groups);
    r.order_by.clear();
    r.limit = {};
    r.offset = {};
    r.distinct = false;

    std::optional<LogicalPlan> right = plan_rewritten_subquery(rewritten, *schemas, s.id, context);
    if (!right) return std::nullopt;
    std::optional<std::vector<ColumnDef>> right_columns = plan_columns(*right);
    if (!right_columns) return std::nullopt;

    return LogicalPlan(planner::SemiJoinPlan{planner::box_plan(std::move(current)), planner::box_plan(std::move(*right)),
                                             std::move(*condition), planner::SchemaSlice(types::Schema{*columns}),
                                             planner::SchemaSlice(types::Schema{std::move(*right_columns)}),
                                             exists != nullptr && exists->negated});
}

}  // namespace korvel::sql::optimizer::decorrelate
