#pragma once
// The plan as EXPLAIN prints it: one line per node, two blanks of indent per level, each with its main
// parameters and the planner's row estimate, scans with their pushed filter, zone-map ranges and index
// columns; and the step that narrows a scan's index columns to those the table's metadata really
// indexes. Text building only; nothing here fails.
//
//   std::string out;
//   render_plan_tree(annotate_index_columns(plan, metas), 0, out, ctx);

#include <cstdint>
#include <span>
#include <string>
#include <unordered_map>
#include <vector>

#include "sql/execution/query/select_exec/exec_context.h"
#include "sql/planner/plan.h"
#include "storage/catalog/schema/table_meta.h"
#include "types/column_def.h"

namespace korvel::sql::execution::explain {

// An SQL-like text of `expr`, columns named by their position in `schema` ("col#3" past its end).
std::string expr_sql(const planner::PlanExpr& expr, std::span<const types::ColumnDef> schema);

// Appends the lines of `plan` at `depth` and of its children below; `ctx` only feeds the estimates.
void render_plan_tree(const planner::LogicalPlan& plan, std::uint64_t depth, std::string& out,
                      const query::select_exec::ExecContext& ctx);

// The plan with every scan's four index-column lists narrowed to columns `metas` indexes for its table,
// cleared for a table it does not hold. Names compare ignoring ASCII case and keep the scan's spelling.
planner::LogicalPlan annotate_index_columns(planner::LogicalPlan plan,
                                            const planner::TableMetaMap& metas);

// The columns of the table's bloom indexes, then those of its unique indexes not yet listed.
std::vector<std::string> bloom_columns(const storage::catalog::schema::TableMeta& meta);

}  // namespace korvel::sql::execution::explain
