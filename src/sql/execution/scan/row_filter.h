#pragma once
// The scan's row filter over decoded batches: binding (column references rewritten from catalog column
// indexes to batch positions) and filtering (the rows that pass every equality, range comparison and IN
// list, then the residual predicate). Conjuncts run column by column through the kernels into one mask
// byte per row; evaluation stops once no row is left. Pure functions; any thread.
//
//   auto map = row_filter::position_map(read_set, 0);
//   BoundRowFilter f = row_filter::bind_row_filter(spec, map);
//   RecordBatch kept = row_filter::filter_batch(batch, f);

#include <cstdint>
#include <optional>
#include <span>
#include <unordered_map>
#include <vector>

#include "base/error.h"
#include "sql/execution/scan/scan_spec.h"
#include "sql/planner/plan.h"
#include "types/column_def.h"
#include "types/record_batch.h"

namespace korvel::storage::segment {
class SegmentReader;
}

namespace korvel::sql::execution::scan {

// The conditions of a `ScanSpec` with batch positions as their columns.
struct BoundRowFilter {
    std::vector<ColumnEquality> equalities;
    std::vector<ColumnComparison> ranges;
    std::vector<ColumnInList> in_lists;
    std::optional<planner::PlanExpr> residual;
};

// The conditions that row-group selection tests against a segment's footer, with segment column
// positions as their columns (`bloom::prune_row_groups` reads them). Lists keep the scan's order.
struct ResolvedRowGroupFilter {
    std::vector<ColumnComparison> comparisons;
    std::vector<ColumnEquality> bloom_equalities;
    std::vector<ColumnInList> bloom_in_lists;
    std::vector<ColumnEquality> set_equalities;
    std::vector<ColumnInList> set_in_lists;
};

// The same five lists with catalog column indexes, as a `ScanSpec` gives them: every equality as `Eq`
// then the ranges; the equalities and IN lists on bloom-indexed and on set-indexed columns (one condition
// may stand in both). The IN lists point into the `ScanSpec`, which must outlive this.
struct RowGroupConditions {
    std::vector<ColumnComparison> comparisons;
    std::vector<ColumnEquality> bloom_equalities;
    std::vector<const ColumnInList*> bloom_in_lists;
    std::vector<ColumnEquality> set_equalities;
    std::vector<const ColumnInList*> set_in_lists;
};

namespace row_filter {

RowGroupConditions row_group_conditions(const ScanSpec& spec);

// Comparisons with their columns placed in the segment (`catalog_view::segment_column_positions`: current
// name, then earlier names). Empty comparisons or empty table columns: an unchanged copy. Errors: `Internal`
// "catalog column index {} out of range", `Storage` "column '{}' not found in segment schema".
std::vector<ColumnComparison> resolve_zone_filters(std::span<const types::ColumnDef> table_columns,
                                                   std::span<const types::ColumnDef> segment_columns,
                                                   std::span<const ColumnComparison> comparisons);
// Every list placed in the segment; with empty table columns every index stands for itself. The first
// placement error is thrown (bloom equalities, bloom IN lists, set equalities, set IN lists, comparisons).
ResolvedRowGroupFilter resolve_row_group_filter(std::span<const types::ColumnDef> table_columns,
                                                std::span<const types::ColumnDef> segment_columns,
                                                std::span<const ColumnComparison> comparisons,
                                                std::span<const ColumnEquality> bloom_equalities,
                                                std::span<const ColumnInList* const> bloom_in_lists,
                                                std::span<const ColumnEquality> set_equalities,
                                                std::span<const ColumnInList* const> set_in_lists);
ResolvedRowGroupFilter resolve_row_group_filter(std::span<const types::ColumnDef> table_columns,
                                                std::span<const types::ColumnDef> segment_columns,
                                                const RowGroupConditions& conditions);

// ---- predicate-first evaluation over one row group of a segment

// The `ColumnDef` of each listed catalog column, in order (repeats repeated).
std::vector<types::ColumnDef> projected_schema(std::span<const std::uint64_t> columns,
                                               std::span<const types::ColumnDef> table_columns);
// A batch without rows of `projected_schema`.
types::RecordBatch empty_projected_batch(std::span<const std::uint64_t> columns,
                                         std::span<const types::ColumnDef> table_columns);
// The segment row of group `g`'s first row; a footer without group starts counts from 0, a group past the
// last from the last start.
std::uint64_t group_first_row(const storage::segment::SegmentReader& reader, std::size_t g);
// The rows in [start, end) of a row group whose first segment row is `first_row` that the reader's current
// delete bitmap (a transaction's override included) does not mark, ascending.
std::vector<std::uint64_t> live_rows(const storage::segment::SegmentReader& reader, std::uint64_t first_row,
                                     std::uint64_t start, std::uint64_t end);
// The same error as kind `Internal`, its message the replaced error's display text.
DbError as_internal_error(const DbError& e);

// The live rows of row group `row_group` that pass the conditions (catalog indexes), with one column per
// entry of `read_set`, in that order, under the table's column definitions. The conditions' and the
// predicate columns are decoded for every row, the other read columns only at the passing rows. Terms the
// group's statistics prove for every row are not evaluated (only when there is no IN list and no residual).
// IN lists of five or more values on plain columns are probed through a key set; NaN matches nothing.
// A condition or read column the segment lacks fails with "column '{}' not found in segment schema"
// before anything is decoded; reader errors pass through; a read column left undecoded is the `Internal`
// "projected column {} was not read".
types::RecordBatch evaluate_on_columns(const storage::segment::SegmentReader& reader,
                                       std::span<const types::ColumnDef> table_columns, std::size_t row_group,
                                       std::span<const std::uint64_t> predicate_columns,
                                       std::span<const std::uint64_t> read_set,
                                       std::span<const ColumnEquality> equalities,
                                       std::span<const ColumnComparison> ranges,
                                       std::span<const ColumnInList> in_lists,
                                       const planner::PlanExpr* residual_filter);

// Catalog column index -> batch position.
using PositionMap = std::unordered_map<std::uint64_t, std::uint64_t>;

// Entry i maps `columns[i]` to `base + i`; a later repeat overwrites an earlier one.
PositionMap position_map(std::span<const std::uint64_t> columns, std::uint64_t base);

// A copy whose `Column` nodes hold batch positions; subqueries are copied as they are. A column the map
// lacks is the `Internal` DbError "predicate column {} was not read".
planner::PlanExpr bind_predicate(const planner::PlanExpr& predicate, const PositionMap& map);

// Equalities, ranges, IN lists, then the residual; the first missing column fails as above.
BoundRowFilter bind_row_filter(const ScanSpec& spec, const PositionMap& map);

// The rows that pass as a mask (one byte per row, non-zero where the row passes) and their count; the
// same rows `filter_batch` keeps, for a caller that folds them where they lie. `keep` may be shorter than
// the batch (or empty) when no row passes.
struct RowMask {
    std::vector<std::uint8_t> keep;
    std::size_t kept = 0;
};
RowMask filter_mask(const types::RecordBatch& batch, std::span<const ColumnEquality> equalities,
                    std::span<const ColumnComparison> ranges, std::span<const ColumnInList> in_lists,
                    const planner::PlanExpr* residual);
// The same over columns of `rows` rows each held elsewhere, none in dictionary form; the residual, when
// given, is evaluated over `residual_input` (the same columns as a batch).
RowMask filter_mask(std::span<const types::ColumnArray* const> columns, std::size_t rows,
                    std::span<const ColumnEquality> equalities, std::span<const ColumnComparison> ranges,
                    std::span<const ColumnInList> in_lists, const types::RecordBatch* residual_input,
                    const planner::PlanExpr* residual);

// The rows that pass, in order, under the input's schema. A condition on a position beyond the batch
// keeps no row. Dictionary columns are decoded first. Errors of the residual predicate pass through.
types::RecordBatch filter_batch(const types::RecordBatch& batch, std::span<const ColumnEquality> equalities,
                                std::span<const ColumnComparison> ranges,
                                std::span<const ColumnInList> in_lists, const planner::PlanExpr* residual);
types::RecordBatch filter_batch(const types::RecordBatch& batch, const BoundRowFilter& filter);

// The batch with every VARCHAR dictionary view decoded to plain form, other columns copied.
types::RecordBatch materialize_dictionary_columns(const types::RecordBatch& batch);

}  // namespace row_filter
}  // namespace korvel::sql::execution::scan
