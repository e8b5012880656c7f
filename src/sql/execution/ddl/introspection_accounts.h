#pragma once
// The account listings (SHOW USERS, SHOW ROLES, SHOW GRANTS) and ALTER USER, over the engine's user store.
// Each listing is one VARCHAR column, one row per entry, built after the store's lock is released. Any
// thread.

#include <optional>
#include <string>
#include <vector>

#include "sql/execution/services/query_result.h"
#include "sql/parser/statement.h"

namespace korvel::sql::execution::engine {
class EngineServices;
}  // namespace korvel::sql::execution::engine

namespace korvel::sql::execution::ddl::introspection {

// Column "User", the store's user names in the store's order.
engine::QueryResult show_users(engine::EngineServices& engine);
// Column "Role", the store's role names in the store's order.
engine::QueryResult show_roles(engine::EngineServices& engine);
// Column "Grants for {user}" ("root" without a name): "GRANT {KIND} ON {object} TO {user}" per permission
// of the user's own list; none from its roles, and no rows for a name that is no user.
engine::QueryResult show_grants(engine::EngineServices& engine, const std::optional<std::string>& user);
// The operations one after the other, each saved on its own; the first failure ends the statement with the
// earlier ones kept (`Sql` "user '{}' does not exist"). INFO "ALTER USER executed" (`user`,
// `operations_count`) once all succeeded; nothing logged on a failure.
engine::QueryResult alter_user(engine::EngineServices& engine, const std::string& name,
                               const std::vector<parser::AlterUserOperation>& operations);

}  // namespace korvel::sql::execution::ddl::introspection
