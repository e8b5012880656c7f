#pragma once
// The catalog files `meta/catalogs/<database>.json`: loading one (creating an empty catalog for a database
// that has none yet) and saving one atomically. Every save goes through the temporary
// "<database>.json.tmp", so the caller holds the engine's catalogs write lock, which keeps other savers of
// the same file out. Loads run during start-up, before anyone else can write.

#include <filesystem>
#include <string_view>

#include "platform/fs.h"
#include "storage/catalog/schema/database_catalog.h"
#include "storage/catalog/schema/table_meta.h"

namespace korvel::storage::catalog::schema {

// The steps of a save that crash tests stop a process at: before anything is written; the temporary
// "<database>.json.tmp" written and synced, not yet renamed; renamed over the file and the directory synced.
inline constexpr std::string_view kCatalogBeforeSave = "catalog.before_save";
inline constexpr std::string_view kCatalogTempWritten = "catalog.temp_written";
inline constexpr std::string_view kCatalogSaved = "catalog.saved";

// `<meta_dir>/catalogs/<database>.json`.
std::filesystem::path catalog_path(const std::filesystem::path& meta_dir, std::string_view database);

// The catalog of `catalogs/<database>.json` under `meta_dir`, named `database` whatever the file says, its
// tables carrying that database name, their derived positions (partition column, TTL column), a zero
// auto-increment value and missing column ids repaired in memory (the next save writes them). An absent
// file gives an empty catalog, saved before it is returned; a file that cannot be read or parsed is left
// as it is.
// `Storage` "failed to read catalog: {}" (also for text that is not UTF-8), "failed to parse catalog: {}",
// and the errors of `save_catalog`.
DatabaseCatalog load_or_create_catalog(const platform::FileLayer& files, const std::filesystem::path& meta_dir,
                                       std::string_view database);

// Writes the catalog's pretty document over `catalogs/<name>.json`, whole or not at all, through the
// temporary "<name>.json.tmp", and syncs the directory so the new file survives a crash. `Storage` "failed
// to create catalog dir: {}", "failed to serialize catalog: {}", "failed to write catalog: {}".
void save_catalog(const platform::FileLayer& files, const DatabaseCatalog& catalog,
                  const std::filesystem::path& meta_dir);

// The repairs a load applies to one table record of database `database` (also used after catalog edits):
// database name, derived positions, auto-increment value and column ids.
void repair_loaded_table(TableMeta& meta, std::string_view database);

}  // namespace korvel::storage::catalog::schema
