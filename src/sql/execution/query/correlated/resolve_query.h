#pragma once
// Query resolution, the first step of a SELECT with FROM: the statement as the later steps see it, the
// derived tables it materialised and the registry of its correlated subqueries.
// Stand-in until derived tables and correlated subqueries are built: the statement is copied unchanged,
// nothing is materialised and no registry is made.

#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "sql/parser/statement.h"
#include "types/column_def.h"
#include "types/record_batch.h"

namespace korvel::sql::execution::engine {
class Engine;
}  // namespace korvel::sql::execution::engine
namespace korvel::sql::execution::subquery_runtime {
class SubqueryRegistry;
}  // namespace korvel::sql::execution::subquery_runtime

namespace korvel::sql::execution::query::correlated {

// One materialised derived table: its columns and its rows.
struct DerivedTable {
    std::vector<types::ColumnDef> columns;
    std::vector<std::shared_ptr<types::RecordBatch>> batches;
};
// "__derived__.__derived_{n}" -> the table.
using DerivedTables = std::unordered_map<std::string, DerivedTable>;

struct ResolvedQuery {
    parser::Statement stmt;
    DerivedTables derived_tables;
    std::shared_ptr<subquery_runtime::SubqueryRegistry> registry;  // null while none is needed
    bool has_correlated = false;
};

// `Internal` "resolve_query called with non-SELECT" for anything but a SELECT with FROM.
ResolvedQuery resolve_query(const engine::Engine& engine, std::string_view current_database,
                            const parser::Statement& statement);

}  // namespace korvel::sql::execution::query::correlated
