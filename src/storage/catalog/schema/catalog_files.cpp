/*
 * Loads and saves one JSON document per database. A load reads, checks, parses and then repairs
 * the catalog, and makes and saves an empty one when there is no file; a save serialises first and
 * then replaces the file through a temporary one. I/O failures while reading or writing and errors
 * of the JSON code become storage errors that name the step. The repair function runs on each
 * loaded table.
 */
#include "storage/catalog/schema/catalog_files.h"

#include <algorithm>
#include <memory>
#include <string>

#include <fmt/format.h>

#include "base/error.h"
#include "common/json/error.h"
#include "storage/segment/path_text.h"

namespace korvel::storage::catalog::schema {

namespace fs = std::filesystem;

fs::path catalog_path(const fs::path& meta_dir, std::string_view database) {
    // The extension is appended as text, so a database called "a.b" keeps its whole name and gives
    // "a.b.json".
    return meta_dir / "catalogs" / (std::string(database) + ".json");
}

DatabaseCatalog load_or_create_catalog(const platform::FileLayer& files, const fs::path& meta_dir,
                                       std::string_view database) {
    const fs::path path = catalog_path(meta_dir, database);
    if (!files.exists(path)) {
        DatabaseCatalog fresh = DatabaseCatalog::make(std::string(database));
        save_catalog(files, fresh, meta_dir);
        return fresh;
    }
    std::string text;
    try {
        text = files.read_file_text(path);
    } catch (const DbError& e) {
        throw DbError::storage(fmt::format("failed to read catalog: {}", e.message()));
    }
    if (!segment::path_text::is_valid_utf8(text)) {
        throw DbError::storage("failed to read catalog: stream did not contain valid UTF-8");
    }
    DatabaseCatalog catalog;
    try {
        catalog = DatabaseCatalog::deserialize(text);
    } catch (const common::json::Error& e) {
        throw DbError::storage(fmt::format("failed to parse catalog: {}", e.display()));
    }
    // save_catalog picks its path from this name, so setting it makes the next save go back to the
    // file just read.
    catalog.name = std::string(database);
    for (auto& entry : catalog.tables) repair_loaded_table(*catalog.table_mut(entry.first), database);
    return catalog;
}

void repair_loaded_table(TableMeta& meta, std::string_view database) {
    meta.database = std::string(database);
    meta.refresh_partition_key_idx();
    meta.refresh_ttl_column_idx();
    const bool has_auto = std::any_of(meta.columns.begin(), meta.columns.end(),
                                      [](const types::ColumnDef& c) { return c.auto_increment; });
    // Only a zero is replaced: with 41 rows the next value becomes 42, with none it becomes 1.
    if (has_auto && meta.auto_increment_next_value == 0) {
        meta.auto_increment_next_value = meta.row_count > 0 ? static_cast<std::uint64_t>(meta.row_count) + 1 : 1;
    }
    meta.normalize_column_ids();
}

void save_catalog(const platform::FileLayer& files, const DatabaseCatalog& catalog, const fs::path& meta_dir) {
    files.crash_point(kCatalogBeforeSave);
    const fs::path path = catalog_path(meta_dir, catalog.name);
    try {
        files.create_directories(path.parent_path());
    } catch (const DbError& e) {
        throw DbError::storage(fmt::format("failed to create catalog dir: {}", e.message()));
    }
    std::string text;
    try {
        // Serialising happens before the catalog file is touched, so a failure here leaves the old
        // one in place.
        text = catalog.serialize();
    } catch (const common::json::Error& e) {
        throw DbError::storage(fmt::format("failed to serialize catalog: {}", e.display()));
    }
    fs::path tmp = path;
    tmp.replace_extension("json.tmp");
    // The rename is followed by a sync of the directory: a catalog a statement reported saved must
    // survive a crash.
    try {
        files.replace_atomic(path, text, {.temp_path = tmp, .before_rename_step = kCatalogTempWritten});
    } catch (const DbError& e) {
        // Errors of other kinds pass through with their kind and text unchanged.
        if (e.kind() != ErrorKind::Io) throw;
        throw DbError::storage(fmt::format("failed to write catalog: {}", e.message()));
    }
    files.crash_point(kCatalogSaved);
}

}  // namespace korvel::storage::catalog::schema
