// INSERT ... SELECT and REPLACE ... SELECT: the query runs to completion first, then its rows reach the
// VALUES executors as rows of literals. INSERT converts and writes 4096 rows at a time, so one chunk of
// literal rows exists at once; REPLACE hands every row over in one call.

#include <cstddef>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "base/error.h"
#include "sql/execution/dml_insert/materialize.h"
#include "sql/execution/replace/replace_statement.h"
#include "sql/execution/engine/core/insert_select.h"
#include "sql/execution/engine/engine.h"
#include "sql/execution/query/select_exec/select_exec.h"
#include "sql/execution/query/select_exec/set_operations.h"
#include "sql/parser/statement.h"

namespace korvel::sql::execution::engine {

using parser::Expr;
using parser::Statement;

namespace {

constexpr std::size_t kInsertSelectChunkRows = 4096;

// The query's batches; `Internal` `not_rows` when it answered a count.
std::vector<types::RecordBatch> run_source(Engine& engine, const Session& session, const Statement& query,
                                           std::uint64_t txn, const char* not_rows) {
    QueryResult result = query.is<Statement::Union>()
                             ? query::select_exec::exec_union(engine, session.database, query, txn)
                             : query::select_exec::exec_select(engine, session.database, query, {.txn_id = txn});
    auto* rows = std::get_if<QueryResult::Rows>(&result.value);
    if (rows == nullptr) throw DbError::internal(not_rows);
    return std::move(rows->batches);
}

// Row `r` of `batch` as literals into `row`, whose capacity is kept from the chunk before.
void convert_row(const types::RecordBatch& batch, std::size_t r, std::vector<Expr>& row, const char* missing) {
    row.clear();
    row.reserve(batch.columns().size());
    const auto& defs = batch.schema().columns;
    for (std::size_t c = 0; c < batch.columns().size(); ++c) {
        const types::ColumnArray& column = batch.columns()[c];
        if (r >= column.len()) throw DbError::internal(missing);
        Expr::Literal value{column.scalar(r)};
        // A DECIMAL value keeps its column's scale, so that a column of another scale stores what it means.
        if (c < defs.size() && defs[c].data_type == types::DataType::Decimal) {
            value.decimal_scale = static_cast<std::uint32_t>(defs[c].scale < 0 ? 0 : defs[c].scale);
        }
        row.emplace_back(std::move(value));
    }
}

}  // namespace

QueryResult flush_insert_select_rows(Engine& engine, Session& session, const std::string& database, const std::string& table,
                                             const std::vector<std::string>& columns,
                                             const std::vector<std::vector<Expr>>& rows, std::uint64_t txn) {
    if (rows.empty()) return QueryResult::affected(0);
    return QueryResult::affected(dml_insert::write::insert_values(engine, database, table, columns, rows,
                                                                  session.tz_offset_hours, txn,
                                                                  session.bulk_import_mode != 0));
}

QueryResult insert_select(Engine& engine, Session& session, const parser::ObjectName& table,
                                  const std::vector<std::string>& columns, const Statement& query) {
    const std::uint64_t txn = session.txn();
    const std::string database = table.database.value_or(session.database);
    // The whole result is read before the first row is written, so INSERT INTO t SELECT ... FROM t sees
    // only the rows that were there before.
    std::vector<types::RecordBatch> batches =
        run_source(engine, session, query, txn, "INSERT SELECT source did not return rows");
    // A chunk's rows are converted in place over the previous chunk's, keeping their vectors; the last,
    // short chunk is cut to its rows.
    std::vector<std::vector<Expr>> chunk;
    chunk.reserve(kInsertSelectChunkRows);
    std::size_t used = 0;
    std::uint64_t total = 0;
    bool wrote = false;
    try {
        for (types::RecordBatch& batch : batches) {
            for (std::size_t r = 0; r < batch.num_rows(); ++r) {
                if (used == chunk.size()) chunk.emplace_back();
                convert_row(batch, r, chunk[used++], "INSERT SELECT result column is missing");
                if (used == kInsertSelectChunkRows) {
                    total += flush_insert_select_rows(engine, session, database, table.name, columns, chunk, txn)
                                 .affected_count();
                    used = 0;
                    wrote = true;
                }
            }
            (void)std::move(batch).into_columns();  // converted: its memory goes now, not at the end
        }
        chunk.resize(used);
        total += flush_insert_select_rows(engine, session, database, table.name, columns, chunk, txn).affected_count();
    } catch (...) {
        // Chunks staged in the transaction before the failure are its writes: COMMIT applies them and
        // ROLLBACK discards them, neither of which happens while the state says there are none.
        if (wrote && txn != 0 && session.txn_state != kTxnNone) session.txn_state = kTxnWrites;
        throw;
    }
    // On success dispatch marks the transaction as holding writes, as for every writing statement.
    return QueryResult::affected(total);
}

QueryResult replace_select(Engine& engine, Session& session, const parser::ObjectName& table,
                                   const std::vector<std::string>& columns, const Statement& query) {
    if (session.txn() != 0) throw DbError::sql("REPLACE is not supported inside an explicit transaction");
    const std::string database = table.database.value_or(session.database);
    std::vector<types::RecordBatch> batches =
        run_source(engine, session, query, 0, "REPLACE SELECT source did not return rows");
    std::size_t total_rows = 0;
    for (const types::RecordBatch& batch : batches) total_rows += batch.num_rows();
    std::vector<std::vector<Expr>> rows(total_rows);
    std::size_t next = 0;
    for (types::RecordBatch& batch : batches) {
        for (std::size_t r = 0; r < batch.num_rows(); ++r) {
            convert_row(batch, r, rows[next++], "REPLACE SELECT result column is missing");
        }
        (void)std::move(batch).into_columns();
    }
    return QueryResult::affected(
        dml_insert::write::replace_rows(engine, database, table.name, columns, rows, session.tz_offset_hours, false));
}

}  // namespace korvel::sql::execution::engine
