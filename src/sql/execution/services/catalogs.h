#pragma once
// The catalogs of every database, behind the one writer-preferring lock of the engine. Readers copy what
// they need (a table's shared metadata handle) under the read side; DDL and the row-count bookkeeping
// change records under the write side, which also covers every catalog save (the saves share a fixed
// temporary name per database). Shared by the engine and its background threads.

#include <string>
#include <string_view>
#include <unordered_map>

#include "platform/rw_lock.h"
#include "storage/catalog/schema/database_catalog.h"

namespace korvel::sql::execution::engine {

// Database name -> its catalog, names compared byte for byte.
using CatalogMap = std::unordered_map<std::string, storage::catalog::schema::DatabaseCatalog>;

struct Catalogs {
    mutable platform::RwLock lock;
    CatalogMap map;  // guarded by `lock`
};

namespace catalog {
// `catalog::find_database`: the catalog stored under exactly this name, or none; under the catalogs lock.
inline storage::catalog::schema::DatabaseCatalog* find_database(CatalogMap& map, std::string_view database) {
    auto it = map.find(std::string(database));
    return it == map.end() ? nullptr : &it->second;
}
inline const storage::catalog::schema::DatabaseCatalog* find_database(const CatalogMap& map,
                                                                      std::string_view database) {
    auto it = map.find(std::string(database));
    return it == map.end() ? nullptr : &it->second;
}
// The catalog stored under this name, or `Sql` "database '{}' does not exist"; under the catalogs lock.
storage::catalog::schema::DatabaseCatalog& require_database(CatalogMap& map, std::string_view database);
}  // namespace catalog

}  // namespace korvel::sql::execution::engine
