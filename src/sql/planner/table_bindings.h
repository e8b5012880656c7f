#pragma once
// The tables of one query bound against the catalogs: each FROM table's columns and a private copy of its
// metadata, keyed by the name the query writes. The result belongs to the caller and outlives the source it
// was read from.
//
//   const TableBindings bound = bind_tables(source, "main", from);

#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "sql/planner/context.h"
#include "sql/planner/table_refs.h"
#include "storage/catalog/schema/table_meta.h"
#include "types/column_def.h"

namespace korvel::sql::parser {
struct FromClause;
}  // namespace korvel::sql::parser

namespace korvel::sql::planner {

// Table name as written -> a private copy of the table's metadata (real tables only).
using TableMetaMap = std::unordered_map<std::string, storage::catalog::schema::TableMeta>;

// What binding reads of the catalogs and of the derived tables the query materialised. The planner declares
// it; whoever runs the query supplies it and keeps the catalogs steady while it is read.
class TableSource {
  public:
    // The columns of a "__derived__" entry (exact qualified name), or null when the query made none.
    virtual const std::vector<types::ColumnDef>* derived_columns(std::string_view qualified_name) const = 0;
    virtual bool has_database(std::string_view database) const = 0;
    // The table's metadata in an existing database, or null when it has none of that name.
    virtual const storage::catalog::schema::TableMeta* table_meta(std::string_view database,
                                                                  std::string_view table) const = 0;

  protected:
    TableSource() = default;
    TableSource(const TableSource&) = default;
    TableSource& operator=(const TableSource&) = default;
    ~TableSource() = default;
};

struct TableBindings {
    std::vector<TableRefEntry> refs;  // in FROM order
    TableSchemaMap schemas;
    TableMetaMap tables;  // real tables only
};

// A "__derived__" entry takes its columns from the source's derived tables (`Internal` "missing materialized
// derived table '{}'" when absent); any other fails with `Sql` "database '{}' does not exist" or "table
// '{}.{}' does not exist", at the first failing entry in FROM order. A name seen twice keeps its last binding.
TableBindings bind_tables(const TableSource& source, std::string_view current_database,
                          const parser::FromClause& from);

}  // namespace korvel::sql::planner
