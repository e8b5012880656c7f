// `Engine::dispatch`, the one road from a parsed statement to its handler (authorisation first, then the
// refusals inside an explicit transaction, then the handler of the statement's kind), and in front of it
// the single-statement rule and, on a primary, the metadata file a catalog or user statement rewrote, sent
// on to the standbys.

#include <array>
#include <optional>
#include <string>
#include <type_traits>
#include <vector>

#include <fmt/format.h>

#include "base/error.h"
#include "sql/execution/dml_delete/execute_delete.h"
#include "sql/execution/dml_update/execute_update.h"
#include "sql/execution/database_auth/database_auth.h"
#include "sql/execution/dml_insert/materialize.h"
#include "sql/execution/replace/replace_statement.h"
#include "sql/execution/ddl/introspection.h"
#include "sql/execution/ddl/introspection_accounts.h"
#include "sql/execution/ddl/introspection_analyze.h"
#include "sql/execution/ddl/introspection_flush.h"
#include "sql/execution/ddl/introspection_optimize.h"
#include "sql/execution/ddl/introspection_partitions.h"
#include "sql/execution/ddl/introspection_processlist.h"
#include "sql/execution/ddl/table/create_table.h"
#include "sql/execution/ddl/table/alter_table.h"
#include "sql/execution/ddl/table/drop_table.h"
#include "sql/execution/ddl/table/index_ddl.h"
#include "sql/execution/ddl/table/show_unique_index_status.h"
#include "sql/execution/ddl/table/truncate_table.h"
#include "sql/execution/engine/core/insert_select.h"
#include "sql/execution/services/overloaded.h"
#include "sql/execution/engine/engine.h"
#include "sql/execution/explain/execute_explain.h"
#include "sql/execution/performance/baselines.h"
#include "sql/execution/query/select_exec/select_exec.h"
#include "sql/execution/query/select_exec/set_operations.h"
#include "sql/parser/parser.h"
#include "sql/parser/statement.h"
#include "storage/catalog/auth/auth_store.h"
#include "storage/catalog/schema/catalog_files.h"
#include "storage/replication/replication.h"
#include "storage/segment_manager/manager_core.h"

