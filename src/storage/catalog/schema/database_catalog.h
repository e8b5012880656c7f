#pragma once
// One database's catalog: its name, creation time and the metadata of its tables. The document of
// `meta/catalogs/<database>.json`.

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>

#include "storage/catalog/schema/table_meta.h"

namespace korvel::storage::catalog::schema {

// A plain value; the table records are shared so that a reader may keep one while the catalog changes (the
// owner copies a record before changing it). Locking belongs to the owner.
struct DatabaseCatalog {
    std::string name;
    // Keyed by table name; written in byte order of the names.
    std::unordered_map<std::string, std::shared_ptr<const TableMeta>> tables;
    // Whole seconds since the Unix epoch.
    std::int64_t created_at = 0;

    // A catalog without tables created now (0 when the clock reads before 1970).
    static DatabaseCatalog make(std::string name);
    static DatabaseCatalog make(std::string name, std::chrono::system_clock::time_point now);

    // The pretty document, ending in "}" without a line break. Throws what a table writer throws.
    std::string serialize() const;
    // Reads the whole document; throws json::Error.
    static DatabaseCatalog deserialize(std::string_view text);
};

// Whole seconds since 1970-01-01 00:00:00 UTC, fraction dropped, 0 for earlier times.
std::int64_t unix_seconds(std::chrono::system_clock::time_point t);

}  // namespace korvel::storage::catalog::schema
