/*
 * Holds the tables of one database and applies DDL edits to them in memory. Each record sits
 * behind a shared handle that readers may keep; a column edit gets its record from table_mut,
 * which changes it in place or puts a copy in its slot, so a handle given out earlier keeps
 * showing the old state. Column edits raise the schema version, and dropping or renaming a column
 * also refreshes derived positions. The whole catalog converts to and from JSON text, and no file
 * is touched here.
 */
#include "storage/catalog/schema/database_catalog.h"

#include <algorithm>
#include <atomic>
#include <limits>
#include <vector>

#include <fmt/format.h>

#include "base/ascii.h"
#include "base/error.h"

namespace korvel::storage::catalog::schema {

namespace {

constexpr json::FieldSpec kFields[] = {{"name"}, {"tables"}, {"created_at"}};
constexpr json::StructSpec kSpec{"struct DatabaseCatalog", "struct DatabaseCatalog with 3 elements", kFields};

}  // namespace

std::int64_t unix_seconds(std::chrono::system_clock::time_point t) {
    auto secs = std::chrono::duration_cast<std::chrono::seconds>(t.time_since_epoch()).count();
    // A clock set before 1970 gives 0 instead of a negative time.
    return secs < 0 ? 0 : static_cast<std::int64_t>(secs);
}

DatabaseCatalog DatabaseCatalog::make(std::string name) {
    return make(std::move(name), std::chrono::system_clock::now());
}

DatabaseCatalog DatabaseCatalog::make(std::string name, std::chrono::system_clock::time_point now) {
    DatabaseCatalog c;
    c.name = std::move(name);
    c.created_at = unix_seconds(now);
    return c;
}

// The pointer is borrowed from the map's handle and does not keep the record alive; a later edit
// may replace or remove the record. get_table_entry copies the handle instead, which keeps the
// record and makes table_mut work on a copy.
const TableMeta* DatabaseCatalog::get_table(std::string_view table) const {
    auto it = tables.find(std::string(table));
    return it == tables.end() ? nullptr : it->second.get();
}

std::shared_ptr<const TableMeta> DatabaseCatalog::get_table_entry(std::string_view table) const {
    auto it = tables.find(std::string(table));
    return it == tables.end() ? nullptr : it->second;
}

TableMeta* DatabaseCatalog::table_mut(std::string_view table) {
    auto it = tables.find(std::string(table));
    if (it == tables.end()) return nullptr;
    std::shared_ptr<const TableMeta>& entry = it->second;
    // No reader holds the record (they copy the handle under the owner's read lock, which the caller
    // excludes), so it can be changed where it is; the record was made mutable (see `tables`). The count is
    // read relaxed: the fence orders a last reader's reads, before its release of the handle, ahead of
    // these writes. The thread sanitizer cannot see fences, so its builds always copy (same results).
#if !defined(__SANITIZE_THREAD__)
    if (entry.use_count() == 1) {
        std::atomic_thread_fence(std::memory_order_acquire);
        return const_cast<TableMeta*>(entry.get());
    }
#endif
    // With another handle about, the edit goes to a copy and the map's slot is pointed at it. The
    // raw pointer is taken before the move, which leaves `fresh` empty.
    auto fresh = std::make_shared<TableMeta>(*entry);
    TableMeta* out = fresh.get();
    entry = std::move(fresh);
    return out;
}

namespace {

TableMeta& catalog_table_or_throw(DatabaseCatalog& c, std::string_view table) {
    TableMeta* meta = c.table_mut(table);
    if (meta == nullptr) throw DbError::sql(fmt::format("table '{}' does not exist", table));
    return *meta;
}

// Matches by exact case, unlike the comparisons of TTL columns and previous names below; returns
// end() when nothing matches.
std::vector<types::ColumnDef>::iterator exact_column(TableMeta& meta, std::string_view column) {
    return std::find_if(meta.columns.begin(), meta.columns.end(),
                        [&](const types::ColumnDef& c) { return c.name == column; });
}

void bump_schema_version(TableMeta& meta) {
    // Stops at the maximum instead of wrapping to 0, so the version never goes down.
    if (meta.schema_version != std::numeric_limits<std::uint64_t>::max()) ++meta.schema_version;
}

}  // namespace

void DatabaseCatalog::add_table(std::string table, std::vector<types::ColumnDef> columns) {
    if (tables.contains(table)) throw DbError::sql(fmt::format("table '{}' already exists", table));
    // `table` is not moved yet because it is still needed as the key. The record is made as a
    // non-const TableMeta, which table_mut depends on when it casts const away.
    auto meta = std::make_shared<TableMeta>(TableMeta::make(name, table, std::move(columns)));
    tables.emplace(std::move(table), std::move(meta));
}

void DatabaseCatalog::remove_table(std::string_view table) {
    auto it = tables.find(std::string(table));
    if (it == tables.end()) throw DbError::sql(fmt::format("table '{}' does not exist", table));
    tables.erase(it);
}

void DatabaseCatalog::rename_table(std::string_view old_name, std::string_view new_name) {
    auto it = tables.find(std::string(old_name));
    if (it == tables.end()) throw DbError::sql(fmt::format("table '{}' does not exist", old_name));
    if (tables.contains(std::string(new_name))) {
        throw DbError::sql(fmt::format("table '{}' already exists", new_name));
    }
    // Always a copy, so handles already given out keep the old name. It is made before the erase,
    // which invalidates `it` and may free the record.
    auto fresh = std::make_shared<TableMeta>(*it->second);
    fresh->name = std::string(new_name);
    tables.erase(it);
    tables.emplace(std::string(new_name), std::move(fresh));
}

void DatabaseCatalog::add_column(std::string_view table, types::ColumnDef column) {
    TableMeta* probe = table_mut(table);
    if (probe == nullptr) throw DbError::sql(fmt::format("table '{}' does not exist", table));
    TableMeta& meta = *probe;
    if (exact_column(meta, column.name) != meta.columns.end()) {
        throw DbError::sql(fmt::format("column '{}' already exists in table '{}'", column.name, table));
    }
    constexpr std::uint32_t kMax = std::numeric_limits<std::uint32_t>::max();
    if (column.column_id != 0) {
        // An id that comes with the column can only move the counter up: with a next id of 4, a
        // column with id 9 makes it 10, and one with id 2 leaves it at 4. The test for the maximum
        // keeps the sum from wrapping to 0.
        meta.next_column_id = std::max(meta.next_column_id, column.column_id == kMax ? kMax : column.column_id + 1);
    } else {
        // Ids start at 1, since 0 marks a column without one: a counter of 0 gives id 1 and a next
        // id of 2.
        column.column_id = meta.next_column_id == 0 ? 1 : meta.next_column_id;
        meta.next_column_id = column.column_id == kMax ? kMax : column.column_id + 1;
    }
    meta.columns.push_back(std::move(column));
    bump_schema_version(meta);
}

void DatabaseCatalog::drop_column(std::string_view table, std::string_view column) {
    TableMeta& meta = catalog_table_or_throw(*this, table);
    auto it = exact_column(meta, column);
    if (it == meta.columns.end()) {
        throw DbError::sql(fmt::format("column '{}' does not exist in table '{}'", column, table));
    }
    // The definition is moved out before the erase destroys the element, and is kept in
    // dropped_columns without its old names.
    types::ColumnDef dropped = std::move(*it);
    meta.columns.erase(it);
    dropped.previous_names.clear();
    meta.dropped_columns.push_back(std::move(dropped));
    bump_schema_version(meta);
    // Runs after the erase and so sees only the columns that stay; with no auto-increment column
    // left, the next value goes back to 1.
    if (std::none_of(meta.columns.begin(), meta.columns.end(),
                     [](const types::ColumnDef& c) { return c.auto_increment; })) {
        meta.auto_increment_next_value = 1;
    }
    // A TTL on the dropped column goes with it. Otherwise its stored position may be stale: with
    // columns a, b, c and the TTL on c, dropping a moves c from 2 to 1.
    if (meta.ttl && common::ascii_iequals(meta.ttl->column, column)) {
        meta.ttl.reset();
    } else {
        meta.refresh_ttl_column_idx();
    }
    meta.normalize_column_ids();
    meta.refresh_partition_key_idx();
}

void DatabaseCatalog::modify_column(std::string_view table, std::string_view column, types::DataType data_type,
                                    std::int32_t scale, std::int32_t precision) {
    TableMeta& meta = catalog_table_or_throw(*this, table);
    auto it = exact_column(meta, column);
    if (it == meta.columns.end()) {
        throw DbError::sql(fmt::format("column '{}' does not exist in table '{}'", column, table));
    }
    it->data_type = data_type;
    it->scale = scale;
    it->precision = precision;
    bump_schema_version(meta);
}

void DatabaseCatalog::rename_column(std::string_view table, std::string_view old_name, std::string_view new_name) {
    TableMeta& meta = catalog_table_or_throw(*this, table);
    if (exact_column(meta, new_name) != meta.columns.end()) {
        throw DbError::sql(fmt::format("column '{}' already exists in table '{}'", new_name, table));
    }
    auto it = exact_column(meta, old_name);
    if (it == meta.columns.end()) {
        throw DbError::sql(fmt::format("column '{}' does not exist in table '{}'", old_name, table));
    }
    // Renaming a to b, back to a, then to c leaves a and b as the old names: the last step finds a
    // already listed. The test ignores case, so "A" would also count as known.
    const bool known = std::any_of(it->previous_names.begin(), it->previous_names.end(),
                                   [&](const std::string& p) { return common::ascii_iequals(p, old_name); });
    if (!known) it->previous_names.emplace_back(old_name);
    it->name = std::string(new_name);
    bump_schema_version(meta);
    meta.refresh_ttl_column_idx();
}

std::string DatabaseCatalog::serialize() const {
    std::string out;
    out.reserve(128);
    json::Writer w(out, json::Style::Pretty);
    w.begin_object();
    w.key("name");
    w.string_value(name);
    w.key("tables");
    std::vector<const std::pair<const std::string, std::shared_ptr<const TableMeta>>*> entries;
    entries.reserve(tables.size());
    for (const auto& e : tables) entries.push_back(&e);
    // Sorting pointers by table name gives the same text for the same catalog, whatever order the
    // container iterates in, without copying records.
    std::sort(entries.begin(), entries.end(), [](auto* a, auto* b) { return a->first < b->first; });
    w.begin_object();
    for (const auto* e : entries) {
        w.key(e->first);
        e->second->write(w);
    }
    w.end_object();
    w.key("created_at");
    w.int_value(created_at);
    w.end_object();
    return out;
}

DatabaseCatalog DatabaseCatalog::deserialize(std::string_view text) {
    return json::read_document(text, [](json::Reader& r) {
        DatabaseCatalog c;
        json::read_struct(r, kSpec, [&](std::size_t i) {
            switch (i) {
                case 0:
                    c.name = r.read_string();
                    break;
                case 1:
                    c.tables.clear();
                    json::read_map(r, [&](std::string table) {
                        // A table name that occurs twice in the text keeps the record read last.
                        c.tables.insert_or_assign(std::move(table),
                                                  std::make_shared<TableMeta>(TableMeta::read(r)));
                    });
                    break;
                case 2:
                    c.created_at = r.read_int<std::int64_t>("i64");
                    break;
            }
        });
        return c;
    });
}

}  // namespace korvel::storage::catalog::schema
