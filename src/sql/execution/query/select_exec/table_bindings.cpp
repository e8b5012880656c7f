/*
 * Collects the table references of a FROM clause, then resolves them in order to a schema, taken
 * from the derived results passed in or from the catalogs, and for a catalog table to its metadata
 * as well.
 */
#include "sql/execution/query/select_exec/table_bindings.h"

#include <mutex>
#include <shared_mutex>

#include <fmt/format.h>

#include "base/error.h"
#include "sql/execution/services/catalogs.h"
#include "sql/execution/services/services.h"
#include "sql/parser/statement.h"
#include "sql/planner/table_refs.h"
#include "storage/catalog/schema/database_catalog.h"

namespace korvel::sql::execution::query::select_exec {

TableBindings bind_tables(const engine::EngineServices& engine, std::string_view current_database,
                          const parser::FromClause& from, const correlated::DerivedTables& derived) {
    TableBindings b;
    b.refs = planner::collect_table_refs(from, current_database);
    // Held until the return, because `catalog` and `meta` below are pointers obtained under it;
    // the references are collected beforehand from the clause alone.
    std::shared_lock read(engine.catalogs()->lock);
    for (const QueryTableRef& r : b.refs) {
        if (r.database == "__derived__") {
            const auto it = derived.find(r.qualified_name);
            if (it == derived.end()) {
                throw DbError::internal(fmt::format("missing materialized derived table '{}'", r.qualified_name));
            }
            // No `tables` entry is made here: one catalog table joined to one derived table of
            // another name gives two `schemas` but one `tables` entry.
            b.schemas[r.qualified_name] = types::Schema{it->second.columns};
            continue;
        }
        const auto* catalog = engine::catalog::find_database(engine.catalogs()->map, r.database);
        if (catalog == nullptr) throw DbError::sql(fmt::format("database '{}' does not exist", r.database));
        const storage::catalog::schema::TableMeta* meta = catalog->get_table(r.table);
        if (meta == nullptr) throw DbError::sql(fmt::format("table '{}.{}' does not exist", r.database, r.table));
        b.schemas[r.qualified_name] = types::Schema{meta->columns};
        // Copied by value, so the result does not rely on `meta` after the lock is released.
        b.tables[r.qualified_name] = *meta;
    }
    return b;
}

}  // namespace korvel::sql::execution::query::select_exec
