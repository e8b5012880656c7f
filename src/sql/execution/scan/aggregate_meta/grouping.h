#pragma once
// The metadata aggregate: a plain aggregate over one table (COUNT, SUM, AVG, MIN, MAX over a column or `*`,
// grouped by plain columns) folded from segment and row-group statistics, stored sums, run-length runs and
// only the needed decoded columns, plus the in-memory rows. Here: the entry point, the running state of one
// aggregate call (`MetaAccumulator`), the table of groups (`MetaGroupTable`), the per-query record of the
// fold (`FoldContext`) and the grouping of decoded batches. All of it lives for one query and is used by one
// thread at a time; the data-parallel decode of row groups (row_groups.h) only hands batches back.
//
// Also here: the zone-map test of a pushed comparison against a column's statistics over a row group or a
// segment. Row-group selection and meta-snapshot pruning drop what answers `NoMatch`; predicate evaluation
// drops a term that answers `AllMatch` for a row group, and the metadata aggregates answer from statistics
// only when every term does. All of them, UPDATE and DELETE too, must agree, so this is the one test
// (`segment_stats::zone_match` below it, which storage calls directly). Pure; any thread.

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <limits>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "common/query_memory.h"
#include "sql/execution/eval/scalar_key.h"
#include "sql/execution/scan/aggregate_meta/sum_cache.h"
#include "sql/execution/scan/row_filter.h"
#include "sql/execution/scan/scan_spec.h"
#include "sql/planner/plan.h"
#include "storage/catalog/schema/table_meta.h"
#include "storage/codec/rleblock.h"
#include "storage/segment/footer.h"
#include "storage/segment/stats.h"
#include "types/column_def.h"
#include "types/record_batch.h"

namespace korvel::storage::segment_manager {
class SegmentManager;
}
namespace korvel::storage::memtable {
class MemtableStore;
}
namespace korvel::storage::hot_store {
class HotStoreManager;
}

namespace korvel::sql::execution::operators::aggregate_fast {
class TextGroupMap;
}

namespace korvel::sql::execution::scan::aggregate_meta {

using RangeMatch = storage::segment::RangeMatch;
using planner::AggFunc;
// The matching runs of one run-length chunk: rows, sum of value x length, smallest and largest value.
using RunSummary = storage::codec::rleblock::RunFold;
// Table column position -> segment column position, for the columns a segment stores.
using ColumnMap = std::unordered_map<std::uint64_t, std::uint64_t>;
// Table column position -> the value every row of a segment has for a column the segment lacks.
using ConstantMap = std::unordered_map<std::uint64_t, types::ScalarValue>;

// Where a table column stands in one segment: the constant every row holds (a column the segment lacks)
// or its position among the segment's columns and statistics. Found once per segment, so the row-group
// loops index instead of looking up.
struct ColumnPlace {
    const types::ScalarValue* constant = nullptr;  // points into the segment's `ConstantMap`
    std::uint64_t position = 0;
};
ColumnPlace column_place(std::uint64_t column, const ColumnMap& column_map, const ConstantMap& constant_map);

// An aggregate's argument: a table column position, or none for `*`.
struct AggArg {
    bool has_column = false;
    std::uint64_t column = 0;
    friend bool operator==(const AggArg&, const AggArg&) = default;
};

// The running state of a SUM: `type` is the argument column's type, which makes it a float SUM (FLOAT32,
// FLOAT64: `float_sum`) or an integer one (`int_sum`, DECIMAL by its stored integer). Both absent until a
// value is added.
struct SumAccumulator {
    types::DataType type = types::DataType::Int64;
    std::optional<std::int64_t> int_sum;
    std::optional<double> float_sum;
    bool is_float() const { return types::is_float(type); }
};

// A segment's cached share added to a SUM: the float share for a float SUM (when present), else the
// integer share with checked addition; "SUM overflow" leaves the total as it was.
void add_cached_sum(SumAccumulator& acc, const CachedSum& sum);

// One aggregate call of one group. Every fold either completes or throws and leaves the state as it was
// before the failing step ("SUM overflow"; `Internal` "constant default {} not foldable as {} SUM").
struct MetaAccumulator {
    // What the per-row loops touch comes first, in one cache line.
    std::uint64_t count = 0;
    std::uint64_t avg_count = 0;
    SumAccumulator sum;  // `sum.type` is the argument's type for every function (INT64 without a column)
    std::optional<double> avg_sum;
    AggArg arg;
    std::optional<types::ScalarValue> min;
    std::optional<types::ScalarValue> max;
    std::int32_t decimal_scale = 0;
    bool sum_unsupported = false;
    bool avg_unsupported = false;
    AggFunc func = AggFunc::Count;

