#pragma once
// One database's catalog: its name, creation time and the metadata of its tables. The document of
// `meta/catalogs/<database>.json`.

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "storage/catalog/schema/table_meta.h"

namespace korvel::storage::catalog::schema {

// A plain value; the table records are shared so that a reader may keep one while the catalog changes (the
// owner copies a record before changing it). Locking belongs to the owner.
struct DatabaseCatalog {
    std::string name;
    // Keyed by table name; written in byte order of the names. Every record is allocated as a mutable
    // `TableMeta` (`std::make_shared<TableMeta>`), which lets `table_mut` change an unshared one in place.
    std::unordered_map<std::string, std::shared_ptr<const TableMeta>> tables;
    // Whole seconds since the Unix epoch.
    std::int64_t created_at = 0;

    // A catalog without tables created now (0 when the clock reads before 1970).
    static DatabaseCatalog make(std::string name);
    static DatabaseCatalog make(std::string name, std::chrono::system_clock::time_point now);

    // Exact, case-sensitive lookups; none for a missing table.
    const TableMeta* get_table(std::string_view table) const;
    std::shared_ptr<const TableMeta> get_table_entry(std::string_view table) const;
    // The record for change, under the owner's write lock: changed in place when the map holds the only
    // reference, else replaced by a copy first so that readers keep their snapshot. None for a missing table.
    TableMeta* table_mut(std::string_view table);

    // ---- edits under the owner's write lock; each refusal is `Sql` and changes nothing
    // "table '{}' already exists"; else inserts `TableMeta::make` of this database, the table and columns.
    void add_table(std::string table, std::vector<types::ColumnDef> columns);
    // "table '{}' does not exist".
    void remove_table(std::string_view table);
    // "table '{}' does not exist" (old name), "table '{}' already exists" (new name, also for the same name).
    void rename_table(std::string_view old_name, std::string_view new_name);
    // "table '{}' does not exist"; "column '{}' already exists in table '{}'" (exact name). A column without
    // an id gets `next_column_id`.
    void add_column(std::string_view table, types::ColumnDef column);
    // "table '{}' does not exist"; "column '{}' does not exist in table '{}'". The column's id stays reserved
    // in `dropped_columns`; a TTL on it goes, the derived positions follow.
    void drop_column(std::string_view table, std::string_view column);
    void modify_column(std::string_view table, std::string_view column, types::DataType data_type,
                       std::int32_t scale, std::int32_t precision);
    // The old name is kept in `previous_names` once.
    void rename_column(std::string_view table, std::string_view old_name, std::string_view new_name);

    // The pretty document, ending in "}" without a line break. Throws what a table writer throws.
    std::string serialize() const;
    // Reads the whole document; throws json::Error.
    static DatabaseCatalog deserialize(std::string_view text);
};

// Whole seconds since 1970-01-01 00:00:00 UTC, fraction dropped, 0 for earlier times.
std::int64_t unix_seconds(std::chrono::system_clock::time_point t);

}  // namespace korvel::storage::catalog::schema
