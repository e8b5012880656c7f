#pragma once
// The account listings (SHOW USERS, SHOW ROLES, SHOW GRANTS) and ALTER USER, over the engine's user store.
// Each listing is one VARCHAR column, one row per entry. Any thread.

#include "sql/execution/engine/query_result.h"
#include "sql/parser/statement.h"

namespace korvel::sql::execution::engine {
class Engine;
}  // namespace korvel::sql::execution::engine

namespace korvel::sql::execution::introspection {

// Column "User", the store's user names.
engine::QueryResult show_users(engine::Engine& engine);
// Column "Role", the store's role names.
engine::QueryResult show_roles(engine::Engine& engine);
// Column "Grants for {user}" ("root" without FOR): "GRANT {KIND} ON {object} TO {user}" per permission of
// the user's own list; no rows for a name that is no user.
engine::QueryResult show_grants(engine::Engine& engine, const parser::Statement::ShowGrants& stmt);
// The actions one after the other, each saved on its own; the first failure ends the statement with the
// earlier ones kept (`Sql` "user '{}' does not exist"). INFO "ALTER USER executed" (`user`,
// `operations_count`) after the last.
engine::QueryResult alter_user(engine::Engine& engine, const parser::Statement::AlterUser& stmt);

}  // namespace korvel::sql::execution::introspection