    types::DataType input_type() const { return sum.type; }

    // One row's value; null when the batch lacks the aggregate's column (COUNT(*) still counts the row).
    void fold_value(const types::ScalarValue* value);
    // Every row of column `slot` of the batch; without a slot only COUNT(*) changes (by the row count).
    void fold_column(const types::RecordBatch& batch, std::optional<std::size_t> slot);
    // A row group (or a whole segment) from its statistics: `constant` is the value of a column the
    // segment lacks (each of the `rows` rows holds it); otherwise the column's statistics sit at its
    // `column_map` position. SUM and AVG over a stored column take the stored sum of `sums_of` (which must
    // be proven free of wrap-around, `segment_stats::trusted_chunk_sum`); without it they take nothing.
    void fold_row_group(const types::ScalarValue* constant,
                        std::span<const storage::segment::ColumnStats> stats, std::uint64_t rows,
                        const storage::segment::RowGroupMeta* sums_of, const ColumnMap& column_map);
    // The same with the argument's place found beforehand (ignored without an argument column).
    void fold_row_group(const ColumnPlace& place, std::span<const storage::segment::ColumnStats> stats,
                        std::uint64_t rows, const storage::segment::RowGroupMeta* sums_of);
    void add_int_sum(std::int64_t v);
    // Keeps the earlier value of two that the one value order (`value_order::total_order`) calls equal.
    void offer_min(const types::ScalarValue& v);
    void offer_max(const types::ScalarValue& v);
    // The result in the aggregate's output type: COUNT INT64; SUM INT64 (DECIMAL over DECIMAL, FLOAT64
    // over floats), NULL without a value; AVG FLOAT64 (scaled for DECIMAL); MIN and MAX the input type.
    types::ScalarValue finish() const;
};

// One fresh accumulator per aggregate, in order; `args` pairs with `aggregates`.
std::vector<MetaAccumulator> new_accumulators(std::span<const planner::AggregateExpr> aggregates,
                                              std::span<const AggArg> args,
                                              std::span<const types::ColumnDef> schema);
// A NULL of each group column's type (VARCHAR for a position outside the schema).
std::vector<types::ScalarValue> null_keys(std::span<const std::uint64_t> group_columns,
                                          std::span<const types::ColumnDef> schema);
// Per accumulator its (`int_sum`, `float_sum`).
std::vector<CachedSum> snapshot_sums(std::span<const MetaAccumulator> accumulators);
// A run summary into every accumulator of the list (group 0); `type` is the run column's type, which
// gives MIN and MAX their values. "SUM overflow" when an integer sum leaves the range.
void apply_run(std::span<MetaAccumulator> accumulators, types::DataType type, const RunSummary& run);

// The groups found so far, numbered in the order their keys were first met; never removed. Keys compare
// as the row operators' hash aggregate compares them (`eval::key_from_scalar`: NULLs of a column one key,
// every NaN one key, -0.0 with 0.0); each group keeps the first value met for its output. The index hashes
// with the process key (`eval::ScalarKeyHash`), since keys are table data. Without group columns there is
// one group from the start and every key finds it. Not copyable.
class MetaGroupTable {
  public:
    MetaGroupTable(std::vector<MetaAccumulator> fresh, std::size_t group_columns);
    MetaGroupTable(const MetaGroupTable&) = delete;
    MetaGroupTable& operator=(const MetaGroupTable&) = delete;
    MetaGroupTable(MetaGroupTable&&) noexcept;
    MetaGroupTable& operator=(MetaGroupTable&&) noexcept;
    ~MetaGroupTable();

