/*
 * Replaces a statement's subqueries with their folded value or with an `Expr::Correlated` node for
 * later runs per outer row. `plan_statement_subqueries` picks the road: all subqueries
 * materialised at once, or a `CpWalk` over the SELECT that calls `plan_correlated_subqueries` for
 * the ones it meets. That function tries the subquery alone and, on a name resolution error,
 * snapshots its tables, turns outward names into numbered markers and registers the snapshot. The
 * two functions call each other, with `top_level` false on the inner call, so correlation stops at
 * one level.
 */
#include "sql/execution/query/correlated/plan_subqueries.h"

#include <memory>
#include <mutex>
#include <optional>
#include <utility>
#include <variant>

#include <fmt/format.h>

#include "base/error.h"
#include "sql/execution/base/subquery_registry.h"
#include "sql/planner/params.h"
#include "sql/execution/query/correlated/resolve_query.h"
#include "sql/execution/query/select_exec/select_exec.h"
#include "sql/execution/query/select_exec/subqueries.h"
#include "sql/execution/services/query_result.h"
#include "sql/execution/subquery_runtime/materialized.h"
#include "sql/parser/statement.h"
#include "sql/planner/correlated_names.h"
#include "sql/planner/expr.h"
#include "sql/planner/from_planner.h"
#include "sql/planner/order_limit.h"
#include "sql/planner/select.h"
#include "sql/planner/table_refs.h"

namespace korvel::sql::execution::query::correlated {

using engine::QueryResult;
using parser::Expr;
using parser::Statement;
using Kind = parser::CorrelatedSubquery::Kind;
using subquery_runtime::SubqueryRegistry;
using subquery_runtime::SubquerySnapshot;
using subquery_runtime::TableSnapshot;
using types::ScalarValue;

namespace {

// The walk of one top-level statement, whose subqueries may reach the outer scope.
class CpWalk {
public:
  // The engine, outer scope and registry are held by reference and must outlive the walk.
  CpWalk(engine::EngineServices& engine, std::string_view db, const planner::FromColumns& outer,
         SubqueryRegistry& registry, std::uint64_t txn_id)
      : engine_(engine), db_(db), outer_(outer), registry_(registry), txn_id_(txn_id) {}

  // Rewrites the expressions of the SELECT's own clauses in place. FROM, with its derived tables
  // and join conditions, is not walked.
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
        // Comes first on each level because the recursion below goes as deep as the expression
        // nests.
        parser::check_copy_stack();
        if (auto* in = e.as_if<Expr::In>()) {
            // The tested expression is planned first, since `plan` copies it into the node that
            // replaces this one; a subquery inside it must be gone by then.
            if (in->expr) expr(*in->expr);
            // `x IN (SELECT ...)` arrives as a list of exactly one subquery. `x IN (1, (SELECT
            // ...))` has two values, so it stays an ordinary list and its second value is planned
            // as a scalar subquery.
            const Expr::Subquery* sub = in->values.size() == 1 ? in->values[0].as_if<Expr::Subquery>() : nullptr;
            if (sub == nullptr || !sub->query || !in->expr) {
                for (Expr& v : in->values) expr(v);
                return;
            }
            // The right side is complete before the assignment destroys the node that `in` and
            // `sub` point into; neither may be used afterwards.
            e = plan(Kind::In, in->negated, in->expr.get(), *sub->query);
            return;
        }
        if (auto* exists = e.as_if<Expr::Exists>()) {
            const Expr::Subquery* sub = exists->expr ? exists->expr->as_if<Expr::Subquery>() : nullptr;
            if (sub == nullptr || !sub->query) {
                if (exists->expr) expr(*exists->expr);
                return;
            }
            // Only this node is replaced, so an enclosing NOT stays where it is and applies to the
            // result.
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
        // Already planned: its inner statement holds numbered markers and is not to be walked as
        // part of this one.
        if (e.is<Expr::Correlated>()) return;
        e.for_each_child([this](Expr& c) { expr(c); });
    }

private:
    void opt(parser::Box<Expr>& e) {
        if (e) expr(*e);
    }
    // Handing over the outer scope with `top_level` true is what lets a name resolution error lead
    // to a correlated plan instead of being rethrown.
    Expr plan(Kind kind, bool negated, const Expr* lhs, const Statement& subquery) {
        return plan_correlated_subqueries(engine_, db_, kind, negated, lhs, subquery, &outer_, registry_, true,
                                          txn_id_);
    }

