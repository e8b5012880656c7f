#pragma once
// Statistics of column chunks (one pass over a chunk's rows: minimum, maximum, NULL count, distinct values,
// bloom filter, sum) and of whole segments (merged from the row groups' statistics). Pure functions; any
// thread.

#include <compare>
#include <cstdint>
#include <optional>
#include <vector>

#include "storage/segment/bloom.h"
#include "storage/segment/footer.h"
#include "types/array/analytics/compare_columns.h"
#include "types/column_array.h"
#include "types/scalar_value.h"

namespace korvel::storage::segment {

// What a column's statistics over a range of rows say about `column op constant`: no row satisfies it,
// some may, or every row does.
enum class RangeMatch : std::uint8_t { NoMatch = 0, MayMatch = 1, AllMatch = 2 };

struct ColumnChunkStats {
    std::optional<BloomFilter> bloom;                          // present when asked for
    std::optional<std::vector<types::ScalarValue>> value_set;  // distinct non-NULL values, unordered
    std::optional<types::ScalarValue> min;                     // absent when no non-NULL row was visited
    std::optional<types::ScalarValue> max;
    std::uint64_t null_count = 0;
    // Sum of the non-NULL values of the integer and DECIMAL types, in wrapping arithmetic (the stored
    // form); 0 for every other type.
    std::int64_t sum = 0;
};

namespace writer {

// Float minima and maxima leave NaN out unless every value is NaN, so a single NaN cannot make a chunk's
// bounds useless for pruning.
ColumnChunkStats compute_column_chunk_stats(const types::ColumnArray& column, std::uint64_t start,
                                            std::uint64_t count, bool build_bloom);

}  // namespace writer

namespace segment_stats {

// Segment-level statistics from the row groups' own: empty without row groups, else n entries. A column
// without any non-NULL bound gets NULL INT64 bounds. NaN bounds are kept only when nothing else is.
std::vector<ColumnStats> merge_row_group_stats(const std::vector<RowGroupMeta>& row_groups, std::uint64_t n);

// `merge_row_group_stats` kept group by group, for a writer whose groups only grow: after `add` of groups
// 0..k in order, `stats` equals merge_row_group_stats of those groups.
class RowGroupStatsMerger {
  public:
    explicit RowGroupStatsMerger(std::uint64_t columns) : columns_(static_cast<std::size_t>(columns)) {}
    void add(const RowGroupMeta& group);
    std::uint64_t groups() const { return groups_; }
    std::vector<ColumnStats> stats() const;

  private:
    struct Column {
        std::optional<types::ScalarValue> min, max, nan_bound;
        std::uint64_t null_count = 0;
        std::uint64_t row_count = 0;
        bool unknown = false;  // some group had values but no bounds
    };
    std::vector<Column> columns_;
    std::uint64_t groups_ = 0;
};

// The stored sums wrap on overflow and a wrapped value looks like any other, so a consumer takes a sum
// only when the chunk's bounds prove that no partial sum can have left the 64-bit range; otherwise it
// decodes. `trusted_chunk_sum` answers for one chunk, `trusted_column_sum` adds the groups' trusted sums
// with checked arithmetic. None for types that keep no sum and for footers without sums.
std::optional<std::int64_t> trusted_chunk_sum(const RowGroupMeta& group, std::size_t column,
                                              types::DataType t);
std::optional<std::int64_t> trusted_column_sum(const std::vector<RowGroupMeta>& row_groups,
                                               std::size_t column, types::DataType t);

// True when the column type keeps a sum in the footer.
bool has_column_sum(types::DataType t);

// Whether a chunk's value set admits an equality constant of the column's type. Value sets key floats by
// bit pattern while equality holds 0.0 = -0.0, so a zero matches either pattern; NULL and NaN constants
// (a vector with a NaN element too) never rule a chunk out.
bool value_set_might_contain(const std::vector<types::ScalarValue>& set, const types::ScalarValue& constant);

// Whether a chunk whose non-NULL, non-NaN values lie in [min, max] (absent: no non-NULL value; NaN
// bounds: only NaN values) may hold a row that the column-against-constant kernels select for `op`. It
// answers as the kernels compare (value_order / compare_with_constant): a constant of another type meets
// the bounds by number, NULL and NaN constants select nothing but through IEEE `<>`, and `<>` against a
// float constant of the column's type keeps every chunk, since its NaN rows are unequal to everything.
bool bounds_might_match(const std::optional<types::ScalarValue>& min, const std::optional<types::ScalarValue>& max,
                        types::analytics::CompareOp op, const types::ScalarValue& constant);

// The zone test of a range's statistics against `column op constant`, op coded 0 =, 1 <, 2 <=, 3 >, 4 >=
// (any other code: MayMatch). With non-NULL bounds and a non-NULL constant it answers NoMatch exactly
// when `bounds_might_match` is false; every row of a column that is all NULL fails. A NULL constant with
// < or > holds for no row; with =, <= or >= it stays MayMatch, since UPDATE and DELETE write IS NOT NULL as
// "= NULL". AllMatch needs a range without NULLs and never holds for a float column, whose NaN rows the
// bounds leave out.
RangeMatch zone_match(const ColumnStats& stats, std::uint8_t op, const types::ScalarValue& constant);

}  // namespace segment_stats
}  // namespace korvel::storage::segment
