#pragma once
// Uncorrelated subqueries of a statement folded into literals before it runs.
// Stand-in until subquery evaluation is built: the statement is left as it is.

#include <string_view>

#include "sql/parser/statement.h"

namespace korvel::sql::execution::engine {
class Engine;
}  // namespace korvel::sql::execution::engine

namespace korvel::sql::execution::query::select_exec {

// Rewrites `statement` in place (select list, WHERE, GROUP BY, HAVING, ORDER BY, LIMIT, OFFSET).
void materialize_statement_subqueries(engine::Engine& engine, std::string_view current_database,
                                      parser::Statement& statement);

}  // namespace korvel::sql::execution::query::select_exec
