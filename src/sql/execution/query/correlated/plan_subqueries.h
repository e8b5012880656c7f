#pragma once
// The subqueries in a SELECT's expressions, planned once before the SELECT itself is: one that runs on its
// own is folded into its value (a boolean, a constant, an IN list). One that fails on its own for a name
// its FROM clause does not bind, at the top level of the query, is correlated: its local part becomes a
// standalone SELECT whose outer references are parameter markers, the WHERE conjuncts that reach outward
// are held apart, its tables are read once into the registry's snapshots, and the subquery becomes a
// `Correlated` expression that the runtime evaluates per outer row (or decorrelation turns into a join).
//
//   plan_statement_subqueries(stmt, engine, "main", &outer_scope, *registry, true, txn_id);
//
// One level of correlation only; a correlated subquery is a single SELECT without parameter markers. A
// scalar's column is its SELECT's as planned over the snapshots, before anything runs. Every read (the
// standalone tries, the snapshots) runs with the statement's transaction id, so it sees the transaction's
// own rows. Runs on the request's thread; the registry lock is taken only for short look-ups and stores.

#include <cstdint>
#include <string_view>
#include <vector>

#include "sql/parser/expr.h"

namespace korvel::sql::parser {
struct Statement;
}  // namespace korvel::sql::parser
namespace korvel::sql::planner {
struct FromColumns;
struct TableRefEntry;
}  // namespace korvel::sql::planner
namespace korvel::sql::execution::engine {
class EngineServices;
}  // namespace korvel::sql::execution::engine
namespace korvel::sql::execution::subquery_runtime {
class SubqueryRegistry;
struct TableSnapshot;
}  // namespace korvel::sql::execution::subquery_runtime

namespace korvel::sql::execution::query::correlated {

// A SELECT's select list (`*` skipped), WHERE, GROUP BY, HAVING, ORDER BY, LIMIT and OFFSET in that
// order; a set operation's operands and its own clauses without an outer scope. Without `outer` or off the
// top level nothing becomes correlated: every subquery folds or its error is thrown as it is. The first
// error ends the walk.
void plan_statement_subqueries(parser::Statement& statement, engine::EngineServices& engine,
                               std::string_view current_database, const planner::FromColumns* outer,
                               subquery_runtime::SubqueryRegistry& registry, bool top_level,
                               std::uint64_t txn_id);

// One subquery: its folded value or its `Correlated` form. `lhs` is IN's tested expression (kind In only).
// `Sql` "correlated subqueries must be a single SELECT", "parameter markers (?) are not supported inside
// correlated subqueries", "nested correlated subqueries are not supported (only one level of correlation
// is supported): {}" (the inner error's display text), the errors of name resolution and of the reads.
parser::Expr plan_correlated_subqueries(engine::EngineServices& engine, std::string_view current_database,
                                        parser::CorrelatedSubquery::Kind kind, bool negated,
                                        const parser::Expr* lhs, const parser::Statement& subquery,
                                        const planner::FromColumns* outer,
                                        subquery_runtime::SubqueryRegistry& registry, bool top_level,
                                        std::uint64_t txn_id);

// AND's conjuncts, left side first, recursively; anything else is one conjunct.
std::vector<parser::Expr> split_conjuncts(parser::Expr expr);

// SELECT * of the table through the SELECT road, whole; `Sql` "failed to snapshot table '{}.{}'" when the
// road answers a count.
subquery_runtime::TableSnapshot snapshot_table(engine::EngineServices& engine,
                                               const planner::TableRefEntry& entry, std::uint64_t txn_id);

}  // namespace korvel::sql::execution::query::correlated
