/*
 * Runs a query that sits inside another one, either by a short streaming path or as a full query
 * of its own. For a scalar subquery that qualifies, run_scalar_subquery gives stream_plain_select
 * a callback that counts rows and ends the pull in the batch where the second row turns up. A
 * derived table goes through run_nested_query instead, which picks the executor by the kind of
 * statement, and its schema and batches are then moved out of the result.
 */
#include "sql/execution/query/select_exec/nested_query.h"

#include <string>
#include <utility>

#include "base/error.h"
#include "common/query_cancel.h"
#include "sql/execution/query/select_exec/build_operator.h"
#include "sql/execution/query/select_exec/exec_context.h"
#include "sql/execution/query/select_exec/select_exec.h"
#include "sql/execution/query/select_exec/set_operations.h"
#include "sql/execution/query/select_exec/engine_table_source.h"
#include "sql/optimizer/optimizer.h"
#include "sql/parser/contains_subquery.h"
#include "sql/planner/select.h"

namespace korvel::sql::execution::query::select_exec {

using parser::Statement;
using types::ColumnDef;

std::vector<ColumnDef> stream_plain_select(engine::EngineServices& engine, std::string_view current_database,
                                           const Statement& statement,
                                           const std::function<bool(types::RecordBatch)>& on_batch) {
    const auto* select = statement.as_if<Statement::Select>();
    if (select == nullptr || !select->from) throw InternalFault("stream_plain_select without a SELECT with FROM");
    static const correlated::DerivedTables kNoDerivedTables;
    const TableBindings bound = bind_tables(engine, current_database, *select->from, kNoDerivedTables);
    const planner::PlanContext plan_ctx{&bound.schemas};
    planner::LogicalPlan plan = optimizer::optimize(planner::plan_select(statement, plan_ctx));
    // Copied now because the plan is moved into build_pipeline below. The copy is what the caller
    // gets, even when no batch ever comes.
    std::vector<ColumnDef> planned = plan.output_schema().columns;
    const ExecContext ctx = ExecContext::make(engine, bound.refs, bound.schemas, bound.tables);
    const operators::OperatorPtr root = build_pipeline(std::move(plan), ctx);
    for (;;) {
        common::query_cancel::check_current();
        std::optional<types::RecordBatch> batch = root->next_batch();
        if (!batch) break;
        // A false answer leaves the loop with the tree not drained; root is released on return
        // with its remaining rows unread.
        if (!on_batch(std::move(*batch))) break;
    }
    return planned;
}

std::optional<std::vector<ColumnDef>> run_scalar_subquery(engine::EngineServices& engine,
                                                          std::string_view current_database,
                                                          const Statement& statement, std::uint64_t txn_id,
                                                          std::uint64_t& rows,
                                                          std::optional<types::ScalarValue>& value) {
    const auto* select = statement.as_if<Statement::Select>();
    if (select == nullptr || !select->from || txn_id != 0 || parser::contains_subquery(statement)) {
        return std::nullopt;
    }
    // Holding no subquery, the statement needs no rewriting before it is planned.
    std::optional<std::vector<ColumnDef>> columns;
    std::vector<ColumnDef> planned =
        stream_plain_select(engine, current_database, statement, [&](types::RecordBatch batch) {
            // The first batch fixes the columns, even if it holds no rows; later batches do not
            // change them.
            if (!columns) columns = batch.schema().columns;
            // The access to column 0 below needs at least one column.
            if (batch.columns().empty()) return true;
            const types::ColumnArray& first = batch.columns()[0];
            for (std::size_t i = 0; i < batch.num_rows(); ++i) {
                ++rows;
                // With rows 7 and 9, the first pass sets rows to 1 and value to 7; the second sets
                // rows to 2, keeps 7 and stops. The count runs across batches, so two batches of
                // one row each end the same way.
                if (!value) value = first.scalar(i);
                if (rows > 1) return false;
            }
            return true;
        });
    // The planned columns type the NULL of an empty answer, as the road's do.
    if (!columns) columns = std::move(planned);
    return columns;
}

engine::QueryResult run_nested_query(engine::EngineServices& engine, std::string_view current_database,
                                     const Statement& statement, std::uint64_t txn_id) {
    if (statement.is<Statement::Union>()) return exec_union(engine, current_database, statement, txn_id);
    SelectOptions options;
    // Only the transaction id is passed on; every other option keeps its default.
    options.txn_id = txn_id;
    return exec_select(engine, current_database, statement, std::move(options));
}

DerivedResult exec_derived_table(engine::EngineServices& engine, std::string_view current_database,
                                 const Statement& statement, std::uint64_t txn_id) {
    engine::QueryResult result = run_nested_query(engine, current_database, statement, txn_id);
    // get_if gives null when the result holds another alternative than rows. The pointer refers
    // into the local result, so the moves below must happen before it goes out of scope.
    auto* rows = std::get_if<engine::QueryResult::Rows>(&result.value);
    if (rows == nullptr) throw DbError::sql("derived table must be a query");
    return DerivedResult{std::move(rows->schema), std::move(rows->batches)};
}

}  // namespace korvel::sql::execution::query::select_exec
