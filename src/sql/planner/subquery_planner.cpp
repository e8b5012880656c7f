#include "sql/planner/subquery_planner.h"

#include <optional>
#include <utility>
#include <variant>

#include <fmt/format.h>

#include "base/error.h"
#include "sql/parser/statement.h"
#include "sql/planner/correlated_names.h"
#include "sql/planner/expr.h"
#include "sql/planner/from_planner.h"
#include "sql/planner/order_limit.h"
#include "sql/planner/params.h"
#include "sql/planner/select.h"

namespace korvel::sql::planner {

using parser::Expr;
using parser::Statement;
using Kind = parser::CorrelatedSubquery::Kind;
using types::ScalarValue;

namespace {

// The walk of one top-level statement, whose subqueries may reach the outer scope.
class CpWalk {
  public:
    CpWalk(SubqueryRunner& runner, const FromColumns& outer) : runner_(runner), outer_(outer) {}

    void select(Statement::Select& s) {
        for (parser::SelectItem& item : s.select_list) {
            if (auto* x = std::get_if<parser::SelectItem::ExprItem>(&item.node)) expr(x->expr);
        }
        opt(s.where_clause);
        for (Expr& g : s.group_by) expr(g);
        opt(s.having);
        for (parser::OrderByItem& item : s.order_by) expr(item.expr);
        opt(s.limit);
        opt(s.offset);
    }

    void expr(Expr& e) {
        parser::check_copy_stack();
        if (auto* in = e.as_if<Expr::In>()) {
            if (in->expr) expr(*in->expr);
            const Expr::Subquery* sub = in->values.size() == 1 ? in->values[0].as_if<Expr::Subquery>() : nullptr;
            if (sub == nullptr || !sub->query || !in->expr) {
                for (Expr& v : in->values) expr(v);
                return;
            }
            e = plan(Kind::In, in->negated, in->expr.get(), *sub->query);
            return;
        }
        if (auto* exists = e.as_if<Expr::Exists>()) {
            const Expr::Subquery* sub = exists->expr ? exists->expr->as_if<Expr::Subquery>() : nullptr;
            if (sub == nullptr || !sub->query) {
                if (exists->expr) expr(*exists->expr);
                return;
            }
            e = plan(Kind::Exists, false, nullptr, *sub->query);
            return;
        }
        if (const auto* sub = e.as_if<Expr::Subquery>()) {
            if (sub->query) e = plan(Kind::Scalar, false, nullptr, *sub->query);
            return;
        }
        // A window call's own arguments are evaluated per row of its partition, not here.
        if (auto* w = e.as_if<Expr::WindowFunction>()) {
            for (Expr& p : w->partition_by) expr(p);
            for (parser::OrderByItem& item : w->order_by) expr(item.expr);
            return;
        }
        if (e.is<Expr::Correlated>()) return;
        e.for_each_child([this](Expr& c) { expr(c); });
    }

  private:
    void opt(parser::Box<Expr>& e) {
        if (e) expr(*e);
    }
    Expr plan(Kind kind, bool negated, const Expr* lhs, const Statement& subquery) {
        return plan_correlated_subqueries(runner_, kind, negated, lhs, subquery, &outer_, true);
    }

