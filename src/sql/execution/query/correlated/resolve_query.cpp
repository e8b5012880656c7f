/*
 * Prepares a SELECT with FROM for planning, working on a private copy of the statement. Derived
 * tables run first and become named table entries; the FROM clause is then bound against stored
 * tables and those results, and the bound columns form the scope in which the subqueries are
 * planned. The order matters: binding needs the generated names, and correlation is judged against
 * the bound columns. The result takes over the copy, the derived rows, the registry and the
 * bindings.
 */
#include "sql/execution/query/correlated/resolve_query.h"

#include <utility>
#include <variant>

#include <fmt/format.h>

#include "base/error.h"
#include "sql/execution/base/subquery_registry.h"
#include "sql/execution/query/correlated/engine_subquery_runner.h"
#include "sql/planner/subquery_planner.h"
#include "sql/execution/query/select_exec/nested_query.h"
#include "sql/execution/query/select_exec/engine_table_source.h"
#include "sql/execution/services/services.h"
#include "sql/execution/subquery_runtime/materialized.h"
#include "sql/planner/from_planner.h"

namespace korvel::sql::execution::query::correlated {

using parser::Statement;
using parser::TableRef;

ResolvedQuery resolve_query(engine::EngineServices& engine, std::string_view current_database,
                            const Statement& statement, std::uint64_t txn_id) {
    Statement copy = statement;
    DerivedTables derived = collect_derived_tables(copy, engine, current_database, txn_id);
    const auto* select = copy.as_if<Statement::Select>();
    // Checked after the call above without harm: for such a statement that call returns an empty
    // map and has run nothing.
    if (select == nullptr || !select->from) throw DbError::internal("resolve_query called with non-SELECT");

    // The outer tables are looked up only now, so a missing one is reported after every derived table ran.
    const parser::FromClause& from = *select->from;
    auto bound = std::make_shared<const select_exec::TableBindings>(
        select_exec::bind_tables(engine, current_database, from, derived));
    const planner::FromColumns scope = planner::collect_from_bindings(from, bound->schemas);
    std::shared_ptr<subquery_runtime::SubqueryRegistry> registry =
        subquery_runtime::SubqueryRegistry::create(engine.context());
    EngineSubqueryRunner runner(engine, current_database, *registry, txn_id);
    planner::plan_statement_subqueries(copy, runner, &scope, true);
    // Meaningful only after the planning above, which is what puts snapshots into the registry.
    const bool has_correlated = subquery_runtime::has_snapshots(*registry);
    // `select` and `from` point into `copy`, so it is moved out last, once nothing reads them.
    return ResolvedQuery{std::move(copy), std::move(derived), std::move(registry), has_correlated,
                         std::move(bound)};
}

DerivedTables collect_derived_tables(Statement& statement, engine::EngineServices& engine,
                                     std::string_view current_database, std::uint64_t txn_id) {
    DerivedTables tables;
    auto* select = statement.as_if<Statement::Select>();
    if (select == nullptr || !select->from) return tables;
    // Starts afresh in each call, and only derived items advance it: a derived item, a plain table
    // and another derived item give the names __derived_0 and __derived_1.
    std::uint64_t counter = 0;
    parser::FromClause& from = *select->from;
    if (auto* join = std::get_if<parser::JoinExpr>(&from.node)) {
        materialize_derived_tables(join->left, engine, current_database, txn_id, counter, tables);
        for (parser::JoinClause& clause : join->joins) {
            materialize_derived_tables(clause.right, engine, current_database, txn_id, counter, tables);
        }
    } else {
        materialize_derived_tables(std::get<TableRef>(from.node), engine, current_database, txn_id, counter,
                                   tables);
    }
    return tables;
}

void materialize_derived_tables(TableRef& item, engine::EngineServices& engine,
                                std::string_view current_database, std::uint64_t txn_id,
                                std::uint64_t& counter, DerivedTables& tables) {
    auto* derived = std::get_if<TableRef::Subquery>(&item.node);
    if (derived == nullptr) return;
    // A query of its own, resolved on its own: it cannot name the enclosing query's tables.
    const Statement query = *derived->query;
    select_exec::DerivedResult result =
        select_exec::exec_derived_table(engine, current_database, query, txn_id);

    // The name is taken only after the run succeeded, so an error leaves the counter, the map and
    // the item as they were.
    std::string name = fmt::format("__derived_{}", counter);
    ++counter;
    DerivedTable table;
    table.columns = std::move(result.columns);
    table.batches = subquery_runtime::into_shared_batches(std::move(result.batches));
    // The key joins the same two parts as the entry's object name below, and has to be built
    // before `name` is moved into that entry.
    tables.insert_or_assign(fmt::format("{}.{}", kDerivedDatabase, name), std::move(table));

    TableRef::Table entry;
    entry.name = parser::ObjectName{std::string(kDerivedDatabase), std::move(name)};
    entry.alias = parser::Box<std::string>(std::move(derived->alias));
    // This destroys the subquery that `derived` points to, so the alias has to be moved out
    // before.
    item.node = std::move(entry);
}

}  // namespace korvel::sql::execution::query::correlated
