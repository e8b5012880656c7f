// A standby's replacement or removal of one database's catalog after the primary sent it.

#include <mutex>
#include <shared_mutex>

#include "sql/execution/engine/engine.h"
#include "storage/catalog/identifier.h"
#include "storage/catalog/schema/catalog_files.h"

namespace korvel::sql::execution::engine {

namespace fs = std::filesystem;
namespace schema = storage::catalog::schema;

void Engine::reload_database_catalog(std::string_view database) {
    // The name comes from the primary: it becomes a file name below `meta`.
    storage::catalog::validate_identifier(storage::catalog::IdentifierKind::Database, database);
    const fs::path meta = data_dir_ / "meta";
    if (files().stat_or_error(schema::catalog_path(meta, database)).absent()) {
        // Creating the file is a catalog save, and saves of one database share a temporary name.
        std::unique_lock write(catalogs_->lock);
        catalogs_->map.insert_or_assign(std::string(database),
                                        schema::load_or_create_catalog(files(), meta, database));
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
