/*
 * Executes the account and database statements. The account half turns parsed privileges into
 * permissions on named objects, guards administrator names and hands the change to the auth
 * manager. The database half works under the exclusive catalog lock: a create writes to disk
 * before it touches the map, while a drop takes the table locks with retries, removes the catalog
 * entry, clears indexes, counters and cached sums, and deletes the staged directory once the lock
 * is released. Row images gathered during a drop are published only after the entry is gone.
 */
#include "sql/execution/database_auth/database_auth.h"

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string_view>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "base/error.h"
#include "base/log.h"
#include "sql/execution/change_events/change_events.h"
#include "sql/execution/dml_delete/table_images.h"
#include "sql/execution/scan/aggregate_meta/sum_cache.h"
#include "sql/execution/services/services.h"
#include "storage/batch_writer/drop_database_services.h"
#include "storage/catalog/auth/auth_manager.h"
#include "storage/catalog/auto_increment.h"
#include "storage/catalog/drop_files.h"
#include "storage/catalog/identifier.h"
#include "storage/catalog/schema/catalog_files.h"
#include "storage/index/index_manager.h"
#include "storage/segment_manager/ddl_retry.h"
#include "storage/segment_manager/drop_database.h"
#include "storage/segment_manager/executor_closures.h"
#include "storage/segment_manager/manager_core.h"

