#pragma once
// Query resolution, the first step of a SELECT with FROM: the statement as the later steps see it, the
// derived tables it materialised and the registry of its correlated subqueries. Each derived table of the
// top-level FROM clause runs once, here, and is replaced by a table entry "__derived__.__derived_{n}"
// (numbered from 0 in FROM order) that keeps its alias; the subqueries of the statement are then planned:
// uncorrelated ones folded into values, correlated ones (naming the top-level FROM clause's columns)
// turned into `Correlated` expressions whose snapshots the query's registry holds.
//
//   ResolvedQuery r = resolve_query(engine, "main", stmt, session.txn());
//
// Runs on the request's thread; the catalogs are read-locked only while the outer tables are looked up.

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "sql/parser/statement.h"
#include "types/column_def.h"
#include "types/record_batch.h"

namespace korvel::sql::execution::engine {
class EngineServices;
}  // namespace korvel::sql::execution::engine
namespace korvel::sql::execution::subquery_runtime {
class SubqueryRegistry;
}  // namespace korvel::sql::execution::subquery_runtime
namespace korvel::sql::planner {
struct TableBindings;
}  // namespace korvel::sql::planner

namespace korvel::sql::execution::query::correlated {

// One materialised derived table: its columns and its rows.
struct DerivedTable {
    std::vector<types::ColumnDef> columns;
    std::vector<std::shared_ptr<types::RecordBatch>> batches;
};
// "__derived__.__derived_{n}" -> the table.
using DerivedTables = std::unordered_map<std::string, DerivedTable>;

// The database name of every derived-table entry.
inline constexpr std::string_view kDerivedDatabase = "__derived__";

struct ResolvedQuery {
    parser::Statement stmt;
    DerivedTables derived_tables;
    std::shared_ptr<subquery_runtime::SubqueryRegistry> registry;  // always made, empty without correlation
    bool has_correlated = false;  // the registry holds a snapshot
    // The tables of `stmt`'s FROM clause as resolution bound them, so the road does not bind them again.
    std::shared_ptr<const planner::TableBindings> bindings;
};

// `statement` is left as it is, whatever the outcome. `Internal` "resolve_query called with non-SELECT" for
// anything but a SELECT with FROM; the derived tables run with `txn_id` (0 outside a transaction), so they
// see what the statement around them sees.
ResolvedQuery resolve_query(engine::EngineServices& engine, std::string_view current_database,
                            const parser::Statement& statement, std::uint64_t txn_id);

// Runs the derived tables of the statement's own FROM clause (the base item, then each joined item) and
// rewrites them in place; an empty map for a statement that is not a SELECT or has no FROM. The first error
// is thrown, the items after it left as they were.
DerivedTables collect_derived_tables(parser::Statement& statement, engine::EngineServices& engine,
                                     std::string_view current_database, std::uint64_t txn_id);

// One FROM item: a derived item runs, is stored under the next generated name and becomes that table
// entry; a table item stays. On an error the item is left as it was.
void materialize_derived_tables(parser::TableRef& item, engine::EngineServices& engine,
                                std::string_view current_database, std::uint64_t txn_id,
                                std::uint64_t& counter, DerivedTables& tables);

}  // namespace korvel::sql::execution::query::correlated
