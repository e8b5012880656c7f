/*
 * Answers the account listings and carries out ALTER USER, both through the engine's auth manager.
 * The three listings differ only in heading and source: each fetches a list of strings and hands
 * it to `accounts_text_column`, which turns it into a one-column result. ALTER USER goes the other
 * way: it walks the parsed operations, calls the matching store method for each and reports no
 * affected rows.
 */
#include "sql/execution/ddl/introspection_accounts.h"

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/log.h"
#include "sql/execution/services/overloaded.h"
#include "sql/execution/services/services.h"
#include "storage/catalog/auth/auth_manager.h"
#include "types/column_def.h"
#include "types/record_batch.h"
#include "types/scalar_value.h"

namespace korvel::sql::execution::ddl::introspection {

namespace log = common::log;

namespace {

constexpr std::string_view kAccountsTarget = "korvel::sql::execution::ddl::introspection";

// The schema is needed twice, so the batch gets a copy and the result takes the original by move;
// that move has to stay last. An empty `rows` still gives one batch, with the heading and no rows.
engine::QueryResult accounts_text_column(std::string column, const std::vector<std::string>& rows) {
    std::vector<types::ColumnDef> schema{types::ColumnDef::make(std::move(column), types::DataType::VarChar)};
    types::ColumnArray values = types::ColumnArray::with_capacity(types::DataType::VarChar, rows.size());
    for (const std::string& row : rows) values.push_scalar(types::ScalarValue::varchar(row));
    std::vector<types::ColumnArray> columns;
    columns.push_back(std::move(values));
    types::RecordBatch batch = types::RecordBatch::try_new(types::Schema{schema}, std::move(columns));
    std::vector<types::RecordBatch> batches;
    batches.push_back(std::move(batch));
    return engine::QueryResult::rows(std::move(schema), std::move(batches));
}

}  // namespace

engine::QueryResult show_users(engine::EngineServices& engine) {
    return accounts_text_column("User", engine.auth()->user_names());
}

engine::QueryResult show_roles(engine::EngineServices& engine) {
    return accounts_text_column("Role", engine.auth()->role_names());
}

engine::QueryResult show_grants(engine::EngineServices& engine, const std::optional<std::string>& user_name) {
    const std::string user = user_name.value_or("root");
    return accounts_text_column("Grants for " + user, engine.auth()->grants_of(user));
}

engine::QueryResult alter_user(engine::EngineServices& engine, const std::string& name,
                               const std::vector<parser::AlterUserOperation>& operations) {
    storage::catalog::auth::AuthManager& store = *engine.auth();
    for (const parser::AlterUserOperation& op : operations) {
        // One lambda per alternative of `kind`: a new kind of operation does not compile until it
        // has a branch here. An exception from the store leaves the loop at once, so later
        // operations do not run.
        std::visit(engine::core::Overloaded{
                       [&](const parser::AlterUserOperation::SetPassword& p) {
                           store.set_password(name, p.password);
                       },
                       [&](const parser::AlterUserOperation::Lock&) { store.lock_user(name); },
                       [&](const parser::AlterUserOperation::Unlock&) { store.unlock_user(name); }},
                   op.kind);
    }
    const std::size_t count = operations.size();
    // Only the number of operations is logged, which keeps a new password out of the log.
    log::info(kAccountsTarget, "ALTER USER executed", {{"user", name}, {"operations_count", count}});
    return engine::QueryResult::affected(0);
}

}  // namespace korvel::sql::execution::ddl::introspection
