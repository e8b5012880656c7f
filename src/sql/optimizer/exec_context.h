#pragma once
// A stand-in for query execution's per-query context, narrowed to what the estimates read: the tables of
// the query by name as written (the form a scan's `table_name` holds). Query execution replaces it with
// its full context. Filled before join ordering; read only afterwards, on the query's thread.

#include <string>
#include <unordered_map>

#include "storage/catalog/schema/table_meta.h"

namespace korvel::sql::optimizer {

// Owned by the query; the estimates only read it.
struct ExecContext {
    std::unordered_map<std::string, storage::catalog::schema::TableMeta> tables;
};

}  // namespace korvel::sql::optimizer
