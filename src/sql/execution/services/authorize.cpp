// `EngineServices::authorize`: the permissions each statement kind needs, asked of the user store one at a time;
// the first one missing ends the statement before anything runs.

#include <string>
#include <vector>

#include <fmt/format.h>

#include "base/error.h"
#include "base/scope_exit.h"
#include "sql/execution/services/authorize_count.h"
#include "sql/execution/services/overloaded.h"
#include "sql/execution/services/services.h"
#include "sql/parser/statement.h"
#include "sql/planner/table_refs.h"

namespace korvel::sql::execution::engine {

using parser::Statement;
using storage::catalog::auth::ObjectType;
using storage::catalog::auth::PermissionType;

namespace {

// Statements authorised on this thread, and how deep the check of the current one runs: a set operation or
// an EXPLAIN checks the statements inside it through the same function, which counts them as one.
thread_local std::uint64_t t_authorizations = 0;
thread_local std::uint32_t t_authorize_depth = 0;

// Throws and never returns, so the checks can call it as their last step without a return after
// it. The message carries the user, the permission, the kind of object and the name exactly as the
// store was asked for it.
[[noreturn]] void denied(std::string_view user, PermissionType permission, ObjectType type, std::string_view name) {
    throw DbError::sql(fmt::format("access denied for user '{}' to {} on {} '{}'", user,
                                   storage::catalog::auth::variant_name(permission),
                                   storage::catalog::auth::variant_name(type), name));
}

}  // namespace

// The counter is thread-local, so a caller sees only the statements authorised on its own thread
// and needs no lock or atomic.
std::uint64_t authorizations_on_this_thread() { return t_authorizations; }

// Takes the user from the session and leaves the work to the overload below, which serves callers
// that hold a user name but no session.
void EngineServices::check_table_privilege(const Session& session, PermissionType permission, std::string_view database,
                                   std::string_view table) const {
    check_table_privilege(session.user, permission, database, table);
}

// Returns normally when the user store grants the permission and throws through `denied`
// otherwise, so a caller needs no result to test.
void EngineServices::check_table_privilege(std::string_view user, PermissionType permission, std::string_view database,
                                           std::string_view table) const {
    // The store knows a table by one joined name: database `shop` and table `orders` are asked for
    // as `shop.orders`.
    const std::string name = fmt::format("{}.{}", database, table);
    if (!auth_->check_privilege(user, permission, ObjectType::Table, name)) {
        denied(user, permission, ObjectType::Table, name);
    }
}

// The database counterpart of the table check: the bare database name is the object, and a missing
// permission throws.
void EngineServices::check_database_privilege(const Session& session, PermissionType permission,
                                      std::string_view database) const {
    if (!auth_->check_privilege(session.user, permission, ObjectType::Database, database)) {
        denied(session.user, permission, ObjectType::Database, database);
    }
}

// Asks for Select on each table that `statement_table_refs` collects from the statement. The
// session's database is handed over for the collection, and the loop ends at the first table
// refused, because the check throws.
void EngineServices::check_read_privileges(const Session& session, const Statement& statement) const {
    std::vector<planner::TableRefEntry> refs;
    planner::statement_table_refs(statement, session.database, refs);
    for (const planner::TableRefEntry& r : refs) check_table_privilege(session, PermissionType::Select, r.database, r.table);
}

void EngineServices::authorize(const Session& session, const Statement& statement) const {
    // Only the outermost call counts. An EXPLAIN of a union of two selects enters this function
    // four times, at depths 0, 1, 2 and 2, and adds one to the counter.
    if (t_authorize_depth == 0) ++t_authorizations;
    ++t_authorize_depth;
    // Runs on a throw too. If a refused statement left the depth raised, later statements on this
    // thread would look nested and would not be counted.
    const ScopeExit leave([] { --t_authorize_depth; });
    // The return type is spelled out so that a reference comes back and not a copy of the string.
    // It points into the statement or the session, both of which outlive this call.
    const auto db_of = [&](const parser::ObjectName& n) -> const std::string& {
        return n.database ? *n.database : session.database;
    };
    // Resolves the table's database first, so an unqualified name is checked in the session's
    // current database.
    const auto on_table = [&](PermissionType p, const parser::ObjectName& n) {
        check_table_privilege(session, p, db_of(n), n.name);
    };
    const auto on_database = [&](PermissionType p, std::string_view name) { check_database_privilege(session, p, name); };
    // For statements that concern the whole server and not one database or table: it asks for All
    // on the global object, named `*`.
    const auto global_all = [&] {
        if (!auth_->check_privilege(session.user, PermissionType::All, ObjectType::Global, "*")) {
            denied(session.user, PermissionType::All, ObjectType::Global, "*");
        }
    };
    // Hands over the whole statement, not the alternative being visited, since the table
    // references are collected from a `Statement`.
    const auto reads = [&] { check_read_privileges(session, statement); };
    // One handler for each statement kind and no catch-all among them, so a new kind needs its own
    // entry here. An empty body means that the kind asks for no permission at this point.
    statement.visit(
        core::Overloaded{
            [&](const Statement::CreateIndex& s) { on_table(PermissionType::Create, s.table); },
            [&](const Statement::CreateTable& s) { on_table(PermissionType::Create, s.name); },
            [&](const Statement::DropTable& s) { on_table(PermissionType::Drop, s.name); },
            [&](const Statement::DropIndex& s) { on_table(PermissionType::Drop, s.table); },
            [&](const Statement::AlterTable& s) { on_table(PermissionType::Alter, s.name); },
            [&](const Statement::Truncate& s) { on_table(PermissionType::Truncate, s.table); },
            [&](const Statement::CreateDatabase& s) { on_database(PermissionType::Create, s.name); },
            [&](const Statement::DropDatabase& s) { on_database(PermissionType::Drop, s.name); },
            [&](const Statement::CreateUser&) { global_all(); },
            [&](const Statement::AlterUser&) { global_all(); },
            [&](const Statement::CreateRole&) { global_all(); },
            [&](const Statement::DropUser&) { global_all(); },
            [&](const Statement::DropRole&) { global_all(); },
            [&](const Statement::Grant&) { global_all(); },
            [&](const Statement::Revoke&) { global_all(); },
            [&](const Statement::Insert& s) {
                // The right to write the target comes first; Select on the tables the statement
                // refers to is asked for after it.
                on_table(PermissionType::Insert, s.table);
                reads();
            },
            [&](const Statement::Replace& s) {
                on_table(PermissionType::Insert, s.table);
                // Replacing can remove rows that are already there, so Insert alone is not enough.
                on_table(PermissionType::Delete, s.table);
                reads();
            },
            [&](const Statement::ReplaceSelect& s) {
                on_table(PermissionType::Insert, s.table);
                on_table(PermissionType::Delete, s.table);
                // The query is a statement of its own and goes through this function again, which
                // asks for whatever its kind needs. The depth is above zero by then, so it is not
                // counted separately.
                authorize(session, *s.query);
            },
            [&](const Statement::InsertSelect& s) {
                on_table(PermissionType::Insert, s.table);
                // As above, the source query is checked by recursion, here after Insert on the
                // target only.
                authorize(session, *s.query);
            },
            [&](const Statement::Update& s) {
                // Update on the target does not cover reading: the tables collected from the
                // statement need Select as well.
                on_table(PermissionType::Update, s.table);
                reads();
            },
            [&](const Statement::Delete& s) {
                on_table(PermissionType::Delete, s.table);
                reads();
            },
            [&](const Statement::Select&) { reads(); },
            [&](const Statement::Union& s) {
                // Each side may itself be a union, so the recursion goes down to the single
                // queries, left before right.
                authorize(session, *s.left);
                authorize(session, *s.right);
                // After both sides, the references collected from the union as a whole are checked
                // too, so one table may be asked about more than once.
                reads();
            },
            [&](const Statement::ShowTables& s) {
                // Without a database in the statement, the session's current one is checked.
                on_database(PermissionType::Select, s.database ? *s.database : session.database);
            },
            [&](const Statement::ShowDatabases&) {},
            [&](const Statement::ShowColumns& s) { on_table(PermissionType::Select, s.table); },
            [&](const Statement::ShowIndexes& s) { on_table(PermissionType::Select, s.table); },
            [&](const Statement::ShowUniqueIndexStatus& s) { on_table(PermissionType::Select, s.table); },
            [&](const Statement::RebuildUniqueIndex& s) { on_table(PermissionType::Alter, s.table); },
            [&](const Statement::ShowCreateTable& s) { on_table(PermissionType::Select, s.table); },
            [&](const Statement::ShowUsers&) { global_all(); },
            [&](const Statement::ShowRoles&) { global_all(); },
            [&](const Statement::ShowGrants&) { global_all(); },
            [&](const Statement::ShowPartitions& s) {
                // A named table needs Select on that table alone; without a name the permission
                // must cover the session's whole database.
                if (s.table) {
                    on_table(PermissionType::Select, *s.table);
                } else {
                    on_database(PermissionType::Select, session.database);
                }
            },
            [&](const Statement::ShowStats&) { on_database(PermissionType::Select, session.database); },
            [&](const Statement::ShowPerformanceBaselines&) { on_database(PermissionType::Select, session.database); },
            [&](const Statement::ShowEngines&) {},
            [&](const Statement::ShowProcesslist&) { global_all(); },
            [&](const Statement::UseDatabase&) {},
            [&](const Statement::Explain& s) { authorize(session, *s.stmt); },
            [&](const Statement::Begin&) {},
            [&](const Statement::Commit&) {},
            [&](const Statement::Rollback&) {},
            [&](const Statement::FlushTable& s) {
                // The same split as for partitions, but with Alter: on the named table, or on the
                // session's database when none is named.
                if (s.table) {
                    on_table(PermissionType::Alter, *s.table);
                } else {
                    on_database(PermissionType::Alter, session.database);
                }
            },
            [&](const Statement::OptimizeTable& s) { on_table(PermissionType::Alter, s.table); },
            [&](const Statement::AnalyzeTable& s) { on_table(PermissionType::Alter, s.table); },
            [&](const Statement::PauseFlush&) { global_all(); },
            [&](const Statement::ResumeFlush&) { global_all(); },
            [&](const Statement::ResetPerformanceBaselines&) { global_all(); },
            [&](const Statement::KillQuery&) { global_all(); },
        });
}

}  // namespace korvel::sql::execution::engine
