#pragma once
// Estimated rows, per-column distinct counts and keys of any plan node, from table metadata and
// statistics only; never reads table data and never fails. Used by join ordering, the operator builder
// and EXPLAIN.

#include <cstdint>
#include <optional>
#include <vector>

#include "sql/execution/query/select_exec/exec_context.h"
#include "sql/optimizer/join_size.h"
#include "sql/planner/plan.h"

namespace korvel::sql::optimizer {

// The query's execution context: the estimates read its table metadata.
using execution::query::select_exec::ExecContext;

// The estimate of one node; `columns` follows the node's output order, key sets name output positions.
struct RelationStats {
    std::vector<std::optional<std::uint64_t>> columns;
    std::vector<KeySet> key_sets;
    std::uint64_t rows = 0;
    friend bool operator==(const RelationStats&, const RelationStats&) = default;
};

namespace join_order {

// The rows of a scan whose table the context does not know: large, yet far from overflowing a product.
inline constexpr std::uint64_t kUnknownTableRows = 4611686018427387903ULL;  // 2^62 - 1

RelationStats estimate_stats(const planner::LogicalPlan& plan, const ExecContext& ctx);
std::uint64_t estimate_rows(const planner::LogicalPlan& plan, const ExecContext& ctx);

// Statistics count only when taken at the table's current row count and schema version.
bool statistics_current(const storage::catalog::schema::TableMeta& table);

}  // namespace join_order

}  // namespace korvel::sql::optimizer
