#pragma once
// Uncorrelated subqueries, evaluated once before the statement around them is planned, and the syntax tree
// rewritten in place: EXISTS (q) becomes a boolean literal, a scalar subquery the literal of its single
// value, and x IN (q) becomes x IN (literal, ...). Each subquery runs with the statement's transaction id
// (0 outside one), so that it sees the rows the statement around it sees.

#include <cstddef>
#include <cstdint>
#include <string_view>
#include <vector>

#include "sql/parser/expr.h"
#include "sql/parser/statement.h"
#include "types/record_batch.h"
#include "types/scalar_value.h"

namespace korvel::sql::execution::engine {
class Engine;
}  // namespace korvel::sql::execution::engine

namespace korvel::sql::execution::query::select_exec {

// The values of the subquery's first column, in production order, duplicates and NULLs kept.
std::vector<types::ScalarValue> eval_in_subquery(engine::Engine& engine, std::string_view current_database,
                                                 const parser::Statement& subquery, std::uint64_t txn_id);
bool eval_exists_subquery(engine::Engine& engine, std::string_view current_database,
                          const parser::Statement& subquery, std::uint64_t txn_id);
// NULL (of the first result column's type) for no row; `Sql` "scalar subquery returned more than one row
// ({})" for more than one.
types::ScalarValue eval_scalar_subquery(engine::Engine& engine, std::string_view current_database,
                                        const parser::Statement& subquery, std::uint64_t txn_id);

// Rewrite in place; a subquery naming an outer column fails with the unresolved-name error of its planning.
void materialize_subqueries(engine::Engine& engine, std::string_view current_database, parser::Expr& expr,
                            std::uint64_t txn_id);
void materialize_statement_subqueries(engine::Engine& engine, std::string_view current_database,
                                      parser::Statement& statement, std::uint64_t txn_id = 0);
// A rewritten copy; `statement` is left as it is.
parser::Statement with_materialized_subqueries(engine::Engine& engine, std::string_view current_database,
                                               const parser::Statement& statement, std::uint64_t txn_id);

// The value of column `column` in every row of every batch that has it, in order.
std::vector<types::ScalarValue> column_values(const std::vector<types::RecordBatch>& batches, std::size_t column);

}  // namespace korvel::sql::execution::query::select_exec
