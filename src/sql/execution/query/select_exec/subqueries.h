#pragma once
// Uncorrelated subqueries, evaluated once before the statement around them is planned, and the syntax tree
// rewritten in place: EXISTS (q) becomes a boolean literal, a scalar subquery the literal of its single
// value, and x IN (q) holds q's answer as one shared list of values. Each subquery runs with the statement's transaction id
// (0 outside one), so that it sees the rows the statement around it sees.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

#include "sql/parser/expr.h"
#include "sql/parser/statement.h"
#include "types/record_batch.h"
#include "types/scalar_value.h"

namespace korvel::sql::execution::engine {
class EngineServices;
}  // namespace korvel::sql::execution::engine

namespace korvel::sql::execution::query::select_exec {

// The three evaluators leave `subquery` as it is. Each fails with `Sql` "... subquery must be a SELECT"
// when the statement answers a count, and passes the errors of the queries it runs on unchanged.

// What one value of an IN subquery's answer reserves from the query memory pool while the statement
// runs: the value, the key set's slots, and the key set a filter above a join builds for its batch.
inline constexpr std::uint64_t kInValueReservedBytes = 224;

// The values of the subquery's first column, in production order, duplicates and NULLs kept, reserved
// from the query memory pool until the statement ends (`ResourceBusy` once it refuses). Over a single
// derived table the inner query's column answers without running the SELECT around it.
std::vector<types::ScalarValue> eval_in_subquery(engine::EngineServices& engine,
                                                 std::string_view current_database,
                                                 const parser::Statement& subquery, std::uint64_t txn_id);
// The same values with the scale of a DECIMAL answer column, which its values lack.
struct InSubqueryAnswer {
    std::vector<types::ScalarValue> values;
    std::optional<std::uint32_t> decimal_scale;
};
InSubqueryAnswer in_subquery_answer(engine::EngineServices& engine, std::string_view current_database,
                                    const parser::Statement& subquery, std::uint64_t txn_id);
// Whether the subquery yields a row; a SELECT without LIMIT runs with LIMIT 1. Never NULL.
bool eval_exists_subquery(engine::EngineServices& engine, std::string_view current_database,
                          const parser::Statement& subquery, std::uint64_t txn_id);
// The first column of the one row, through the streaming fast path where it serves; NULL of the first
// result column's type (INT64 when none is known) for no row; `Sql` "scalar subquery returned more than
// one row ({})" for more, with 2 when the fast path stopped at the second row, else the row count.
types::ScalarValue eval_scalar_subquery(engine::EngineServices& engine, std::string_view current_database,
                                        const parser::Statement& subquery, std::uint64_t txn_id);
// The same value as a literal, which keeps the scale of a DECIMAL first result column.
parser::Expr::Literal scalar_subquery_literal(engine::EngineServices& engine, std::string_view current_database,
                                              const parser::Statement& subquery, std::uint64_t txn_id);

// Rewrite in place, depth first and left to right; the first error stops the walk and leaves what was
// rewritten, so the caller drops the tree. The arguments of a window function are not entered. A subquery
// naming an outer column fails with the unresolved-name error of its planning.
void materialize_subqueries(engine::EngineServices& engine, std::string_view current_database,
                            parser::Expr& expr, std::uint64_t txn_id);
// A SELECT's select list, WHERE, GROUP BY, HAVING, ORDER BY, LIMIT and OFFSET, in that order; not its FROM
// clause, whose derived tables query resolution runs. A set operation's operands, then its ORDER BY, LIMIT
// and OFFSET. Any other statement is left alone.
void materialize_statement_subqueries(engine::EngineServices& engine, std::string_view current_database,
                                      parser::Statement& statement, std::uint64_t txn_id);
// A rewritten copy; `statement` is left as it is.
parser::Statement with_materialized_subqueries(engine::EngineServices& engine,
                                               std::string_view current_database,
                                               const parser::Statement& statement, std::uint64_t txn_id);

// The value of column `column` in every row of every batch that has it, in order.
std::vector<types::ScalarValue> column_values(const std::vector<types::RecordBatch>& batches, std::size_t column);

}  // namespace korvel::sql::execution::query::select_exec
