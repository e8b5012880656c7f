#pragma once
// Two small runners of a nested query: the scalar-subquery fast path, which streams a plain single-block
// SELECT and stops at its second row, and the execution of a derived table (a query in FROM).

#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

#include "sql/parser/statement.h"
#include "types/column_def.h"
#include "types/record_batch.h"
#include "types/scalar_value.h"

namespace korvel::sql::execution::engine {
class Engine;
}  // namespace korvel::sql::execution::engine

namespace korvel::sql::execution::query::select_exec {

// Counts every row seen into `rows` (set to 0 by the caller) and keeps the first row's first value in
// `value`; a second row fails with `Internal` "__korvel_scalar_subquery_more_than_one_row". A statement the
// path declines (derived table, nested subquery, no FROM, set operation) returns leaving both untouched.
void run_scalar_subquery(engine::Engine& engine, std::string_view current_database,
                         const parser::Statement& statement, std::uint64_t txn_id, std::uint64_t& rows,
                         std::optional<types::ScalarValue>& value);

struct DerivedResult {
    std::vector<types::ColumnDef> columns;
    std::vector<types::RecordBatch> batches;
};

// `Sql` "derived table must be a query" when the statement answers a count.
DerivedResult exec_derived_table(engine::Engine& engine, std::string_view current_database,
                                 const parser::Statement& statement, std::uint64_t txn_id);

}  // namespace korvel::sql::execution::query::select_exec
