// The small ways into the catalog map for the rest of the server: one table's record, whether a database
// exists, and a standby's replacement or removal of one database's catalog after the primary sent it.

#include <mutex>
#include <shared_mutex>

#include <fmt/format.h>

#include "base/error.h"

#include "sql/execution/engine/engine.h"
#include "storage/catalog/identifier.h"
#include "storage/catalog/schema/catalog_files.h"

namespace korvel::sql::execution::engine {

namespace fs = std::filesystem;
namespace schema = storage::catalog::schema;

std::shared_ptr<const schema::TableMeta> EngineServices::table_meta(std::string_view database, std::string_view table) const {
    std::shared_lock read(catalogs_->lock);
    const schema::DatabaseCatalog* found = catalog::find_database(catalogs_->map, database);
    return found ? found->get_table_entry(table) : nullptr;
}

std::shared_ptr<const schema::TableMeta> EngineServices::existing_table_meta(std::string_view database,
                                                                    std::string_view table) const {
    std::shared_lock read(catalogs_->lock);
    const schema::DatabaseCatalog* found = catalog::find_database(catalogs_->map, database);
    if (!found) throw DbError::sql(fmt::format("database '{}' does not exist", database));
    std::shared_ptr<const schema::TableMeta> meta = found->get_table_entry(table);
    if (!meta) throw DbError::sql(fmt::format("table '{}.{}' does not exist", database, table));
    return meta;
}

schema::DatabaseCatalog& catalog::require_database(CatalogMap& map, std::string_view database) {
    schema::DatabaseCatalog* found = find_database(map, database);
    if (!found) throw DbError::sql(fmt::format("database '{}' does not exist", database));
    return *found;
}

bool EngineServices::database_exists(std::string_view database) const {
    std::shared_lock read(catalogs_->lock);
    return catalog::find_database(catalogs_->map, database) != nullptr;
}

void Engine::reload_database_catalog(std::string_view database) {
    // The name comes from the primary: it becomes a file name below `meta`.
    storage::catalog::validate_identifier(storage::catalog::IdentifierKind::Database, database);
    const fs::path meta = data_dir_ / "meta";
    if (files().stat_or_error(schema::catalog_path(meta, database)).absent()) {
        // Creating the file is a catalog save, and saves of one database share a temporary name.
        std::unique_lock write(catalogs_->lock);
        catalogs_->map.insert_or_assign(std::string(database), schema::load_or_create_catalog(files(), meta, database));
        return;
    }
    schema::DatabaseCatalog loaded = schema::load_or_create_catalog(files(), meta, database);
    std::unique_lock write(catalogs_->lock);
    catalogs_->map.insert_or_assign(std::string(database), std::move(loaded));
}

void Engine::forget_database(std::string_view database) {
    storage::catalog::validate_identifier(storage::catalog::IdentifierKind::Database, database);
    std::unique_lock write(catalogs_->lock);
    catalogs_->map.erase(std::string(database));
}

}  // namespace korvel::sql::execution::engine
