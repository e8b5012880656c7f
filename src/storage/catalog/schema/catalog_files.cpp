#include "storage/catalog/schema/catalog_files.h"

#include <memory>
#include <string>

#include <fmt/format.h>

#include "base/error.h"
#include "common/json/error.h"
#include "storage/segment/path_text.h"

namespace korvel::storage::catalog::schema {

namespace fs = std::filesystem;

fs::path catalog_path(const fs::path& meta_dir, std::string_view database) {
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
    catalog.name = std::string(database);
    for (auto& [name, meta] : catalog.tables) {
        if (meta->database == database) continue;
        catalog.table_mut(name)->database = std::string(database);
    }
    return catalog;
}

void save_catalog(const platform::FileLayer& files, const DatabaseCatalog& catalog, const fs::path& meta_dir) {
    files.crash_point(kCatalogBeforeSave);
    const fs::path path = catalog_path(meta_dir, catalog.name);
    try {
        files.create_directories(path.parent_path());
    } catch (const DbError& e) {
        throw DbError::storage(fmt::format("failed to create catalog dir: {}", e.message()));
    }
    fs::path tmp = path;
    tmp.replace_extension("json.tmp");
    files.replace_atomic(path, catalog.serialize(), {.temp_path = tmp});
}

}  // namespace korvel::storage::catalog::schema
