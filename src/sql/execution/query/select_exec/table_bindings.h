#pragma once
// The tables of one query bound against the catalogs: each FROM table's columns and a private copy of its
// metadata, keyed by the name the query writes. Built under the catalogs' read lock, which is released
// before this returns; the result belongs to the caller and outlives the context built over it.
//
//   const TableBindings bound = bind_tables(engine, "main", from, derived);
//   ExecContext ctx = ExecContext::make(engine, bound.refs, bound.schemas, bound.tables);

#include <string_view>
#include <vector>

#include "sql/execution/query/correlated/resolve_query.h"
#include "sql/execution/query/select_exec/exec_context.h"
#include "sql/planner/context.h"

namespace korvel::sql::parser {
struct FromClause;
}  // namespace korvel::sql::parser

namespace korvel::sql::execution::query::select_exec {

struct TableBindings {
    std::vector<QueryTableRef> refs;  // in FROM order
    planner::TableSchemaMap schemas;
    TableMetaMap tables;  // real tables only
};

// A "__derived__" entry takes its columns from `derived` (`Internal` "missing materialized derived table
// '{}'" when absent); any other fails with `Sql` "database '{}' does not exist" or "table '{}.{}' does
// not exist", at the first failing entry in FROM order. A name seen twice keeps its last binding.
TableBindings bind_tables(const engine::EngineServices& engine, std::string_view current_database,
                          const parser::FromClause& from, const correlated::DerivedTables& derived);

}  // namespace korvel::sql::execution::query::select_exec