namespace korvel::sql::execution::database_auth {

namespace log = common::log;
namespace fs = std::filesystem;
namespace schema = storage::catalog::schema;
namespace segments = storage::segment_manager;
using storage::catalog::auth::ObjectType;
using storage::catalog::auth::Permission;
using storage::catalog::auth::PermissionType;

namespace {

constexpr std::string_view kDatabaseAuthTarget = "korvel::sql::execution::database_auth";

bool holds_replication(const std::vector<PermissionType>& kinds) {
    for (PermissionType k : kinds) {
        if (k == PermissionType::Replication) return true;
    }
    return false;
}

// REPLICATION has no object: only forms that name everything (or nothing) may come with it.
bool replication_object_allowed(const std::optional<parser::GrantObject>& on) {
    if (!on) return true;
    // A table written as "*" names everything, so it counts like the two ALL forms; a real table
    // name does not.
    if (const auto* t = std::get_if<parser::GrantObject::Table>(&on->kind)) return t->name == "*";
    return std::holds_alternative<parser::GrantObject::AllTables>(on->kind) ||
           std::holds_alternative<parser::GrantObject::AllDatabases>(on->kind);
}

// A table named without a database belongs to the session's database: checks ask "db.table".
std::string qualified_table(const std::string& name, const Session& session) {
    // A dot marks the name as already qualified. In a session on "shop", "orders" becomes
    // "shop.orders", while "crm.leads" and "*" stay as they are.
    if (name == "*" || name.find('.') != std::string::npos) return name;
    return session.database + "." + name;
}

// Maps one privilege kind and the ON object to the permission that is stored. The first test must
// stay first: it also covers a missing ON, and the code after it dereferences `on`.
Permission permission_on(PermissionType kind, const std::optional<parser::GrantObject>& on, const Session& session) {
    if (kind == PermissionType::Replication || !on) return {kind, ObjectType::Global, "*"};
    // ALL on every table is meant as ALL on everything: on a Table "*" it would not cover the account
    // statements, which ask for ALL on the global object. The object name "*" is the same either way.
    if (kind == PermissionType::All && std::holds_alternative<parser::GrantObject::AllTables>(on->kind)) {
        return {kind, ObjectType::Global, "*"};
    }
    return std::visit(
        [&](const auto& o) -> Permission {
            using T = std::decay_t<decltype(o)>;
            if constexpr (std::is_same_v<T, parser::GrantObject::Table>) {
                return {kind, ObjectType::Table, qualified_table(o.name, session)};
            } else if constexpr (std::is_same_v<T, parser::GrantObject::Database>) {
                return {kind, ObjectType::Database, o.name};
            } else if constexpr (std::is_same_v<T, parser::GrantObject::AllTables>) {
                return {kind, ObjectType::Table, "*"};
            } else {
                // The branch for ALL DATABASES: the same "*" as for all tables, told apart by the
                // object type alone.
                return {kind, ObjectType::Database, "*"};
            }
        },
        on->kind);
}

storage::catalog::auth::AuthManager& store_of(EngineServices& engine) { return *engine.auth(); }

// An administrator name is a superuser by its name alone: only a superuser may bring one into being.
void refuse_admin_name_unless_superuser(EngineServices& engine, const Session& session, std::string_view what,
                                        const std::string& name) {
    // The session's user is looked up only for an administrator name; ordinary names pass without
    // asking the store.
    if (!storage::catalog::auth::is_admin_name(name) || store_of(engine).is_superuser(session.user)) return;
    throw DbError::sql(fmt::format("access denied for user '{}': only a superuser may {} '{}'", session.user, what,
                                   name));
}

}  // namespace

// ---- users, roles, grants

QueryResult create_user(EngineServices& engine, const Session& session, const Statement::CreateUser& stmt) {
    // Both checks come before the store is touched, so a refused name leaves no account behind.
    // The log entry carries the user name alone; keep the password out of it.
    storage::catalog::validate_new_identifier(storage::catalog::IdentifierKind::User, stmt.name);
    refuse_admin_name_unless_superuser(engine, session, "create user", stmt.name);
    store_of(engine).create_user(stmt.name, stmt.password);
    log::info(kDatabaseAuthTarget, "CREATE USER executed", {{"user", stmt.name}});
    return QueryResult::affected(0);
}

QueryResult drop_user(EngineServices& engine, const Statement::DropUser& stmt) {
    // Whether an unknown user is an error is left to the store, which gets `if_exists`. A throw
    // here skips the log line, so "executed" is logged only for a drop that went through.
    store_of(engine).drop_user(stmt.name, stmt.if_exists);
    log::info(kDatabaseAuthTarget, "DROP USER executed", {{"user", stmt.name}, {"if_exists", stmt.if_exists}});
    return QueryResult::affected(0);
}

QueryResult create_role(EngineServices& engine, const Session& session, const Statement::CreateRole& stmt) {
    // Roles pass the same two checks as users, since an administrator name counts by the name
    // alone, whichever statement brings it in.
    storage::catalog::validate_new_identifier(storage::catalog::IdentifierKind::Role, stmt.name);
    refuse_admin_name_unless_superuser(engine, session, "create role", stmt.name);
    store_of(engine).create_role(stmt.name);
    log::info(kDatabaseAuthTarget, "CREATE ROLE executed", {{"role", stmt.name}});
    return QueryResult::affected(0);
}

QueryResult drop_role(EngineServices& engine, const Statement::DropRole& stmt) {
    store_of(engine).drop_role(stmt.name, stmt.if_exists);
    log::info(kDatabaseAuthTarget, "DROP ROLE executed", {{"role", stmt.name}, {"if_exists", stmt.if_exists}});
    return QueryResult::affected(0);
}

// Checks everything first, then builds the whole permission list and passes it to the store in one
// call. The REPLICATION test looks at the whole list, so one such kind next to a table object
// refuses the other kinds too.
QueryResult grant(EngineServices& engine, const Session& session, const Statement::Grant& stmt) {
    if (holds_replication(stmt.privileges) && !replication_object_allowed(stmt.on)) {
        throw DbError::sql(
            "REPLICATION is a global privilege: grant it without an ON object (e.g. GRANT REPLICATION TO user)");
    }
    refuse_admin_name_unless_superuser(engine, session, "grant to", stmt.to);
    std::vector<Permission> permissions;
    permissions.reserve(stmt.privileges.size());
    // Each kind is mapped by itself: two kinds on "orders" in a session on "shop" give two
    // permissions on the table "shop.orders", while REPLICATION among others becomes global.
    for (PermissionType kind : stmt.privileges) permissions.push_back(permission_on(kind, stmt.on, session));
    store_of(engine).grant(stmt.to, permissions);
    const std::size_t count = stmt.privileges.size();
    log::info(kDatabaseAuthTarget, "GRANT executed", {{"privileges_count", count}, {"to", stmt.to}});
    return QueryResult::affected(0);
}

// Works by object name, not by object type: the store gets the kinds and a list of names. The list
// stays empty without an ON object, which stands for any name, so an empty list must not be taken
// for "nothing to revoke".
QueryResult revoke(EngineServices& engine, const Session& session, const Statement::Revoke& stmt) {
    const bool replication = holds_replication(stmt.privileges);
    if (replication && !replication_object_allowed(stmt.on)) {
        throw DbError::sql(
            "REPLICATION is a global privilege: revoke it without an ON object (e.g. REVOKE REPLICATION FROM user)");
    }
    std::vector<std::string> names;
    if (replication) {
        // With REPLICATION in the list, every listed kind is revoked on "*" only, because the
        // object check above let through nothing narrower.
        names = {"*"};
    } else if (stmt.on) {
        std::visit(
            [&](const auto& o) {
                using T = std::decay_t<decltype(o)>;
                if constexpr (std::is_same_v<T, parser::GrantObject::Table>) {
                    // Grants stored before names were qualified hold the name as written.
                    names.push_back(qualified_table(o.name, session));
                    // "orders" in a session on "shop" gives "shop.orders" and "orders";
                    // "shop.orders" is unchanged by qualifying and is listed once.
                    if (names.front() != o.name) names.push_back(o.name);
                } else if constexpr (std::is_same_v<T, parser::GrantObject::Database>) {
                    names.push_back(o.name);
                } else {
                    names.push_back("*");
                }
            },
            stmt.on->kind);
    }
    store_of(engine).revoke(stmt.from, stmt.privileges, names);
    const std::size_t count = stmt.privileges.size();
    log::info(kDatabaseAuthTarget, "REVOKE executed", {{"privileges_count", count}, {"from", stmt.from}});
    return QueryResult::affected(0);
}

// ---- databases

// The batch writer's drop services, and each table's subscribers told that every row went, as DROP TABLE
// tells them: a table's images are read once its tail is drained, under the drop's locks, and sent when
// the catalog entry goes, past the drop's commit point. One image budget for the whole statement.
class AnnouncingDropServices final : public segments::DropDatabaseServices {
  public:
    AnnouncingDropServices(EngineServices& engine, segments::DropDatabaseServices& inner)
        : engine_(engine), inner_(inner) {}

