#pragma once
// The FROM tables of a query bound against the engine's catalogs, read-locked for the binding only, and
// against the derived tables the query materialised.
//
//   const TableBindings bound = bind_tables(engine, "main", from, derived);
//   ExecContext ctx = ExecContext::make(engine, bound.refs, bound.schemas, bound.tables);

#include <string_view>

#include "sql/execution/query/correlated/resolve_query.h"
#include "sql/planner/table_bindings.h"

namespace korvel::sql::execution::engine {
class EngineServices;
}  // namespace korvel::sql::execution::engine

namespace korvel::sql::execution::query::select_exec {

using planner::TableBindings;

// `planner::bind_tables` over the catalogs and `derived`; its errors unchanged.
TableBindings bind_tables(const engine::EngineServices& engine, std::string_view current_database,
                          const parser::FromClause& from, const correlated::DerivedTables& derived);

}  // namespace korvel::sql::execution::query::select_exec
