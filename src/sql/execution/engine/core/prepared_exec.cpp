// Executions of a session's prepared statements: one with its bound values, and the batch path that folds
// many parameter rows of an INSERT or REPLACE into one statement. A parameterless SELECT without subqueries
// keeps its optimised plan in the entry, trusted while the session's database and the fingerprint of the
// schemas it reads stay the same.

#include <algorithm>
#include <mutex>
#include <shared_mutex>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "base/error.h"
#include "common/siphash.h"
#include "sql/execution/services/catalogs.h"
#include "sql/execution/engine/core/prepared_schema.h"
#include "sql/execution/engine/engine.h"
#include "sql/execution/services/read_only_gate.h"
#include "sql/planner/params.h"
#include "sql/execution/prepared/prepared_statement.h"
#include "sql/execution/query/select_exec/select_exec.h"
#include "sql/optimizer/optimizer.h"
#include "sql/parser/contains_subquery.h"
#include "sql/parser/statement.h"
#include "sql/planner/select.h"
#include "sql/planner/table_refs.h"
#include "storage/catalog/schema/database_catalog.h"

namespace korvel::sql::execution::engine {

using parser::Expr;
using parser::Statement;
using prepared::PreparedStatement;

namespace {

// The VALUES rows of an INSERT or REPLACE; null for any other statement.
const std::vector<std::vector<Expr>>* template_rows(const Statement& statement) {
    if (const auto* s = statement.as_if<Statement::Insert>()) return &s->values;
    if (const auto* s = statement.as_if<Statement::Replace>()) return &s->values;
    return nullptr;
}

// A bound copy of `e` appended to `row`: a bare marker becomes its literal at once, anything else is copied
// and bound.
void bind_copy(const Expr& e, std::span<const types::ScalarValue> values, std::vector<Expr>& row) {
    if (const auto* marker = e.as_if<Expr::Placeholder>(); marker != nullptr && marker->index < values.size()) {
        row.emplace_back(Expr::Literal{values[marker->index]});
        return;
    }
    planner::bind_expr_params(row.emplace_back(e), values);
}

}  // namespace

planner::TableSchemaMap Engine::check_prepared_schema(std::string_view database, const Statement& statement) const {
    planner::TableSchemaMap out;
    const auto* select = statement.as_if<Statement::Select>();
    if (select == nullptr || !select->from) return out;
    const std::vector<planner::TableRefEntry> refs = planner::collect_table_refs(*select->from, database);
    std::shared_lock read(catalogs_->lock);
    for (const planner::TableRefEntry& r : refs) {
        const auto* catalog = catalog::find_database(catalogs_->map, r.database);
        if (catalog == nullptr) continue;
        const storage::catalog::schema::TableMeta* meta = catalog->get_table(r.table);
        if (meta == nullptr) continue;
        out[r.qualified_name] = types::Schema{meta->columns};
    }
    return out;
}

std::uint64_t prepared_schema_fingerprint(const planner::TableSchemaMap& schemas) {
    std::vector<const planner::TableSchemaMap::value_type*> entries;
    entries.reserve(schemas.size());
    for (const auto& entry : schemas) entries.push_back(&entry);
    std::sort(entries.begin(), entries.end(), [](const auto* a, const auto* b) { return a->first < b->first; });
    common::siphash::SipHasher13 hasher(0, 0);
    for (const auto* entry : entries) {
        hasher.write(entry->first.data(), entry->first.size());
        hasher.write_u8(0xFF);
        for (const types::ColumnDef& column : entry->second.columns) {
            hasher.write(column.name.data(), column.name.size());
            hasher.write_u8(0xFF);
            hasher.write_u8(types::data_type_tag(column.data_type));
            const auto scale = static_cast<std::uint32_t>(column.scale);
            for (int i = 0; i < 4; ++i) hasher.write_u8(static_cast<std::uint8_t>(scale >> (8 * i)));
        }
    }
    return hasher.finish();
}

QueryResult Engine::execute_prepared(Session& session, PreparedStatement& entry) {
    read_only_gate::check_standby(read_only(), entry.sql);
    // Counted over the same positions as the test for a marker, at PREPARE: no walk per execution.
    const bool has_marker = entry.param_count != 0;
    Statement bound = entry.statement;
    // Markers without values fail their binding: left in the tree they would reach the planner, whose
    // errors do not say that a value is missing.
    if (!entry.params.empty() || has_marker) planner::bind_statement_params(bound, entry.params);
    // Dispatch authorises every other kind itself, first; the statement road also ships a DDL's catalog or
    // a user change to the standbys, as it does for the statement sent as text.
    if (!bound.is<Statement::Select>()) {
        std::vector<Statement> one;
        one.push_back(std::move(bound));
        return run_statements(session, std::move(one), false);
    }
    authorize(session, bound);

    const std::uint64_t txn = session.txn();
    const bool same_database = entry.cached_database && *entry.cached_database == session.database;
    const bool schema_unchanged =
        !entry.schema_fingerprint ||
        *entry.schema_fingerprint == prepared_schema_fingerprint(check_prepared_schema(session.database, bound));
    if (entry.cached_plan && same_database && schema_unchanged) {
        return query::select_exec::exec_select(*this, session.database, bound,
                                               {.plan = *entry.cached_plan, .txn_id = txn});
    }

    QueryResult result = query::select_exec::exec_select(*this, session.database, bound, {.txn_id = txn});
    if (!has_marker && !parser::contains_subquery(bound)) {
        // The plan and its fingerprint come from one reading of the schemas, so they cannot disagree.
        const planner::TableSchemaMap schemas = check_prepared_schema(session.database, bound);
        try {
            planner::LogicalPlan plan = optimizer::optimize(planner::plan_select(bound, planner::PlanContext{&schemas}));
            entry.cached_plan = std::move(plan);
            entry.cached_database = session.database;
            entry.schema_fingerprint = prepared_schema_fingerprint(schemas);
        } catch (const DbError&) {
            // The query ran; a plan that cannot be kept is no failure of it.
        }
    }
    return result;
}

QueryResult Engine::execute_prepared_batch(Session& session, const PreparedStatement& entry,
                                           const std::vector<std::vector<types::ScalarValue>>& rows) {
    if (rows.empty()) return QueryResult::affected(0);
    read_only_gate::check_standby(read_only(), entry.sql);
    const std::vector<std::vector<Expr>>* rows_of_template = template_rows(entry.statement);
    if (rows_of_template == nullptr) {
        throw DbError::sql("prepared batch fast path only supports INSERT and REPLACE");
    }
    std::vector<std::vector<Expr>> combined_rows;
    combined_rows.reserve(rows_of_template->size() * rows.size());
    for (std::size_t i = 0; i < rows.size(); ++i) {
        const std::vector<types::ScalarValue>& values = rows[i];
        if (values.size() != entry.param_count) {
            throw DbError::sql(fmt::format("row {} parameter count mismatch: expected {}, got {}", i,
                                           entry.param_count, values.size()));
        }
        // The markers of an INSERT or REPLACE are in its rows only: binding copies of the rows binds the
        // statement, whose kind therefore cannot change.
        try {
            for (const std::vector<Expr>& template_row : *rows_of_template) {
                std::vector<Expr>& row = combined_rows.emplace_back();
                row.reserve(template_row.size());
                for (const Expr& e : template_row) bind_copy(e, values, row);
            }
        } catch (const DbError& e) {
            throw DbError::sql(fmt::format("row {} parameter bind failed: {}", i, e.display()));
        }
    }
    const Statement combined =
        entry.statement.is<Statement::Insert>()
            ? Statement(Statement::Insert{.table = entry.statement.as_if<Statement::Insert>()->table,
                                          .columns = entry.statement.as_if<Statement::Insert>()->columns,
                                          .values = std::move(combined_rows)})
            : Statement(Statement::Replace{.table = entry.statement.as_if<Statement::Replace>()->table,
                                           .columns = entry.statement.as_if<Statement::Replace>()->columns,
                                           .values = std::move(combined_rows)});
    // One statement for authorisation and for the transaction logic alike; dispatch authorises it first.
    return dispatch(session, combined);
}

}  // namespace korvel::sql::execution::engine
