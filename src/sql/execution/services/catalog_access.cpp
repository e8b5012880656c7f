// The small ways into the catalog map for the rest of the server: one table's record and whether a
// database exists.

#include <mutex>
#include <shared_mutex>

#include <fmt/format.h>

#include "base/error.h"

#include "sql/execution/services/services.h"
#include "storage/catalog/identifier.h"
#include "storage/catalog/schema/catalog_files.h"

namespace korvel::sql::execution::engine {

namespace fs = std::filesystem;
namespace schema = storage::catalog::schema;

// Null means that either the database or the table is unknown. The returned handle shares
// ownership, so the record stays alive after the read lock is released.
std::shared_ptr<const schema::TableMeta> EngineServices::table_meta(std::string_view database, std::string_view table) const {
    std::shared_lock read(catalogs_->lock);
    const schema::DatabaseCatalog* found = catalog::find_database(catalogs_->map, database);
    return found ? found->get_table_entry(table) : nullptr;
}

// The same lookup for callers that need the table to exist: it never returns null, and the error
// tells a missing database from a missing table.
std::shared_ptr<const schema::TableMeta> EngineServices::existing_table_meta(std::string_view database,
                                                                    std::string_view table) const {
    std::shared_lock read(catalogs_->lock);
    const schema::DatabaseCatalog* found = catalog::find_database(catalogs_->map, database);
    if (!found) throw DbError::sql(fmt::format("database '{}' does not exist", database));
    std::shared_ptr<const schema::TableMeta> meta = found->get_table_entry(table);
    if (!meta) throw DbError::sql(fmt::format("table '{}.{}' does not exist", database, table));
    return meta;
}

// Takes no lock itself. The reference points into the map, so the caller must keep holding the
// catalogs lock while using it.
schema::DatabaseCatalog& catalog::require_database(CatalogMap& map, std::string_view database) {
    schema::DatabaseCatalog* found = find_database(map, database);
    if (!found) throw DbError::sql(fmt::format("database '{}' does not exist", database));
    return *found;
}

// The answer holds for the moment of the lookup: once the lock is released, the database may be
// created or dropped.
bool EngineServices::database_exists(std::string_view database) const {
    std::shared_lock read(catalogs_->lock);
    return catalog::find_database(catalogs_->map, database) != nullptr;
}

}  // namespace korvel::sql::execution::engine
