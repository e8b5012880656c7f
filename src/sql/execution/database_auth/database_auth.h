#pragma once
// The executors of the account and database statements: CREATE USER, DROP USER, CREATE ROLE, DROP ROLE,
// GRANT, REVOKE (over the engine's `AuthManager`), CREATE DATABASE and DROP DATABASE (over its catalogs,
// segment manager, batch writer and index manager). `Engine::dispatch` calls them after `Engine::authorize`
// and outside explicit transactions. Each answers `Affected` 0 or a `DbError`; any thread.

#include <string>
#include <vector>

#include "sql/execution/services/query_result.h"
#include "sql/execution/services/session.h"
#include "sql/parser/statement.h"
#include "storage/catalog/schema/database_catalog.h"

namespace korvel::sql::execution::engine {
class EngineServices;
}  // namespace korvel::sql::execution::engine

namespace korvel::sql::execution::database_auth {

using engine::EngineServices;
using engine::QueryResult;
using engine::Session;
using parser::Statement;

// INFO "CREATE USER executed" (`user`) after the save; `Sql` "user '{}' already exists", "invalid user name
// '{}'" (a "." or a separator), and for an administrator name asked by no superuser "access denied for user
// '{}': only a superuser may create user '{}'" (the same for CREATE ROLE and the grantee of GRANT).
QueryResult create_user(EngineServices& engine, const Session& session, const Statement::CreateUser& stmt);
// INFO "DROP USER executed" (`user`, `if_exists`); `Sql` "user '{}' does not exist".
QueryResult drop_user(EngineServices& engine, const Statement::DropUser& stmt);
QueryResult create_role(EngineServices& engine, const Session& session, const Statement::CreateRole& stmt);
QueryResult drop_role(EngineServices& engine, const Statement::DropRole& stmt);
// One permission per listed kind. A table named without a database is the session's database's table (a
// check always asks "db.table"). REPLICATION only globally: `Sql` "REPLICATION is a global privilege: grant
// it without an ON object (e.g. GRANT REPLICATION TO user)", nothing granted.
QueryResult grant(EngineServices& engine, const Session& session, const Statement::Grant& stmt);
// The listed kinds whose object name is the ON object's (a table named without a database: its qualified
// name and the name as written; any name without ON; "*" with REPLICATION in the list).
QueryResult revoke(EngineServices& engine, const Session& session, const Statement::Revoke& stmt);

// The name checked (`catalog::validate_identifier`) before any path; its directory, its catalog file, then its
// catalog entry. `Sql` "database '{}' already exists" (none with IF NOT EXISTS), the directory's `Io` error,
// the catalog save's errors (the directory stays, the catalogs do not gain the name).
QueryResult create_database(EngineServices& engine, const std::string& name, bool if_not_exists);
// The name checked as for CREATE; `Sql` "cannot drop default database" for "default" and the configured
// default database, "database '{}' does not exist". Every table of the database locked (trying, with the
// catalog lock let go between tries), then `database_auth::drop_database_locked`, the index files and
// states, and the staged directory deleted after the catalog lock is let go: `Storage` "database '{}' was
// removed from the catalog, but physical data cleanup failed for '{}': {}; cleanup will be retried when the
// engine restarts". A leftover of such a drop, for a name absent from the catalogs, is deleted (`Storage`
// "database '{}' is absent from the catalog, but pending physical cleanup for '{}' failed: {}").
QueryResult drop_database(EngineServices& engine, const std::string& name, bool if_exists);

struct TableIndexes {
    std::string table;
    std::vector<std::string> unique_indexes;
};
// Per table of the catalog, in the catalog's map order, its name and its unique indexes' names.
std::vector<TableIndexes> collect_table_indexes(const storage::catalog::schema::DatabaseCatalog& catalog);

}  // namespace korvel::sql::execution::database_auth
