#include "storage/catalog/schema/database_catalog.h"

#include <algorithm>
#include <atomic>
#include <vector>

namespace korvel::storage::catalog::schema {

namespace {

constexpr json::FieldSpec kFields[] = {{"name"}, {"tables"}, {"created_at"}};
constexpr json::StructSpec kSpec{"struct DatabaseCatalog", "struct DatabaseCatalog with 3 elements", kFields};

}  // namespace

std::int64_t unix_seconds(std::chrono::system_clock::time_point t) {
    auto secs = std::chrono::duration_cast<std::chrono::seconds>(t.time_since_epoch()).count();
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
    // these writes.
    if (entry.use_count() == 1) {
        std::atomic_thread_fence(std::memory_order_acquire);
        return const_cast<TableMeta*>(entry.get());
    }
    auto fresh = std::make_shared<TableMeta>(*entry);
    TableMeta* out = fresh.get();
    entry = std::move(fresh);
    return out;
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