    // The inner drain must come first, so that the images also hold the rows it moves out of the
    // tail. The catalog map is read here without taking a lock, which relies on `drop_database`
    // holding the catalog lock around the attempt.
    void drain_table_tail(std::string_view database, std::string_view table) override {
        inner_.drain_table_tail(database, table);
        // Once the budget has run out, later tables are still drained but no longer read.
        if (over_budget_) return;
        const engine::Catalogs& catalogs = *engine_.catalogs();
        const auto it = catalogs.map.find(std::string(database));
        if (it == catalogs.map.end()) return;
        const std::shared_ptr<const schema::TableMeta> meta = it->second.get_table_entry(table);
        if (!meta) return;
        std::optional<change_events::ChangeEventCollector> images = dml_delete::removed_row_images(
            engine_, database, table, meta->columns, std::nullopt, "DROP DATABASE", spent_);
        if (!images) return;
        // Assigned, not added: `spent_` went into the call, and the collector's byte count is
        // taken as the running total for the statement. The table that sets `over_budget_` still
        // has its images kept.
        spent_ = images->bytes;
        over_budget_ = images->warned;
        images_.push_back(std::move(images));
    }
    void drain_tail_before_clear(std::string_view database, std::string_view table) override {
        inner_.drain_tail_before_clear(database, table);
    }
    void remove_catalog_entry(std::string_view database) override {
        // If this throws, nothing is published, so subscribers do not hear of rows removed by a
        // drop that did not reach this point.
        inner_.remove_catalog_entry(database);
        for (std::optional<change_events::ChangeEventCollector>& images : images_) {
            dml_delete::publish_removed_rows(engine_, images);
        }
        images_.clear();
    }
    // An attempt that found the locks busy read nothing; one that ran and failed must not leave its
    // images to the next.
    void forget() {
        images_.clear();
        spent_ = 0;
        // Left set, this would make the next attempt skip the images of every table.
        over_budget_ = false;
    }

