#pragma once
// The catalogs of every database, behind the one writer-preferring lock of the engine. Readers copy what
// they need (a table's shared metadata handle) under the read side; DDL and the row-count bookkeeping
// change records under the write side, which also covers every catalog save (the saves share a fixed
// temporary name per database). Shared by the engine and its background threads.

#include <string>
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

}  // namespace korvel::sql::execution::engine
