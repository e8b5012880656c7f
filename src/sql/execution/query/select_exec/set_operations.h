#pragma once
// Set operations: UNION [ALL], INTERSECT and EXCEPT over two fully run operands, then the statement's own
// ORDER BY, OFFSET and LIMIT. Rows are the same row when their key forms are equal (NULL matches NULL;
// integer widths and float widths of equal value match). Bounded by the result memory limit; the answer is
// one batch carrying the left operand's columns.
//
//   QueryResult r = exec_union(engine, "main", union_statement, session.txn());
//
// Runs on the request's thread; nothing is kept between calls.

#include <cstdint>
#include <string_view>

#include "sql/execution/services/query_result.h"
#include "sql/parser/statement.h"

namespace korvel::sql::execution::engine {
class EngineServices;
}  // namespace korvel::sql::execution::engine

namespace korvel::sql::execution::query::select_exec {

// `Internal` "exec_union called with non-UNION" for another statement. Both operands run with `txn_id`,
// the left first; an operand's error is returned as it is.
engine::QueryResult exec_union(engine::EngineServices& engine, std::string_view current_database,
                               const parser::Statement& statement, std::uint64_t txn_id);

// The part of `exec_union` after its operands ran: their rows combined by `statement`'s operator, then
// sorted and cut by its ORDER BY, OFFSET and LIMIT, into one batch of the left operand's columns. The
// input batches together may hold `limit` bytes (`exec_union` gives `result_memory_limit()`), else
// `ResourceBusy` "set operation exceeded memory limit of {} MB; add filters or LIMIT". Both results are
// released on return.
engine::QueryResult combine_set_operands(engine::QueryResult left, engine::QueryResult right,
                                         const parser::Statement::Union& statement, std::uint64_t limit);

}  // namespace korvel::sql::execution::query::select_exec