    engine::EngineServices& engine_;
    std::string_view db_;
    const planner::FromColumns& outer_;
    SubqueryRegistry& registry_;
    std::uint64_t txn_id_;
};

// The subquery on its own, folded into its value.
Expr cp_standalone(engine::EngineServices& engine, std::string_view db, Kind kind, bool negated,
                   const Expr* lhs, const Statement& subquery, std::uint64_t txn_id) {
    // Errors from these runs are left to the caller, which reads a name resolution error as the
    // sign that the subquery may reach outward.
    switch (kind) {
        case Kind::Exists: {
            const bool found = select_exec::eval_exists_subquery(engine, db, subquery, txn_id);
            // With no row found and `negated` set, false != true gives true, as NOT EXISTS
            // demands.
            return Expr::Literal{ScalarValue::boolean(found != negated)};
        }
        case Kind::Scalar: return select_exec::scalar_subquery_literal(engine, db, subquery, txn_id);
        case Kind::In: break;
    }
    if (lhs == nullptr) throw InternalFault("an IN subquery planned without its tested expression");
    Expr::In in;
    select_exec::InSubqueryAnswer answer = select_exec::in_subquery_answer(engine, db, subquery, txn_id);
    // Copies of the node can share this list, which is const once built.
    in.answer = std::make_shared<const std::vector<ScalarValue>>(std::move(answer.values));
    in.answer_scale = answer.decimal_scale;
    in.expr = parser::make_box<Expr>(*lhs);
    in.negated = negated;
    return in;
}

// The schemas and batches of every table the subquery's FROM clause names: derived tables from the
// subquery's own results, real tables from the registry's snapshots, each read at most once per query.
SubquerySnapshot cp_snapshot_tables(engine::EngineServices& engine, std::string_view db,
                                    const parser::FromClause& from, const DerivedTables& derived,
                                    SubqueryRegistry& registry, std::uint64_t txn_id) {
    SubquerySnapshot snapshot;
    for (const planner::TableRefEntry& entry : planner::collect_table_refs(from, db)) {
        const std::string& key = entry.qualified_name;
        if (entry.database == kDerivedDatabase) {
            const auto it = derived.find(key);
            // The caller has already run the derived tables, so a key without a result is an
            // internal error and not one in the user's SQL.
            if (it == derived.end()) throw DbError::internal(fmt::format("missing materialized derived table '{}'", key));
            snapshot.schemas.insert_or_assign(key, types::Schema{it->second.columns});
            snapshot.batches.insert_or_assign(key, it->second.batches);
            continue;
        }
        std::optional<TableSnapshot> table;
        {
            // Held just long enough to copy the entry; the copy is what the rest of the loop uses.
            std::lock_guard lock(registry.mutex);
            if (const auto it = registry.table_snapshots.find(key); it != registry.table_snapshots.end()) {
                table = it->second;
            }
        }
        if (!table) {
            // Read without the lock: the read is a query of its own.
            table = snapshot_table(engine, entry, txn_id);
            std::lock_guard lock(registry.mutex);
            // Stored as a copy, because the two lines below move the columns and batches out of
            // `table`.
            registry.table_snapshots.insert_or_assign(key, *table);
        }
        snapshot.schemas.insert_or_assign(key, types::Schema{std::move(table->columns)});
        snapshot.batches.insert_or_assign(key, std::move(table->batches));
    }
    return snapshot;
}

// The column of a scalar subquery's value: the first of the rewritten SELECT as planned over the
// snapshot's schemas, each marker standing for the NULL of its outer column's type, so that a select list
// reaching outward is typed by what it reads there. Nothing runs: the type does not hang on the rows the
// tables hold now. A SELECT the planner refuses leaves INT64; its per-row runs report what is wrong.
types::ColumnDef cp_result_column(const Statement& rewritten, const planner::CorrelationScope& scope,
                                  const planner::TableSchemaMap& schemas) {
    // The NULLs are bound into a copy, so `rewritten` keeps the markers that each outer row fills
    // later.
    Statement typed = rewritten;
    // One slot per marker number, so `next_param` must exceed the highest number issued. INT64
    // stands in for a number that has no usable entry in `params`.
    std::vector<ScalarValue> outer_nulls(scope.next_param, ScalarValue::null(types::DataType::Int64));
    std::vector<std::optional<std::uint32_t>> outer_scales(scope.next_param);
    // Each pair leads from a marker number to a column position in the outer schema: with {0, 2},
    // slot 0 becomes a NULL of the type of outer column 2.
    for (const auto& [number, position] : scope.params) {
        if (number < outer_nulls.size() && position < scope.outer.schema.columns.size()) {
            const types::ColumnDef& column = scope.outer.schema.columns[position];
            outer_nulls[number] = ScalarValue::null(column.data_type);
            if (column.data_type == types::DataType::Decimal) {
                // A negative scale is taken as 0 before the cast, which would otherwise wrap: -1
                // would become 4294967295.
                outer_scales[number] = static_cast<std::uint32_t>(column.scale < 0 ? 0 : column.scale);
            }
        }
    }
    // Sits outside the try, so an error from binding reaches the caller and only a refusal by the
    // planner falls back to INT64.
    planner::bind_known_params(typed, outer_nulls, outer_scales);
    try {
        return planner::first_column(typed, planner::PlanContext{&schemas});
    } catch (const DbError&) {
        return types::ColumnDef::make("expr", types::DataType::Int64);
    }
}

// `scope` is changed as well as read: it gathers the markers given to outer columns, so clauses
// resolved with the same scope share one numbering.
Expr cp_resolve(Expr e, planner::CorrelationScope& scope) {
    return planner::resolve_correlated_names(std::move(e), scope);
}

}  // namespace

// Rewrites `statement` in place. A null `outer` is allowed and means that no name may reach beyond
// the statement.
void plan_statement_subqueries(Statement& statement, engine::EngineServices& engine,
                               std::string_view current_database, const planner::FromColumns* outer,
                               SubqueryRegistry& registry, bool top_level, std::uint64_t txn_id) {
    auto* select = statement.as_if<Statement::Select>();
    // Off the top level nothing can be correlated: every subquery folds as an uncorrelated one.
    if (outer == nullptr || !top_level || select == nullptr) {
        select_exec::materialize_statement_subqueries(engine, current_database, statement, txn_id);
        return;
    }
    CpWalk(engine, current_database, *outer, registry, txn_id).select(*select);
}

// Returns the expression to put in the subquery's place and leaves `subquery` and `lhs` unchanged.
// The order of steps matters: nested subqueries are folded first, then tables are snapshotted to
// learn the local names, aliases are spelt out, and only then are names resolved against the local
// and outer scopes. The snapshot is registered near the end, so a failure in an earlier step
// leaves no snapshot behind, though tables already read stay cached in the registry.
Expr plan_correlated_subqueries(engine::EngineServices& engine, std::string_view current_database, Kind kind,
                                bool negated, const Expr* lhs, const Statement& subquery,
                                const planner::FromColumns* outer, SubqueryRegistry& registry, bool top_level,
                                std::uint64_t txn_id) {
    try {
        // This is a real execution: a subquery that stands alone is answered here, and nothing
        // below runs for it.
        return cp_standalone(engine, current_database, kind, negated, lhs, subquery, txn_id);
    } catch (const DbError& e) {
        // Other errors would recur in a correlated plan too, and without an outer scope there is
        // nowhere else to look for the name.
        if (!top_level || outer == nullptr || !planner::is_name_resolution_error(e)) throw;
    }
    // `lhs` is dereferenced for an IN when the node is built, so a null has to stop here.
    if (kind == Kind::In && lhs == nullptr) throw InternalFault("an IN subquery planned without its tested expression");
    if (!subquery.is<Statement::Select>()) throw DbError::sql("correlated subqueries must be a single SELECT");
    Statement copy = subquery;
    // The user's own markers must be ruled out before names resolve. From then on a marker in this
    // tree stands for an outer column, and the WHERE split below relies on that.
    if (planner::contains_placeholder(copy)) {
        throw DbError::sql("parameter markers (?) are not supported inside correlated subqueries");
    }
    // Run outside the try below, so an error inside a derived table is passed on unchanged and not
    // reported as nested correlation.
    const DerivedTables derived = collect_derived_tables(copy, engine, current_database, txn_id);
    try {
        // With no outer scope and `top_level` false, nested subqueries are materialised on their
        // own, so a name they cannot resolve surfaces as the error translated below.
        plan_statement_subqueries(copy, engine, current_database, nullptr, registry, false, txn_id);
    } catch (const DbError& e) {
        if (!planner::is_name_resolution_error(e)) throw;
        throw DbError::sql(fmt::format(
            "nested correlated subqueries are not supported (only one level of correlation is supported): {}",
            e.display()));
    }
    Statement::Select& select = *copy.as_if<Statement::Select>();

    SubquerySnapshot snapshot;
    planner::CorrelationScope scope;
    // A subquery without FROM goes on with an empty local scope and an empty snapshot.
    if (select.from) {
        snapshot = cp_snapshot_tables(engine, current_database, *select.from, derived, registry, txn_id);
        scope.local = planner::collect_from_bindings(*select.from, snapshot.schemas);
    }
    // This one scope goes through all the `cp_resolve` calls below, so the markers of all clauses
    // end up in a single `params` list.
    scope.outer = *outer;

    // GROUP BY, HAVING and ORDER BY may name select-list aliases; they are spelt out before names resolve.
    const planner::AliasList aliases = planner::build_alias_list(select.select_list);
    for (Expr& g : select.group_by) g = planner::substitute_select_aliases(g, aliases, scope.local.schema);
    if (select.having) *select.having = planner::substitute_select_aliases(*select.having, aliases, scope.local.schema);
    for (parser::OrderByItem& item : select.order_by) {
        item.expr = planner::substitute_select_aliases(item.expr, aliases, scope.local.schema);
    }

    // The WHERE conjuncts that reach outward are held apart; the rest stay the subquery's own WHERE.
    std::vector<Expr> correlated_conjuncts;
    if (select.where_clause) {
        Expr where = std::move(*select.where_clause);
        select.where_clause.reset();
        std::vector<Expr> local;
        // `t.x > 1 AND t.k = o.k`, with `o` the outer table, splits in two: the first conjunct has
        // no marker after resolving and stays local, the second carries one for `o.k` and is held
        // apart.
        for (Expr& conjunct : split_conjuncts(std::move(where))) {
            Expr resolved = cp_resolve(std::move(conjunct), scope);
            if (planner::contains_placeholder(resolved)) {
                correlated_conjuncts.push_back(std::move(resolved));
            } else {
                local.push_back(std::move(resolved));
            }
        }
        // When the conjuncts are all correlated there is nothing to join, and the clause stays
        // reset.
        if (std::optional<Expr> kept = planner::conjoin_exprs(std::move(local))) {
            select.where_clause = parser::make_box<Expr>(std::move(*kept));
        }
    }
    // Markers that arise in these clauses stay inside the statement; only WHERE conjuncts are
    // separated out.
    for (parser::SelectItem& item : select.select_list) {
        if (auto* x = std::get_if<parser::SelectItem::ExprItem>(&item.node)) x->expr = cp_resolve(std::move(x->expr), scope);
    }
    for (Expr& g : select.group_by) g = cp_resolve(std::move(g), scope);
    if (select.having) *select.having = cp_resolve(std::move(*select.having), scope);
    for (parser::OrderByItem& item : select.order_by) item.expr = cp_resolve(std::move(item.expr), scope);

    // Has to come after names are resolved, since it reads the markers in `scope`, and before the
    // snapshot is moved into the registry, since it plans over the snapshot's schemas. EXISTS and
    // IN answer with a truth value, so their type is fixed.
    const types::ColumnDef result = kind == Kind::Scalar ? cp_result_column(copy, scope, snapshot.schemas)
                                                         : types::ColumnDef::make("expr", types::DataType::Bool);
    std::uint64_t id = 0;
    {
        std::lock_guard lock(registry.mutex);
        id = subquery_runtime::register_snapshot(registry, std::move(snapshot));
    }

    parser::CorrelatedSubquery out;
    out.id = id;
    out.kind = kind;
    // Negation has a meaning only for a yes or no answer, so a scalar subquery drops the flag.
    out.negated = kind != Kind::Scalar && negated;
    // The tested expression belongs to the outer query, so it is copied as it stands and not
    // resolved in the subquery's scope.
    if (kind == Kind::In) out.lhs = parser::make_box<Expr>(*lhs);
    out.stmt = parser::make_box<Statement>(std::move(copy));
    out.conjuncts = std::move(correlated_conjuncts);
    out.params = std::move(scope.params);
    out.result_type = result.data_type;
    // The values come at the scale of the subquery's column; the column they feed reads them at it.
    if (result.data_type == types::DataType::Decimal) out.result_scale = static_cast<std::uint32_t>(result.scale);
    return Expr::Correlated{parser::make_box<parser::CorrelatedSubquery>(std::move(out))};
}

// An explicit stack takes the place of recursion, so a long AND chain does not deepen the call
// stack here. Only AND nodes are opened: `a AND (b OR c) AND d` gives `a`, `b OR c` and `d`, in
// that order. An expression without AND comes back as the single element.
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

// Reads the table whole, with no filter, because the rows are cached and must serve later outer
// rows as well as other subqueries that name the same table.
TableSnapshot snapshot_table(engine::EngineServices& engine, const planner::TableRefEntry& entry,
                             std::uint64_t txn_id) {
    Statement::Select select;
    select.select_list.push_back(parser::SelectItem{parser::SelectItem::Star{}});
    parser::TableRef::Table table;
    table.name = parser::ObjectName{entry.database, entry.table};
    select.from = parser::make_box<parser::FromClause>(parser::FromClause{parser::TableRef{std::move(table)}});
    const Statement statement{std::move(select)};
    // The table's own database is passed as the current one, so the read does not depend on the
    // session's database.
    QueryResult result = select_exec::exec_select(engine, entry.database, statement, {.txn_id = txn_id});
    auto* rows = std::get_if<QueryResult::Rows>(&result.value);
    if (rows == nullptr) {
        throw DbError::sql(fmt::format("failed to snapshot table '{}.{}'", entry.database, entry.table));
    }
    return TableSnapshot{std::move(rows->schema), subquery_runtime::into_shared_batches(std::move(rows->batches))};
}

}  // namespace korvel::sql::execution::query::correlated