    // From here on a group past `max_groups` fails the fold with the hash aggregate's group-limit error,
    // and the groups are reserved from `pool` as they are made: when it refuses, `MetaFoldTooLarge` is
    // thrown, and the fold declines to the aggregate that can spill.
    void limit(std::uint64_t max_groups, common::QueryMemoryPool& pool);

    bool has_group_columns() const { return group_columns_ != 0; }
    std::size_t size() const { return keys_.size(); }
    const std::vector<MetaAccumulator>& fresh() const { return fresh_; }
    const std::vector<std::vector<types::ScalarValue>>& keys() const { return keys_; }
    // The accumulators of group g, one per aggregate; valid until the next group is created.
    std::span<MetaAccumulator> group(std::size_t g) {
        return {accumulators_.data() + g * fresh_.size(), fresh_.size()};
    }
    std::span<const MetaAccumulator> group(std::size_t g) const {
        return {accumulators_.data() + g * fresh_.size(), fresh_.size()};
    }
    // Accumulator k of group g is `accumulators()[g * fresh().size() + k]`; for the per-row loops.
    MetaAccumulator* accumulators() { return accumulators_.data(); }

    // The group of `key` (one value per group column), created when missing.
    std::size_t find_or_create(std::vector<types::ScalarValue> key);
    // The group of every row of `batch` (group columns at `positions`), created as they are met.
    void groups_of_rows(std::span<const std::size_t> positions, const types::RecordBatch& batch,
                        std::vector<std::uint32_t>& out);
    // The same over key columns held elsewhere (plain, one per group column), for the rows `selection`
    // names (ascending) or, when it is null, every row of `count`: `out[i]` is the group of the i-th.
    void groups_of_selected(std::span<const types::ColumnArray* const> key_columns,
                            const std::uint32_t* selection, std::size_t count, std::vector<std::uint32_t>& out);
    // The same from a key in key form, `values()` giving the key to keep only when the group is new.
    template <class Values>
    std::size_t find_or_create_keyed(std::vector<eval::ScalarKey>& probe, Values&& values) {
        if (!has_group_columns()) return 0;
        if (!unindexed_.empty()) index_unindexed();
        if (const auto it = index_.find(probe); it != index_.end()) return it->second;
        return add_group(probe, values());
    }
    // A buffer the folds reuse for the groups of a batch's rows, so each batch does not fault in its own.
    std::vector<std::uint32_t>& row_groups_scratch() { return scratch_; }

  private:
    struct KeyHash {
        std::size_t operator()(const std::vector<eval::ScalarKey>& key) const noexcept;
    };
    std::size_t add_group(const std::vector<eval::ScalarKey>& probe, std::vector<types::ScalarValue> key);
    // A group appended under the limit and the reservation, in no index yet.
    std::size_t new_group(std::vector<types::ScalarValue> key);
    void index_unindexed();
    // Selected rows of one integer-like group column whose values lie in a small range: their groups by
    // offset.
    bool dense_row_groups(const types::ColumnArray& column, const std::uint32_t* selection, std::size_t count,
                          std::vector<std::uint32_t>& out);
    // The same for one text group column (plain or dictionary codes): texts hashed and compared straight
    // from the column's buffer, a dictionary's codes each looked up once per batch.
    bool text_row_groups(const types::ColumnArray& column, const std::uint32_t* selection, std::size_t count,
                         std::vector<std::uint32_t>& out);
    // The group of a text (`present`) or of the NULL that `text_` does not hold yet, made new while only
    // the side indexes made groups, else found or made by the hash index; `value` gives its output value.
    std::uint32_t text_group_miss(std::string_view text, std::uint64_t hash, bool present,
                                  const types::ColumnArray& column, std::size_t row);