    SubqueryRunner& runner_;
    const FromColumns& outer_;
};

// The column of a scalar subquery's value: the first of the rewritten SELECT as planned over the
// schemas of its tables, each marker standing for the NULL of its outer column's type, so that a select
// list reaching outward is typed by what it reads there. Nothing runs: the type does not hang on the rows
// the tables hold now. A SELECT the planner refuses leaves INT64; its per-row runs report what is wrong.
types::ColumnDef cp_result_column(const Statement& rewritten, const CorrelationScope& scope,
                                  const TableSchemaMap& schemas) {
    Statement typed = rewritten;
    std::vector<ScalarValue> outer_nulls(scope.next_param, ScalarValue::null(types::DataType::Int64));
    std::vector<std::optional<std::uint32_t>> outer_scales(scope.next_param);
    for (const auto& [number, position] : scope.params) {
        if (number < outer_nulls.size() && position < scope.outer.schema.columns.size()) {
            const types::ColumnDef& column = scope.outer.schema.columns[position];
            outer_nulls[number] = ScalarValue::null(column.data_type);
            if (column.data_type == types::DataType::Decimal) {
                outer_scales[number] = static_cast<std::uint32_t>(column.scale < 0 ? 0 : column.scale);
            }
        }
    }
    bind_known_params(typed, outer_nulls, outer_scales);
    try {
        return first_column(typed, PlanContext{&schemas});
    } catch (const DbError&) {
        return types::ColumnDef::make("expr", types::DataType::Int64);
    }
}

Expr cp_resolve(Expr e, CorrelationScope& scope) {
    return resolve_correlated_names(std::move(e), scope);
}

}  // namespace

void plan_statement_subqueries(Statement& statement, SubqueryRunner& runner, const FromColumns* outer,
                               bool top_level) {
    auto* select = statement.as_if<Statement::Select>();
    // Off the top level nothing can be correlated: every subquery folds as an uncorrelated one.
    if (outer == nullptr || !top_level || select == nullptr) {
        runner.fold_all(statement);
        return;
    }
    CpWalk(runner, *outer).select(*select);
}

Expr plan_correlated_subqueries(SubqueryRunner& runner, Kind kind, bool negated, const Expr* lhs,
                                const Statement& subquery, const FromColumns* outer, bool top_level) {
    try {
        return runner.fold(kind, negated, lhs, subquery);
    } catch (const DbError& e) {
        if (!top_level || outer == nullptr || !is_name_resolution_error(e)) throw;
    }
    if (kind == Kind::In && lhs == nullptr) throw InternalFault("an IN subquery planned without its tested expression");
    if (!subquery.is<Statement::Select>()) throw DbError::sql("correlated subqueries must be a single SELECT");
    Statement copy = subquery;
    if (contains_placeholder(copy)) {
        throw DbError::sql("parameter markers (?) are not supported inside correlated subqueries");
    }
    const std::unique_ptr<SubqueryRunner::Reads> reads = runner.run_derived_tables(copy);
    try {
        plan_statement_subqueries(copy, runner, nullptr, false);
    } catch (const DbError& e) {
        if (!is_name_resolution_error(e)) throw;
        throw DbError::sql(fmt::format(
            "nested correlated subqueries are not supported (only one level of correlation is supported): {}",
            e.display()));
    }
    Statement::Select& select = *copy.as_if<Statement::Select>();

    static const TableSchemaMap kNoTables;
    const TableSchemaMap* schemas = &kNoTables;
    CorrelationScope scope;
    if (select.from) {
        schemas = &reads->read_tables(*select.from);
        scope.local = collect_from_bindings(*select.from, *schemas);
    }
    scope.outer = *outer;

    // GROUP BY, HAVING and ORDER BY may name select-list aliases; they are spelt out before names resolve.
    const AliasList aliases = build_alias_list(select.select_list);
    for (Expr& g : select.group_by) g = substitute_select_aliases(g, aliases, scope.local.schema);
    if (select.having) *select.having = substitute_select_aliases(*select.having, aliases, scope.local.schema);
    for (parser::OrderByItem& item : select.order_by) {
        item.expr = substitute_select_aliases(item.expr, aliases, scope.local.schema);
    }

    // The WHERE conjuncts that reach outward are held apart; the rest stay the subquery's own WHERE.
    std::vector<Expr> correlated_conjuncts;
    if (select.where_clause) {
        Expr where = std::move(*select.where_clause);
        select.where_clause.reset();
        std::vector<Expr> local;
        for (Expr& conjunct : split_conjuncts(std::move(where))) {
            Expr resolved = cp_resolve(std::move(conjunct), scope);
            if (contains_placeholder(resolved)) {
                correlated_conjuncts.push_back(std::move(resolved));
            } else {
                local.push_back(std::move(resolved));
            }
        }
        if (std::optional<Expr> kept = conjoin_exprs(std::move(local))) {
            select.where_clause = parser::make_box<Expr>(std::move(*kept));
        }
    }
    for (parser::SelectItem& item : select.select_list) {
        if (auto* x = std::get_if<parser::SelectItem::ExprItem>(&item.node)) x->expr = cp_resolve(std::move(x->expr), scope);
    }
    for (Expr& g : select.group_by) g = cp_resolve(std::move(g), scope);
    if (select.having) *select.having = cp_resolve(std::move(*select.having), scope);
    for (parser::OrderByItem& item : select.order_by) item.expr = cp_resolve(std::move(item.expr), scope);

    const types::ColumnDef result = kind == Kind::Scalar ? cp_result_column(copy, scope, *schemas)
                                                         : types::ColumnDef::make("expr", types::DataType::Bool);
    const std::uint64_t id = reads->keep();

    parser::CorrelatedSubquery out;
    out.id = id;
    out.kind = kind;
    out.negated = kind != Kind::Scalar && negated;
    if (kind == Kind::In) out.lhs = parser::make_box<Expr>(*lhs);
    out.stmt = parser::make_box<Statement>(std::move(copy));
    out.conjuncts = std::move(correlated_conjuncts);
    out.params = std::move(scope.params);
    out.result_type = result.data_type;
    // The values come at the scale of the subquery's column; the column they feed reads them at it.
    if (result.data_type == types::DataType::Decimal) out.result_scale = static_cast<std::uint32_t>(result.scale);
    return Expr::Correlated{parser::make_box<parser::CorrelatedSubquery>(std::move(out))};
}

std::vector<Expr> split_conjuncts(Expr expr) {
    std::vector<Expr> out;
    std::vector<Expr> pending;
    pending.push_back(std::move(expr));
    // Left side first: the right operand waits under the left one on the stack.
    while (!pending.empty()) {
        Expr e = std::move(pending.back());
        pending.pop_back();
        if (auto* b = e.as_if<Expr::BinaryOp>(); b && b->op == parser::BinaryOperator::And && b->left && b->right) {
            Expr right = std::move(*b->right);
            Expr left = std::move(*b->left);
            pending.push_back(std::move(right));
            pending.push_back(std::move(left));
            continue;
        }
        out.push_back(std::move(e));
    }
    return out;
}

}  // namespace korvel::sql::planner
