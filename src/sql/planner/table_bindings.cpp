/*
 * Resolves the tables a FROM clause names into schemas keyed by qualified name, stopping with an
 * error at the first one missing. Derived tables take their columns from results already
 * materialized, others from the source's metadata.
 */
#include "sql/planner/table_bindings.h"

#include <fmt/format.h>

#include "base/error.h"
#include "sql/parser/statement.h"

namespace korvel::sql::planner {

TableBindings bind_tables(const TableSource& source, std::string_view current_database,
                          const parser::FromClause& from) {
    TableBindings b;
    b.refs = collect_table_refs(from, current_database);
    for (const TableRefEntry& r : b.refs) {
        // A derived table gets a schema but no entry in `tables`, as it has no metadata.
        if (r.database == "__derived__") {
            const std::vector<types::ColumnDef>* columns = source.derived_columns(r.qualified_name);
            if (columns == nullptr) {
                throw DbError::internal(fmt::format("missing materialized derived table '{}'", r.qualified_name));
            }
            b.schemas[r.qualified_name] = types::Schema{*columns};
            continue;
        }
        // Checked before the table lookup, so a missing database is reported as such and not as a
        // missing table.
        if (!source.has_database(r.database)) {
            throw DbError::sql(fmt::format("database '{}' does not exist", r.database));
        }
        const storage::catalog::schema::TableMeta* meta = source.table_meta(r.database, r.table);
        if (meta == nullptr) throw DbError::sql(fmt::format("table '{}.{}' does not exist", r.database, r.table));
        b.schemas[r.qualified_name] = types::Schema{meta->columns};
        b.tables[r.qualified_name] = *meta;
    }
    return b;
}

}  // namespace korvel::sql::planner
