#pragma once
// Two small runners of a nested query: the scalar-subquery fast path, which streams a plain single-block
// SELECT and stops at its second row, and the execution of a derived table (a query in FROM). Both run on
// the calling thread, with the statement's transaction id (0 outside one).

#include <cstdint>
#include <functional>
#include <optional>
#include <string_view>
#include <vector>

#include "sql/execution/services/query_result.h"
#include "sql/parser/statement.h"
#include "types/column_def.h"
#include "types/record_batch.h"
#include "types/scalar_value.h"

namespace korvel::sql::execution::engine {
class EngineServices;
}  // namespace korvel::sql::execution::engine

namespace korvel::sql::execution::query::select_exec {

// Streams a plain single-block SELECT with FROM and without subqueries or derived tables, outside any
// transaction: its tables are bound, it is planned and optimised, and each batch of its operator tree is
// handed to `on_batch` as it comes, the query's cancellation check running before every pull; `on_batch`
// returns false to stop pulling. Returns the planned columns. The caller has checked that the statement
// is of that form.
std::vector<types::ColumnDef> stream_plain_select(engine::EngineServices& engine,
                                                  std::string_view current_database,
                                                  const parser::Statement& statement,
                                                  const std::function<bool(types::RecordBatch)>& on_batch);

// Counts every row seen into `rows` (set to 0 by the caller) and keeps the first row's first value in
// `value`, and stops pulling at a second row, which leaves `rows` at 2. Returns the result's
// columns, the planned ones when no batch came. A statement the path declines returns none and leaves
// both untouched: a set operation, a SELECT without FROM or holding a subquery or a derived table, and
// any statement inside a transaction, whose own rows only the materialised road reads.
std::optional<std::vector<types::ColumnDef>> run_scalar_subquery(engine::EngineServices& engine,
                                                                 std::string_view current_database,
                                                                 const parser::Statement& statement,
                                                                 std::uint64_t txn_id, std::uint64_t& rows,
                                                                 std::optional<types::ScalarValue>& value);

// A nested query run as a query of its own: a set operation through the set-operation executor, any
// other statement through the SELECT road, with nothing planned or resolved beforehand.
engine::QueryResult run_nested_query(engine::EngineServices& engine, std::string_view current_database,
                                     const parser::Statement& statement, std::uint64_t txn_id);

struct DerivedResult {
    std::vector<types::ColumnDef> columns;
    std::vector<types::RecordBatch> batches;
};

// `Sql` "derived table must be a query" when the statement answers a count.
DerivedResult exec_derived_table(engine::EngineServices& engine, std::string_view current_database,
                                 const parser::Statement& statement, std::uint64_t txn_id);

}  // namespace korvel::sql::execution::query::select_exec
