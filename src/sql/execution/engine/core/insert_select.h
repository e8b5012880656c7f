#pragma once
// INSERT ... SELECT and REPLACE ... SELECT: the query's rows handed to the VALUES executors as literals.

#include <cstdint>
#include <string>
#include <vector>

#include "sql/execution/services/query_result.h"
#include "sql/execution/services/session.h"
#include "sql/parser/statement.h"

namespace korvel::sql::execution::engine {

class Engine;

// INSERT ... SELECT: the query runs to completion (inside a transaction, seeing its writes), then its
// rows go to the INSERT executor as literal rows, 4096 at a time; the rows inserted. Not atomic across
// chunks: a failed chunk leaves the earlier ones written (inside a transaction: staged, and the
// transaction marked as holding writes).
QueryResult insert_select(Engine& engine, Session& session, const parser::ObjectName& table, const std::vector<std::string>& columns,
                          const parser::Statement& query);
// The buffered rows into the table; `Affected` 0 without a call when there are none. The caller converts
// the next chunk over the same rows.
QueryResult flush_insert_select_rows(Engine& engine, Session& session, const std::string& database, const std::string& table,
                                     const std::vector<std::string>& columns,
                                     const std::vector<std::vector<parser::Expr>>& rows, std::uint64_t txn);
// REPLACE ... SELECT: refused inside a transaction before the query runs; every row in one call.
QueryResult replace_select(Engine& engine, Session& session, const parser::ObjectName& table,
                           const std::vector<std::string>& columns, const parser::Statement& query);

}  // namespace korvel::sql::execution::engine
