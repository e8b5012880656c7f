#pragma once
// Estimated rows, per-column distinct counts and keys of any plan node, from table metadata and
// statistics only; never reads table data and never fails. Used by join ordering, the operator builder
// and EXPLAIN.

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <vector>

#include "sql/optimizer/join_size.h"
#include "sql/optimizer/selectivity.h"
#include "sql/optimizer/statistics_source.h"
#include "sql/planner/plan.h"
#include "storage/catalog/schema/statistics.h"
#include "types/column_def.h"

namespace korvel::sql::optimizer {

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

RelationStats estimate_stats(const planner::LogicalPlan& plan, const StatisticsSource& ctx);
std::uint64_t estimate_rows(const planner::LogicalPlan& plan, const StatisticsSource& ctx);
// `estimate_rows` of `plan` and of every node down its chain of joins' left inputs, each estimate built on
// the one below it, so a chain of n joins costs one walk, not n: `each` gets every node with its rows, the
// deepest first.
void estimate_left_spine_rows(const planner::LogicalPlan& plan, const StatisticsSource& ctx,
                              const std::function<void(const planner::LogicalPlan&, std::uint64_t)>& each);

// Statistics count only when taken at the table's current row count and schema version.
bool statistics_current(const storage::catalog::schema::TableMeta& table);

// The pieces the estimates are built from. Statistics are null when absent; a distinct count read from
// them is clamped to [0, rows].

// Per column in order: the distinct count its statistics hold under the column's exact name, if any.
std::vector<std::optional<std::uint64_t>> scan_column_distincts(
    std::span<const types::ColumnDef> columns, const storage::catalog::schema::TableStatisticsMeta* statistics,
    std::uint64_t rows);

// One key statistic per composite statistic whose every name finds a column (ASCII case ignored, first
// match), positions in the composite's order; a composite naming a missing column gives nothing.
std::vector<KeySet> scan_composite_distincts(const storage::catalog::schema::TableStatisticsMeta* statistics,
                                             std::span<const types::ColumnDef> columns, std::uint64_t rows);

// A copy with every position moved up by `offset`: the key statistics of a join's right input placed after
// the left input's columns.
std::vector<KeySet> shift_key_positions(std::span<const KeySet> keys, std::uint64_t offset);

// Column statistics by name carrying only the distinct estimates of positions below `n`, for estimating a
// predicate over an input that has no persisted statistics; a later column of the same name wins.
ColumnStatsMap statistics_from_distincts(const DistinctCountMap& distincts, std::uint64_t n,
                                         std::span<const types::ColumnDef> columns);

}  // namespace join_order

}  // namespace korvel::sql::optimizer
