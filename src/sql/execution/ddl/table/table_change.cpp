/*
 * Gives one table's record a private copy in a scratch catalog that holds nothing else, lets the
 * edits run there, and swaps the finished record into the real catalog just before the save.
 */
#include "sql/execution/ddl/table/table_change.h"

#include <utility>

#include <fmt/format.h>

#include "base/error.h"
#include "base/scope_exit.h"
#include "storage/catalog/schema/catalog_files.h"

namespace korvel::sql::execution::ddl::table {

namespace schema = storage::catalog::schema;

TableChange::TableChange(schema::DatabaseCatalog& catalog, std::string table)
    : catalog_(catalog), table_(std::move(table)), original_(catalog.get_table_entry(table_)) {
    if (!original_) throw InternalFault(fmt::format("table '{}' left the catalog under its write lock", table_));
    scratch_.name = catalog.name;
    scratch_.created_at = catalog.created_at;
    // A record of its own: nothing else holds it, so the edits change it in place.
    scratch_.tables.emplace(table_, std::make_shared<schema::TableMeta>(*original_));
}

schema::TableMeta& TableChange::meta() { return *scratch_.table_mut(table_); }

void TableChange::commit(const platform::FileLayer& files, const std::filesystem::path& meta_dir) {
    auto copy = scratch_.tables.find(table_);
    if (copy == scratch_.tables.end()) throw InternalFault(fmt::format("change of table '{}' committed twice", table_));
    std::shared_ptr<const schema::TableMeta> fresh = std::move(copy->second);
    // With the copy gone from the scratch catalog, a second commit finds nothing and is refused
    // before it touches the real one.
    scratch_.tables.erase(copy);
    std::shared_ptr<const schema::TableMeta>& slot = catalog_.tables.at(table_);
    slot = std::move(fresh);
    bool saved = false;
    // Runs on a normal return as well as when the save throws. The slot refers into the catalog's
    // own map, so this assignment is the whole rollback.
    ScopeExit restore([&] {
        if (!saved) slot = original_;
    });
    schema::save_catalog(files, catalog_, meta_dir);
    saved = true;
}

}  // namespace korvel::sql::execution::ddl::table