    // For a single integer-like group column, a second index over the same groups: group + 1 (0: not met
    // yet) at value - `dense_base_`, over a range of `kDenseSpan` values, or up to `kDenseSpanMax` (16 MB of
    // slots) where it is at most `kDenseFill` times the groups met plus the batch's rows. The hash index stays
    // the one that creates groups; this one only saves its lookups.
    static constexpr std::int64_t kDenseSpan = std::int64_t{1} << 16;
    static constexpr std::int64_t kDenseSpanMax = std::int64_t{1} << 22;
    static constexpr std::int64_t kDenseFill = 4;
    std::vector<std::uint32_t> dense_;
    std::int64_t dense_base_ = 0;
    std::optional<eval::ScalarKey::Kind> dense_kind_;
    std::uint32_t dense_null_ = 0;
    // For a single text group column, a second index of the same kind: group numbers by text, each text
    // held once; `text_null_` as `dense_null_`. `text_codes_` is the group + 1 of each code of the batch's
    // dictionary (0: not looked up yet).
    std::unique_ptr<operators::aggregate_fast::TextGroupMap> text_;
    std::uint32_t text_null_ = 0;
    std::vector<std::uint32_t> text_codes_;
    // While every group came from the dense or the text index, a value that index has not met is new, so
    // it makes groups without a hash lookup and leaves them here; the hash index takes them before its
    // next lookup.
    bool only_dense_ = true;
    std::vector<std::pair<eval::ScalarKey, std::size_t>> unindexed_;
    std::vector<std::uint32_t> scratch_;

    std::uint64_t max_groups_ = std::numeric_limits<std::uint64_t>::max();
    std::uint64_t group_bytes_ = 0;  // what one group costs, roughly: its key twice, accumulators, index
    std::optional<common::MemoryReservation> reservation_;

    std::vector<MetaAccumulator> fresh_;
    std::size_t group_columns_ = 0;
    std::vector<std::vector<types::ScalarValue>> keys_;
    std::vector<MetaAccumulator> accumulators_;  // group after group, `fresh_.size()` each
    std::unordered_map<std::vector<eval::ScalarKey>, std::size_t, KeyHash> index_;
};

// The groups outgrew what the query memory pool would give the fold.
struct MetaFoldTooLarge {};

// How one fold answered its sources, for profiles and tests.
struct FoldRoads {
    std::uint64_t segments_pruned = 0;      // excluded by segment-wide statistics
    std::uint64_t segments_from_cache = 0;  // the column-sum cache
    std::uint64_t segments_from_stats = 0;  // segment-wide statistics
    std::uint64_t row_groups_from_stats = 0;
    std::uint64_t row_groups_from_runs = 0;
    std::uint64_t row_groups_decoded = 0;
    std::uint64_t in_memory_batches = 0;
    // Over the segments folded row group by row group: their row groups, and those no row of which can
    // pass by their statistics.
    std::uint64_t segments_by_row_group = 0;
    std::uint64_t row_groups_total = 0;
    std::uint64_t row_groups_pruned = 0;
    // The stored bytes of the chunks the row groups read (decoded or folded from runs) took.
    std::uint64_t bytes_read = 0;
    // Asked by the caller: decline a grouped fold without conditions that would decode row groups, since
    // the hash aggregate's typed road groups them faster (inside the scan's tasks at several threads).
    bool decline_decoded_groups = false;
    friend bool operator==(const FoldRoads&, const FoldRoads&) = default;
};

// What one query's fold hands to every segment: the group and argument columns, the scan's conditions
// (catalog positions) and what the accumulators need. `spec` is the working copy (with the hot-store
// cut-off, when there is one); it, `schema` and `aggregates` must outlive the context.
struct FoldContext {
    std::vector<std::uint64_t> group_columns;
    std::vector<types::ScalarValue> null_keys;
    std::vector<AggArg> agg_args;
    // The conditions' columns, then every argument column not yet listed.
    std::vector<std::uint64_t> read_columns;
    std::vector<std::uint64_t> predicate_columns;  // `ScanSpec::predicate_columns` of `spec`
    std::vector<std::uint64_t> compared_columns;   // the columns of `conditions.comparisons`, in order
    RowGroupConditions conditions;  // `conditions.comparisons`: the equalities as `Eq`, then the ranges
    const ScanSpec& spec;
    std::span<const types::ColumnDef> schema;
    std::span<const planner::AggregateExpr> aggregates;
    bool has_group_columns = false;
    bool has_sum = false;
    bool has_avg = false;
    FoldRoads* roads = nullptr;  // counted into when given