namespace korvel::sql::execution::engine {

using parser::Statement;

namespace {

// The statements an explicit transaction refuses, by kind number, with their labels.
constexpr std::array<std::string_view, 46> kRefusedInTransaction = [] {
    // Slots start as empty labels, and an empty label means the statement is permitted.
    // `dispatch_authorized` reads the table that way, so a kind not filled in below runs inside a
    // transaction without complaint.
    std::array<std::string_view, 46> labels{};
    // A label's position here is the kind number it stands for: `ddl[3]`, "DROP INDEX", refuses
    // kind 3. The list must therefore keep the order of `Statement`'s kinds; one swapped or
    // inserted name would put the wrong label in the error, or refuse the wrong statement.
    constexpr std::string_view ddl[] = {"CREATE INDEX", "CREATE TABLE",    "DROP TABLE",  "DROP INDEX", "ALTER TABLE",
                                        "TRUNCATE",     "CREATE DATABASE", "DROP DATABASE", "CREATE USER",
                                        "ALTER USER",   "CREATE ROLE",     "DROP USER",   "DROP ROLE",  "GRANT",
                                        "REVOKE"};
    // Fills slots 0 to 14 from the fifteen names. Slot 15, the first kind that `writes_rows`
    // accepts, stays empty, since row writes belong inside a transaction.
    for (std::size_t i = 0; i < std::size(ddl); ++i) labels[i] = ddl[i];
    // These four kinds lie outside the leading run, so their numbers are written by hand and must
    // move whenever `Statement` gains or loses a kind before them. Slot 45 is the last one, which
    // is why the array holds 46; a refused kind with a higher number needs a larger array.
    labels[28] = "REBUILD UNIQUE INDEX";
    labels[43] = "FLUSH";
    labels[44] = "OPTIMIZE";
    labels[45] = "ANALYZE";
    return labels;
}();

// A database written in the statement wins over the session's. With the session in `main`,
// `sales.orders` gives `sales` and plain `orders` gives `main`. The result is a copy, so it does
// not depend on the name or the session afterwards.
std::string target_db(const parser::ObjectName& name, const Session& session) {
    return name.database.value_or(session.database);
}

// INSERT, REPLACE, REPLACE ... SELECT, INSERT ... SELECT, UPDATE and DELETE: the kinds that write rows.
bool writes_rows(std::size_t kind) { return kind >= 15 && kind <= 20; }

// The whole file as it is now; empty when it cannot be read (the catalog of a dropped database).
std::vector<std::uint8_t> metadata_file_bytes(const platform::FileLayer& files, const fs::path& path) {
    // The statement has already succeeded when this runs, so a `DbError` from the read becomes an
    // empty byte list instead of failing it. Other exceptions still pass through.
    try {
        return files.read_file(path);
    } catch (const DbError&) {
        return {};
    }
}

// The event a standby needs after `statement` succeeded: the catalog file of the database it changed or
// the user store's file; none for the statements that change neither.
std::optional<storage::replication::ReplicationEvent> metadata_event(const fs::path& data_dir,
                                                                     const platform::FileLayer& files,
                                                                     const Session& session,
                                                                     const Statement& statement) {
    // A default `Target` has kind `None`, and that is what the catch-all arm below returns for
    // statements that need no event.
    enum class Kind { None, Catalog, Users };
    struct Target {
        Kind kind = Kind::None;
        std::string database;
    };
    // Resolves the name by the same rule as the handlers do, so the event names the database the
    // statement worked on.
    const auto on_table = [&](const parser::ObjectName& n) { return Target{Kind::Catalog, target_db(n, session)}; };
    // The typed arms win over the generic `const auto&` arm, which takes the rest, row writes and
    // queries among them. A new statement that rewrites a catalog or the user store needs its own
    // arm here: without one it still compiles, falls to the generic arm and sends nothing.
    const Target target = statement.visit(core::Overloaded{
        [&](const Statement::CreateIndex& s) { return on_table(s.table); },
        [&](const Statement::DropIndex& s) { return on_table(s.table); },
        [&](const Statement::CreateTable& s) { return on_table(s.name); },
        [&](const Statement::DropTable& s) { return on_table(s.name); },
        [&](const Statement::AlterTable& s) { return on_table(s.name); },
        [&](const Statement::Truncate& s) { return on_table(s.table); },
        [&](const Statement::RebuildUniqueIndex& s) { return on_table(s.table); },
        [&](const Statement::AnalyzeTable& s) { return on_table(s.table); },
        [&](const Statement::CreateDatabase& s) { return Target{Kind::Catalog, s.name}; },
        [&](const Statement::DropDatabase& s) { return Target{Kind::Catalog, s.name}; },
        [&](const Statement::CreateUser&) { return Target{Kind::Users, {}}; },
        [&](const Statement::AlterUser&) { return Target{Kind::Users, {}}; },
        [&](const Statement::CreateRole&) { return Target{Kind::Users, {}}; },
        [&](const Statement::DropUser&) { return Target{Kind::Users, {}}; },
        [&](const Statement::DropRole&) { return Target{Kind::Users, {}}; },
        [&](const Statement::Grant&) { return Target{Kind::Users, {}}; },
        [&](const Statement::Revoke&) { return Target{Kind::Users, {}}; },
        [&](const auto&) { return Target{}; },
    });
    // Both kinds of metadata live under this directory: the catalog files, found through
    // `catalog_path`, and the single user store file.
    const fs::path meta = data_dir / "meta";
    switch (target.kind) {
        case Kind::Catalog: {
            // The event carries the file's full contents, not the change made, so it may also hold
            // what another statement wrote before the read. After DROP DATABASE the name still
            // goes out, with empty bytes if the catalog file can no longer be read.
            storage::replication::CatalogEvent event{
                target.database,
                metadata_file_bytes(files, storage::catalog::schema::catalog_path(meta, target.database))};
            return storage::replication::ReplicationEvent{std::move(event)};
        }
        case Kind::Users:
            // Users, roles and grants share one file, so the event needs no database name, and all
            // seven account statements lead to this same case.
            return storage::replication::ReplicationEvent{
                storage::replication::UserStoreEvent{metadata_file_bytes(files, meta / "auth.json")}};
        case Kind::None: break;
    }
    return std::nullopt;
}

}  // namespace

// Both count checks come before anything is run, so a string of several statements is refused
// whole, with no first statement already applied. Two statements give an error that says "(2
// statements)".
QueryResult Engine::run_statements(Session& session, std::vector<Statement> statements, bool authorized) {
    if (statements.empty()) throw DbError::sql("empty query");
    if (statements.size() > 1) {
        throw DbError::sql(fmt::format(
            "multi-statement strings are not supported here ({} statements); send them one at a time",
            statements.size()));
    }
    // With `authorized` set, `authorize` is not called at all, so the caller must have done that
    // check for this session and statement. A handler that throws leaves the function here, and no
    // event is sent for a failed statement.
    QueryResult result =
        authorized ? dispatch_authorized(session, statements.front()) : dispatch(session, statements.front());
    // The file is read only after the handler has returned, so that the bytes include this
    // statement's change. The step belongs to this function: a direct call of `dispatch` runs the
    // statement without it.
    if (replication_log_) {
        if (std::optional<storage::replication::ReplicationEvent> event =
                metadata_event(data_dir_, files(), session, statements.front())) {
            storage::replication::submit_event(replication_log_, std::move(*event));
        }
    }
    return result;
}

// Nothing is returned from `authorize` to look at, so a refusal can stop the statement only by
// throwing. The call has to stay ahead of the handler, which would otherwise have changed data
// before the refusal.
QueryResult Engine::dispatch(Session& session, const Statement& statement) {
    authorize(session, statement);
    return dispatch_authorized(session, statement);
}

// Expects a statement whose authorisation is settled. The refusals come first, then the one
// handler, then the session's transaction state, so a refused statement reaches no handler and
// leaves the session as it was.
QueryResult Engine::dispatch_authorized(Session& session, const Statement& statement) {
    // This one number indexes the refusal table and feeds the range test in `writes_rows`, so both
    // depend on the same order of kinds.
    const std::size_t kind = statement.kind_index();
    // The size test must come before the lookup, as kinds from 46 up have no slot. Inside a
    // transaction, kind 5 finds "TRUNCATE" and is refused, while kind 15 finds an empty label and
    // goes on.
    if (session.txn_state != kTxnNone && kind < kRefusedInTransaction.size() && !kRefusedInTransaction[kind].empty()) {
        throw DbError::sql(fmt::format("{} is not supported inside an explicit transaction; COMMIT or ROLLBACK first",
                                       kRefusedInTransaction[kind]));
    }
    // Only row writes are held back by the two flags. Reads pass, and so do COMMIT and ROLLBACK,
    // which the session needs to get out of either state.
    if (writes_rows(kind)) {
        // The COMMIT already ran: a write now would be staged for no commit to come.
        if (session.commit_outcome_unknown) {
            throw DbError::sql(fmt::format(
                "transaction {} ended in a COMMIT of unknown outcome; COMMIT again or ROLLBACK", session.txn_id));
        }
        // Its ROLLBACK already dropped part of it: rows staged now would go with the rest.
        if (session.rollback_only) {
            // Unlike the case above, the message offers no COMMIT: part of the transaction's work
            // is gone, so rolling back is the way on.
            throw DbError::sql("transaction must be rolled back: an earlier ROLLBACK did not finish");
        }
    }
    // Zero means no explicit transaction. The id is taken once, before the handler runs, so that
    // the handler and the state update at the end go by the same value even if the session changes
    // in between.
    const std::uint64_t txn = session.txn();
    // A reference to the session's own string, not a copy.
    const std::string& current = session.database;
    // There is no generic arm here, unlike in `metadata_event`, so a new kind of statement does
    // not compile until it gets a handler. Each arm has to yield a `QueryResult`; handlers that
    // return a bare row count are wrapped in `QueryResult::affected`.
    QueryResult result = statement.visit(
        core::Overloaded{
            [&](const Statement::CreateIndex& s) {
                // The database is resolved here and the bare table name passed beside it, a
                // pattern the other table statements follow. The DDL arms pass no `txn`, because a
                // session inside an explicit transaction was turned away above.
                return execution::ddl::table::create_index(*this, target_db(s.table, session), s.table.name, s.name,
                                                           s.columns, s.unique, s.if_not_exists, s.index_type);
            },
            [&](const Statement::CreateTable& s) {
                // The whole statement goes along, but its name may lack a database, so the
                // resolved one is passed separately.
                return execution::ddl::table::create_table(*this, target_db(s.name, session), s);
            },
            [&](const Statement::DropTable& s) {
                return execution::ddl::table::drop_table(*this, target_db(s.name, session), s.name.name, s.if_exists);
            },
            [&](const Statement::DropIndex& s) {
                return execution::ddl::table::drop_index(*this, target_db(s.table, session), s.table.name, s.name,
                                                         s.if_exists);
            },
            [&](const Statement::AlterTable& s) {
                return execution::ddl::table::alter_table_fs(*this, target_db(s.name, session), s);
            },
            [&](const Statement::Truncate& s) {
                return execution::ddl::table::truncate_table(*this, target_db(s.table, session), s.table.name);
            },
            [&](const Statement::CreateDatabase& s) {
                return database_auth::create_database(*this, s.name, s.if_not_exists);
            },
            [&](const Statement::DropDatabase& s) { return database_auth::drop_database(*this, s.name, s.if_exists); },
            [&](const Statement::CreateUser& s) { return database_auth::create_user(*this, session, s); },
            [&](const Statement::AlterUser& s) {
                return execution::ddl::introspection::alter_user(*this, s.name, s.operations);
            },
            [&](const Statement::CreateRole& s) { return database_auth::create_role(*this, session, s); },
            [&](const Statement::DropUser& s) { return database_auth::drop_user(*this, s); },
            [&](const Statement::DropRole& s) { return database_auth::drop_role(*this, s); },
            [&](const Statement::Grant& s) { return database_auth::grant(*this, session, s); },
            [&](const Statement::Revoke& s) { return database_auth::revoke(*this, session, s); },
            [&](const Statement::Insert& s) {
                // A `txn` of zero tells the handler that the rows belong to no explicit
                // transaction. Any non-zero `bulk_import_mode` counts as on.
                return QueryResult::affected(dml_insert::write::insert_values(
                    *this, target_db(s.table, session), s.table.name, s.columns, s.values, session.tz_offset_hours,
                    txn, session.bulk_import_mode != 0));
            },
            [&](const Statement::Replace& s) {
                // REPLACE is told only whether a transaction is open, not which one, in contrast
                // to INSERT, UPDATE and DELETE, which receive the id.
                return QueryResult::affected(dml_insert::write::replace_rows(*this, target_db(s.table, session),
                                                                             s.table.name, s.columns, s.values,
                                                                             session.tz_offset_hours, txn != 0));
            },
            [&](const Statement::ReplaceSelect& s) { return replace_select(*this, session, s.table, s.columns, *s.query); },
            [&](const Statement::InsertSelect& s) { return insert_select(*this, session, s.table, s.columns, *s.query); },
            [&](const Statement::Update& s) {
                // A view into the statement's own string, which outlives the call. An absent alias
                // stays distinct from an empty one.
                const std::optional<std::string_view> alias =
                    s.alias ? std::optional<std::string_view>(*s.alias) : std::nullopt;
                // The statement keeps ownership of the WHERE expression; the handler borrows a
                // pointer, null when the statement holds none.
                return QueryResult::affected(dml_update::execute_update(*this, target_db(s.table, session), s.table.name,
                                                                        s.assignments, s.where_clause.get(), txn,
                                                                        session.tz_offset_hours, alias));
            },
            [&](const Statement::Delete& s) {
                const std::optional<std::string_view> alias =
                    s.alias ? std::optional<std::string_view>(*s.alias) : std::nullopt;
                return QueryResult::affected(dml_delete::execute_delete(
                    *this, target_db(s.table, session), s.table.name, s.where_clause.get(), txn, alias));
            },
            [&](const Statement::Select&) {
                // The executor takes the whole `Statement`, so the typed argument goes unused.
                // Options other than the transaction id keep their defaults.
                return query::select_exec::exec_select(*this, current, statement, {.txn_id = txn});
            },
            [&](const Statement::Union&) {
                return query::select_exec::exec_union(*this, current, statement, txn);
            },
            [&](const Statement::ShowTables& s) {
                return execution::ddl::introspection::show_tables(*this, s.database.value_or(current));
            },
            [&](const Statement::ShowDatabases&) { return execution::ddl::introspection::show_databases(*this); },
            [&](const Statement::ShowColumns& s) {
                return execution::ddl::introspection::describe_table(*this, target_db(s.table, session), s.table.name);
            },
            [&](const Statement::ShowIndexes& s) {
                return execution::ddl::introspection::show_index(*this, target_db(s.table, session), s.table.name);
            },
            [&](const Statement::ShowUniqueIndexStatus& s) {
                return execution::ddl::table::show_unique_index_status(*this, target_db(s.table, session),
                                                                       s.table.name);
            },
            [&](const Statement::RebuildUniqueIndex& s) {
                return execution::ddl::table::rebuild_unique_index(*this, target_db(s.table, session), s.table.name,
                                                                   s.index_name);
            },
            [&](const Statement::ShowCreateTable& s) {
                return execution::ddl::introspection::show_create_table(*this, target_db(s.table, session), s.table.name);
            },
            [&](const Statement::ShowUsers&) { return execution::ddl::introspection::show_users(*this); },
            [&](const Statement::ShowRoles&) { return execution::ddl::introspection::show_roles(*this); },
            [&](const Statement::ShowGrants& s) { return execution::ddl::introspection::show_grants(*this, s.user); },
            [&](const Statement::ShowPartitions& s) {
                // Without a table the request covers the session's current database; with one, a
                // database in the table's name takes precedence over the session's.
                if (!s.table) return execution::ddl::introspection::show_partitions(*this, current, std::nullopt);
                return execution::ddl::introspection::show_partitions(*this, target_db(*s.table, session),
                                                                      s.table->name);
            },
            [&](const Statement::ShowStats&) { return execution::ddl::introspection::show_stats(*this, current); },
            [&](const Statement::ShowPerformanceBaselines&) {
                return performance::show_performance_baselines(*this, current);
            },
            [&](const Statement::ShowEngines&) { return execution::ddl::introspection::show_engines(); },
            [&](const Statement::ShowProcesslist& s) {
                return execution::ddl::introspection::show_processlist(*this, s.full);
            },
            [&](const Statement::UseDatabase& s) { return use_database(session, s.name); },
            [&](const Statement::Explain& s) {
                return execution::explain::execute_explain(*this, current, *s.stmt, s.analyze, txn);
            },
            [&](const Statement::Begin&) { return begin(session); },
            [&](const Statement::Commit&) { return commit_statement(session); },
            [&](const Statement::Rollback&) { return rollback_statement(session); },
            [&](const Statement::FlushTable& s) {
                // Chooses its target as SHOW PARTITIONS does: no table means the current database,
                // a named table brings its own database if it has one.
                if (!s.table) return execution::ddl::introspection::flush_table(*this, current, std::nullopt);
                return execution::ddl::introspection::flush_table(*this, target_db(*s.table, session),
                                                                  s.table->name);
            },
            [&](const Statement::OptimizeTable& s) {
                return QueryResult::affected(execution::ddl::introspection::optimize_table(
                    *this, target_db(s.table, session), s.table.name, s.partition));
            },
            [&](const Statement::AnalyzeTable& s) {
                // ANALYZE is also listed in `metadata_event` as a catalog change, so on a primary
                // `run_statements` sends the database's catalog file on afterwards.
                return QueryResult::affected(
                    execution::ddl::introspection::analyze_table(*this, target_db(s.table, session), s.table.name));
            },
            [&](const Statement::PauseFlush&) {
                // Acts on the segment manager that the whole engine shares and takes no session,
                // database or table, so the pause is not limited to whoever asked for it.
                segments_->pause_flush_thread();
                return QueryResult::affected(0);
            },
            [&](const Statement::ResumeFlush&) {
                // Just as engine-wide as the pause, so it need not come from the session that
                // paused.
                segments_->resume_flush_thread();
                return QueryResult::affected(0);
            },
            [&](const Statement::ResetPerformanceBaselines&) {
                return performance::reset_performance_baselines(*this, current);
            },
            [&](const Statement::KillQuery& s) {
                // The asking user goes along with the query id, as the handler is given no session
                // to read it from.
                return execution::ddl::introspection::kill_query(*this, session.user, s.query_id);
            },
        });
    // The transaction now holds writes (REPLACE ... SELECT never runs inside one).
    if (txn != 0 && writes_rows(kind)) session.txn_state = kTxnWrites;
    // The state update above looks only at the id and the kind, so an UPDATE that matched no rows
    // marks the transaction as holding writes too. A handler that throws never gets this far, and
    // `txn_state` is then not touched here.
    return result;
}

}  // namespace korvel::sql::execution::engine
