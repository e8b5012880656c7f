#include "sql/execution/query/correlated/resolve_query.h"

#include "base/error.h"
#include "sql/execution/subquery_runtime/registry.h"

namespace korvel::sql::execution::query::correlated {

ResolvedQuery resolve_query(const engine::Engine& engine, std::string_view current_database,
                            const parser::Statement& statement) {
    (void)engine;
    (void)current_database;
    const auto* select = statement.as_if<parser::Statement::Select>();
    if (select == nullptr || !select->from) throw DbError::internal("resolve_query called with non-SELECT");
    return ResolvedQuery{statement, {}, nullptr, false};
}

}  // namespace korvel::sql::execution::query::correlated