    bool has_filters() const {
        return !spec.equalities.empty() || !spec.ranges.empty() || !spec.in_lists.empty() ||
               spec.residual_filter.has_value();
    }
    bool has_sum_or_avg() const { return has_sum || has_avg; }
};

// What a table column is worth inside one segment.
struct AbsentColumn {
    enum class Kind : std::uint8_t { Present, Constant, Unfoldable };
    Kind kind = Kind::Present;
    types::ScalarValue value;  // for `Constant`: the column's literal default, or a NULL of its type
};
// Present when the segment holds the column (current or former name) or the position lies outside the
// schema; else the default decides: a literal or none (NULL) is `Constant`, CURRENT_TIMESTAMP `Unfoldable`.
AbsentColumn absent_column_value(std::span<const types::ColumnDef> schema,
                                 std::span<const types::ColumnDef> segment_columns, std::uint64_t position);

// Each listed position mapped to its segment position (`catalog_view::segment_column_positions`); with an
// empty table schema each position to itself. The mapping's errors pass through.
ColumnMap segment_column_map(std::span<const types::ColumnDef> schema,
                             std::span<const types::ColumnDef> segment_columns,
                             std::span<const std::uint64_t> positions);

// Whether the statistics `stats` of `rows` rows (at `column_map` positions) can answer every column
// argument of the accumulators: a constant column always; a stored one when its statistics have bounds
// for the rows that are not NULL, and never for MIN or MAX over FLOAT32 or FLOAT64, whose bounds leave
// NaN rows out.
bool stats_cover_arguments(std::span<const MetaAccumulator> accumulators, std::span<const AggArg> args,
                           std::span<const storage::segment::ColumnStats> stats, std::uint64_t rows,
                           const ColumnMap& column_map, const ConstantMap& constant_map);
// The same with each accumulator's argument place found beforehand (`places` pairs with `accumulators`).
bool stats_cover_arguments(std::span<const MetaAccumulator> accumulators, std::span<const ColumnPlace> places,
                           std::span<const storage::segment::ColumnStats> stats, std::uint64_t rows);

// Answers the aggregate, or none when the answer cannot be exact from what the metadata and memory hold
// (a table with a time-to-live, an equality on the first clustering column, a SUM or AVG over another
// type than the integers up to INT64, the floats and (AVG only) DECIMAL, a DISTINCT aggregate, an argument
// or group item that is not a plain column of the table, a segment that lacks a filtered column or whose
// added column's default is not constant, a segment that vanished or does not open): the caller then scans.
// One batch of one row per group (the group columns, then one column per aggregate); without GROUP BY
// exactly one row. Errors ("SUM overflow", reading and decoding errors) are thrown. The caller holds the
// table's content read gate; runs on its thread, planning, run-folding and decoding row groups on the
// data-parallel pool.
std::optional<types::RecordBatch> fold_grouped(
    const ScanSpec& spec, std::span<const planner::PlanExpr> group_by,
    std::span<const planner::AggregateExpr> aggregates, const storage::catalog::schema::TableMeta& meta,
    std::span<const types::ColumnDef> schema, const std::filesystem::path& table_dir,
    storage::segment_manager::SegmentManager& segments, const storage::memtable::MemtableStore& memtables,
    const storage::hot_store::HotStoreManager& hot_stores, const std::string& database);
// The same, counting into `roads` how each source was answered.
std::optional<types::RecordBatch> fold_grouped(
    const ScanSpec& spec, std::span<const planner::PlanExpr> group_by,
    std::span<const planner::AggregateExpr> aggregates, const storage::catalog::schema::TableMeta& meta,
    std::span<const types::ColumnDef> schema, const std::filesystem::path& table_dir,
    storage::segment_manager::SegmentManager& segments, const storage::memtable::MemtableStore& memtables,
    const storage::hot_store::HotStoreManager& hot_stores, const std::string& database, FoldRoads& roads);

namespace grouping {

// `NoMatch` for a non-NULL constant exactly when `segment_stats::bounds_might_match` is false; a column that
// is NULL in every row matches nothing; NULL bounds say nothing. A NULL constant never answers `AllMatch`
// (`Lt` and `Gt` `NoMatch`, the others `MayMatch`); FLOAT32 and FLOAT64 columns never answer `AllMatch`.
RangeMatch range_may_match(const ColumnComparison& comparison, const storage::segment::ColumnStats& stats);

// The accumulators of the group of `key`, created when missing (group 0 without group columns).
std::span<MetaAccumulator> group_for_key(MetaGroupTable& table, std::vector<types::ScalarValue> key);

// Per aggregate the batch position of its argument column, found by the table column's name; none for `*`
// and for a column the batch lacks.
std::vector<std::optional<std::size_t>> aggregate_positions(std::span<const AggArg> args,
                                                            std::span<const types::ColumnDef> schema,
                                                            const types::RecordBatch& batch);
// Per group column its batch position; none when one is missing.
std::optional<std::vector<std::size_t>> group_positions(std::span<const std::uint64_t> group_columns,
                                                        std::span<const types::ColumnDef> schema,
                                                        const types::RecordBatch& batch);
// The values of the group columns at `row`, in order.
std::vector<types::ScalarValue> row_key(std::span<const std::size_t> group_positions,
                                        const types::RecordBatch& batch, std::size_t row);

// Folds a batch whose columns are found by name; false (nothing added) when it lacks a group column.
bool fold_batch(MetaGroupTable& table, std::span<const std::uint64_t> group_columns,
                std::span<const AggArg> args, std::span<const types::ColumnDef> schema,
                const types::RecordBatch& batch);
// Folds a batch with known positions: whole columns into one group when the group columns hold one key in
// every row (all NULL, or one value and no NULL; never for float columns, whose NaN rows a minimum and
// maximum leave out), else row by row. Accumulators beyond `agg_positions` are not touched.
void fold_batch_columns(MetaGroupTable& table, std::span<const std::size_t> group_positions,
                        std::span<const std::optional<std::size_t>> agg_positions,
                        const types::RecordBatch& batch);

// Folds the rows `selection` names (ascending; every row of `count` when null) of plain columns held
// elsewhere, the group columns at `group_positions` and the aggregates' at `agg_positions`, row by row
// as `fold_batch_columns` folds a batch of just those rows that has more than one key.
void fold_selected_rows(MetaGroupTable& table, std::span<const types::ColumnArray* const> columns,
                        std::span<const std::size_t> group_positions,
                        std::span<const std::optional<std::size_t>> agg_positions, const std::uint32_t* selection,
                        std::size_t count);
// Whether those rows hold one key in every group column, where `fold_batch_columns` would fold a batch of
// them whole into one group (and sum floats in another order): such rows take that road instead.
bool selected_rows_share_key(std::span<const types::ColumnArray* const> columns,
                             std::span<const std::size_t> group_positions, const std::uint32_t* selection,
                             std::size_t count);

// One row per group in creation order: the group columns (name, type, scale and precision of the table's
// column; nullable) and then `planner::output_column` of each aggregate. `push_scalar`'s type errors
// pass through.
types::RecordBatch build_output(MetaGroupTable&& table, std::span<const std::uint64_t> group_columns,
                                std::span<const planner::AggregateExpr> aggregates,
                                std::span<const types::ColumnDef> schema);

}  // namespace grouping
}  // namespace korvel::sql::execution::scan::aggregate_meta
