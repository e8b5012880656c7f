#pragma once
// What one table scan has to deliver, derived once from the optimised plan before anything is read: the
// pushed filter split into column-against-constant conjuncts (constants already in the column's type) and
// a residual predicate, the row limit, ordering columns, projection and the shape of the plan above the
// scan, and the table's index, clustering and partition facts. Every part of the scan reads it.
//
//   ScanSpec spec = ScanSpec::from_plan(plan, "t", meta.columns, meta);
//   spec.txn_id = txn;   // callers may also replace table_name, tighten limit, set aggregate
//
// A plain value, copied freely; no synchronisation.

#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "sql/execution/scan/in_list_set.h"
#include "sql/planner/in_list_values.h"
#include "sql/planner/plan.h"
#include "storage/catalog/schema/table_meta.h"
#include "types/column_def.h"
#include "types/scalar_value.h"

namespace korvel::sql::execution::scan {

struct LocatedRows;
class TopNCut;

// One byte; the codes are shared with the zone-map test and every consumer of `ScanSpec::comparisons`.
enum class ComparisonOp : std::uint8_t { Eq = 0, Lt = 1, Lte = 2, Gt = 3, Gte = 4 };

// column = value.
struct ColumnEquality {
    std::uint64_t column = 0;
    types::ScalarValue value;
    friend bool operator==(const ColumnEquality&, const ColumnEquality&) = default;
};

// column op value; `ranges` hold Lt to Gte only.
struct ColumnComparison {
    types::ScalarValue value;
    std::uint64_t column = 0;
    ComparisonOp op = ComparisonOp::Eq;
    friend bool operator==(const ColumnComparison&, const ColumnComparison&) = default;
};

// column IN (values). An empty list matches no row.
struct ColumnInList {
    planner::InListValues values;
    std::uint64_t column = 0;
    friend bool operator==(const ColumnInList&, const ColumnInList&) = default;
};

// Present exactly for a partitioned table. `column` is a position in the table metadata's columns.
struct PartitionPrune {
    std::optional<std::uint64_t> column;
    std::optional<planner::TimeRange> time_range;
    std::optional<planner::PartitionFilter> filter;
    bool enabled = false;
    friend bool operator==(const PartitionPrune&, const PartitionPrune&) = default;
};

// A plain aggregate over the table: group-by column references and aggregates over a column or `*`.
struct AggregateShape {
    std::vector<planner::PlanExpr> group_by;
    std::vector<planner::AggregateExpr> aggregates;
};

struct OrderColumn {
    std::uint64_t column = 0;
    bool descending = false;
    friend bool operator==(const OrderColumn&, const OrderColumn&) = default;
};

// Segments serve only rows whose `column` is at most `value`; the hot store serves the newer ones.
struct HotCutoff {
    std::uint64_t column = 0;
    types::ScalarValue value;
};

// Column positions are positions in `schema` unless said otherwise.
struct ScanSpec {
    std::string table_name;
    std::vector<types::ColumnDef> schema;
    // The smallest limit plus offset above or on the scan; the flags tell whether it may cut the scan.
    std::optional<std::uint64_t> limit;
    std::vector<OrderColumn> order_columns;
    std::optional<std::vector<std::uint64_t>> projection;
    std::vector<ColumnEquality> equalities;
    std::vector<ColumnComparison> ranges;
    std::vector<ColumnInList> in_lists;
    // The conjuncts the lists cannot hold, joined by AND in filter order.
    std::optional<planner::PlanExpr> residual_filter;
    std::vector<std::uint64_t> bloom_columns;
    std::vector<std::uint64_t> minmax_columns;
    std::vector<std::uint64_t> set_columns;
    std::optional<std::vector<std::string>> cluster_key;
    std::optional<PartitionPrune> partition;
    std::optional<std::string> distinct_column;
    std::optional<AggregateShape> aggregate;
    std::optional<HotCutoff> hot_cutoff;
    // The order a removed Sort relied on (ascending, positions in `schema`): the scan proves it on the
    // segments it pins, or its operator sorts the rows.
    std::optional<std::vector<std::uint64_t>> assumed_order;
    std::uint64_t txn_id = 0;
    // Set by a streaming scan once it pinned its segments: where a PRIMARY KEY equality's rows lie.
    std::shared_ptr<const LocatedRows> located;
    // Set by the top-N above the scan, whose rows never include one past its cut.
    std::shared_ptr<TopNCut> top_n_cut;
    bool has_aggregate = false;
    bool has_group_by = false;
    bool has_order = false;
    bool has_join = false;
    bool has_distinct = false;
    bool has_ttl = false;

    // `plan` is a whole SELECT plan or a single Scan node; `table_name` picks the Scan nodes that read this
    // table (ASCII case ignored). Never fails: a constant that does not convert leaves its conjunct in the
    // residual filter.
    static ScanSpec from_plan(const planner::LogicalPlan& plan, std::string_view table_name,
                              std::vector<types::ColumnDef> schema,
                              const storage::catalog::schema::TableMeta& meta);

    // The distinct columns the conditions read, first seen first: equalities, ranges, IN lists, residual.
    std::vector<std::uint64_t> predicate_columns() const;
    // Every equality as `Eq`, then the ranges.
    std::vector<ColumnComparison> comparisons() const;
    // True when an equality, a range, an IN list or the residual filter limits the rows.
    bool has_conditions() const;

  private:
    void apply_plan(const planner::LogicalPlan& node, const std::vector<std::uint64_t>& required);
    void push_filter(const planner::PlanExpr& filter);
    void and_residual(planner::PlanExpr conjunct);
    void tighten_limit(std::uint64_t v);
    void take_order_key(const planner::PlanExpr& key, bool descending);
    void apply_project(const planner::ProjectPlan& project);

    // The residual conjuncts while the plan is read; `from_plan` joins them into `residual_filter`.
    std::vector<planner::PlanExpr> residual_parts_;
};

namespace scan_spec {

// The constant in the column's type, or none when it does not convert exactly (a NULL becomes the
// column type's NULL). A number meets a DECIMAL column only when it is exactly representable at the scale.
std::optional<types::ScalarValue> coerce_literal(const types::ScalarValue& value, types::DataType type,
                                                 std::int32_t scale);

// The plain aggregate over the table at the root of the plan (under an identity Project), if any.
std::optional<AggregateShape> aggregate_shape(const planner::LogicalPlan& plan, std::string_view table_name);

// How many Scan nodes of the plan read the table (ASCII case ignored). `ScanSpec::from_plan` merges what
// all of them push, which describes the rows of none of them once there are two (a self-join).
std::size_t scans_of_table(const planner::LogicalPlan& plan, std::string_view table_name);

// The catalog's stored name of the scanned table, which paths and the in-memory stores are keyed by (paths
// are case-sensitive, and the query may name the table otherwise); the query's name when the metadata has
// none.
inline const std::string& stored_table_name(const storage::catalog::schema::TableMeta& meta, const ScanSpec& spec) {
    return meta.name.empty() ? spec.table_name : meta.name;
}

// Positions in `schema` of the columns of the table's secondary indexes of `kind`, in index order,
// without repeats; names that resolve to nothing are skipped.
std::vector<std::uint64_t> secondary_index_positions(const storage::catalog::schema::TableMeta& meta,
                                                     const std::vector<types::ColumnDef>& schema,
                                                     storage::catalog::schema::SecondaryIndexType kind);

// The distinct column positions an expression references, first seen first.
std::vector<std::uint64_t> distinct_columns(const planner::PlanExpr& e);

}  // namespace scan_spec
}  // namespace korvel::sql::execution::scan