  private:
    // Both references are borrowed: the engine and the inner services must outlive this object.
    EngineServices& engine_;
    segments::DropDatabaseServices& inner_;
    std::vector<std::optional<change_events::ChangeEventCollector>> images_;
    std::uint64_t spent_ = 0;
    bool over_budget_ = false;
};

// Copies the names out of the catalog, so the list stays usable for index cleanup after the
// catalog entry has been erased.
std::vector<TableIndexes> collect_table_indexes(const schema::DatabaseCatalog& catalog) {
    std::vector<TableIndexes> out;
    out.reserve(catalog.tables.size());
    for (const auto& [name, meta] : catalog.tables) {
        TableIndexes entry{name, {}};
        for (const auto& index : meta->unique_indexes) entry.unique_indexes.push_back(index.name);
        out.push_back(std::move(entry));
    }
    return out;
}

QueryResult create_database(EngineServices& engine, const std::string& name, bool if_not_exists) {
    storage::catalog::validate_new_identifier(storage::catalog::IdentifierKind::Database, name);
    engine::Catalogs& catalogs = *engine.catalogs();
    // Held from the existence test to the insert, so two concurrent creates of one name cannot
    // both find it free.
    std::unique_lock write(catalogs.lock);
    if (catalogs.map.contains(name)) {
        if (if_not_exists) return QueryResult::affected(0);
        throw DbError::sql(fmt::format("database '{}' already exists", name));
    }
    engine.files().create_directories(engine.data_dir() / fs::path(name));
    schema::DatabaseCatalog catalog = schema::DatabaseCatalog::make(name);
    // Saved before the map gains the entry: a failed save throws and leaves the name unknown in
    // memory. It also has to precede the move of `catalog` below.
    schema::save_catalog(engine.files(), catalog, engine.data_dir() / "meta");
    catalogs.map.emplace(name, std::move(catalog));
    return QueryResult::affected(0);
}

QueryResult drop_database(EngineServices& engine, const std::string& name, bool if_exists) {
    // The name becomes part of a path further down, so it is checked before any file is looked at.
    storage::catalog::validate_identifier(storage::catalog::IdentifierKind::Database, name);
    const platform::FileLayer& files = engine.files();
    engine::Catalogs& catalogs = *engine.catalogs();
    std::unique_lock write(catalogs.lock);

    // A name absent from the catalog may still have a staged directory from an earlier drop whose
    // cleanup failed. Deleting that counts as success, with or without IF EXISTS; only when there
    // is no leftover does `if_exists` decide between an empty answer and an error.
    if (!catalogs.map.contains(name)) {
        const fs::path leftover = engine.data_dir() / storage::catalog::kDropDatabaseStaging / fs::path(name);
        if (!files.symlink_stat(leftover).stat) {
            if (if_exists) return QueryResult::affected(0);
            throw DbError::sql(fmt::format("database '{}' does not exist", name));
        }
        try {
            storage::catalog::remove_dir_with_retry(files, leftover);
        } catch (const DbError& e) {
            throw DbError::storage(
                fmt::format("database '{}' is absent from the catalog, but pending physical cleanup for '{}' failed: {}",
                            name, leftover.string(), e.message()));
        }
        return QueryResult::affected(0);
    }
    // Every LOGIN without a database lands in the configured one.
    if (name == "default" || name == engine.default_database()) {
        throw DbError::sql("cannot drop default database");
    }

    segments::SegmentManager& manager = *engine.segment_manager();
    storage::batch_writer::BatchWriterDropServices writer_services(
        *engine.batch_writer(), [&](std::string_view db) { catalogs.map.erase(std::string(db)); });
    AnnouncingDropServices services(engine, writer_services);
    std::vector<TableIndexes> indexes;
    segments::DropDatabaseInputs inputs;
    // Read again at every attempt: the catalog lock was let go in between.
    const auto read_tables = [&] {
        auto it = catalogs.map.find(name);
        // The name was present at the first test, but another session may have dropped it while
        // the catalog lock was free.
        if (it == catalogs.map.end()) throw DbError::sql(fmt::format("database '{}' does not exist", name));
        indexes = collect_table_indexes(it->second);
        std::vector<std::string> tables;
        tables.reserve(indexes.size());
        for (const TableIndexes& t : indexes) tables.push_back(t.table);
        inputs = segments::DropDatabaseInputs::for_database(manager, name, std::move(tables));
        // Each attempt starts without images and with a full budget.
        services.forget();
    };
    // Captures by reference on purpose: `read_tables` replaces `inputs` at each attempt, and the
    // work must see the tables whose locks were just taken.
    const auto work = [&] { return segments::database_auth::drop_database_locked(manager, services, inputs); };
    // Both callbacks act on the same `write` guard. It has to be held again when `run` returns,
    // since the cleanup below relies on it and `write.unlock()` throws on a guard that owns
    // nothing.
    segments::ddl_retry::CatalogLock lock{[&] { write.unlock(); }, [&] { write.lock(); }, {}};
    const std::optional<fs::path> staged = segments::ddl_retry::run(
        {"drop database: mutation locks busy; retrying without the catalog lock", name, std::nullopt}, lock,
        [&] {
            read_tables();
            return segments::state::with_database_tables_locked(manager, name, inputs.tables, work);
        },
        [&] {
            read_tables();
            return manager.with_database_tables_locked(name, inputs.tables, work);
        });

    // Done: what is left is cleanup, whose failures do not bring the database back.
    storage::index::IndexManager& index_manager = *engine.index_manager();
    // Uses the list read by the last attempt. The `try` sits inside the loop, so a failure skips
    // the rest of that table's index files but not the other tables.
    for (const TableIndexes& t : indexes) {
        try {
            index_manager.evict_table_states(name, t.table);
            index_manager.remove_index_files(name, t.table, segments::dml_insert::kPrimaryLocationIndex);
            for (const std::string& index : t.unique_indexes) index_manager.remove_index_files(name, t.table, index);
        } catch (const DbError& e) {
            log::warn(kDatabaseAuthTarget, "drop database: index cleanup failed",
                      {{"db", name}, {"table", t.table}, {"error", e.message()}});
        }
    }
    // A database made again under this name must number its rows from the start, and its segments, named
    // as the old ones were, must not find their sums.
    engine.auto_increment()->remove_database(name);
    scan::aggregate_meta::sum_cache::invalidate_prefix(engine.data_dir() / fs::path(name));
    // Released only after the counters and sums are cleared: a CREATE DATABASE of the same name
    // waits for this lock and so cannot start on the old values. The directory deletion below no
    // longer holds up other catalog users.
    write.unlock();

    // An empty `staged` means there is no directory to delete. If the deletion fails, the client
    // gets an error although the database is already gone from the catalog.
    if (staged) {
        try {
            storage::catalog::remove_dir_with_retry(files, *staged);
        } catch (const DbError& e) {
            throw DbError::storage(fmt::format(
                "database '{}' was removed from the catalog, but physical data cleanup failed for '{}': {}; cleanup "
                "will be retried when the engine restarts",
                name, staged->string(), e.message()));
        }
    }
    return QueryResult::affected(0);
}

}  // namespace korvel::sql::execution::database_auth
