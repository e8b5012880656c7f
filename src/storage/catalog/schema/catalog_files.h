#pragma once
// The catalog files `meta/catalogs/<database>.json`: loading one (creating an empty catalog for a database
// that has none yet) and saving one atomically. Every save goes through the temporary
// "<database>.json.tmp", so the caller holds the engine's catalogs write lock, which keeps other savers of
// the same file out. Loads run during start-up, before anyone else can write.

#include <filesystem>
#include <string_view>

#include "platform/fs.h"
#include "storage/catalog/schema/database_catalog.h"

namespace korvel::storage::catalog::schema {

// A save reaches this step before it writes anything; crash tests stop a process here.
inline constexpr std::string_view kCatalogBeforeSave = "catalog.before_save";

// `<meta_dir>/catalogs/<database>.json`.
std::filesystem::path catalog_path(const std::filesystem::path& meta_dir, std::string_view database);

// The catalog of `catalogs/<database>.json` under `meta_dir`, named `database` whatever the file says, its
// tables carrying that database name. An absent file gives an empty catalog, saved before it is returned.
// `Storage` "failed to read catalog: {}" (also for text that is not UTF-8), "failed to parse catalog: {}",
// and the errors of `save_catalog`.
DatabaseCatalog load_or_create_catalog(const platform::FileLayer& files, const std::filesystem::path& meta_dir,
                                       std::string_view database);

// Writes the catalog's pretty document over `catalogs/<name>.json`, whole or not at all. `Storage` "failed
// to create catalog dir: {}"; the file layer's I/O errors pass through.
void save_catalog(const platform::FileLayer& files, const DatabaseCatalog& catalog,
                  const std::filesystem::path& meta_dir);

}  // namespace korvel::storage::catalog::schema
