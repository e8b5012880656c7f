#pragma once
// The aggregate window functions (COUNT, SUM, AVG, MIN and MAX, each optionally DISTINCT, and COUNT(*)):
// for every row of a partition the frame it covers, and one sliding accumulator per partition that takes
// in the rows entering the frame and gives back the rows leaving it, so a row costs the rows that moved
// and the bound searches, never the whole frame. A plain column argument of a fixed-width type slides
// over the column's elements; every other argument over its evaluated values. Used by the window
// operator, on its thread.

#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <span>

#include "base/error.h"
#include "sql/execution/operators/window/key_order.h"
#include "sql/execution/sort/compare_scalars.h"
#include "sql/planner/plan.h"
#include "types/column_array.h"
#include "types/data_type.h"
#include "types/record_batch.h"
#include "types/scalar_value.h"

namespace korvel::sql::execution::operators::window {

// `Sql` "window aggregate integer overflow".
DbError integer_overflow_error();

// The window's value order (NULL first), for the multiset of MIN, MAX and DISTINCT.
struct ScalarLess {
    bool operator()(const types::ScalarValue& a, const types::ScalarValue& b) const {
        return sort::compare_scalars(a, b, sort::nulls_first) < 0;
    }
};

// The sliding state of one aggregate function over one partition. Plain value; one thread.
class WindowAccumulator {
  public:
    // `avg_scale`: the 10^scale an AVG over DECIMAL values divides by, none otherwise.
    WindowAccumulator(planner::AggFunc func, bool distinct, types::DataType output_type,
                      std::optional<std::int32_t> avg_scale)
        : avg_scale_(avg_scale), output_type_(output_type), func_(func), distinct_(distinct) {}

    // A value entering (`entering`) or leaving the frame; NULL changes nothing. Throws
    // `integer_overflow_error` when the integer sum leaves 128 bits.
    void update(const types::ScalarValue& v, bool entering);
    // The result over the current frame. A SUM of INT64, DECIMAL or INTERVAL beyond the 64-bit range throws
    // `integer_overflow_error`.
    types::ScalarValue finish() const;

  private:
    __int128 int_sum_ = 0;
    double float_sum_ = 0;
    std::uint64_t count_ = 0;
    std::uint64_t nan_count_ = 0;
    std::uint64_t pos_inf_count_ = 0;
    std::uint64_t neg_inf_count_ = 0;
    // Kept only for MIN, MAX and DISTINCT calls.
    std::map<types::ScalarValue, std::uint64_t, ScalarLess> values_;
    std::optional<std::int32_t> avg_scale_;
    types::DataType output_type_;
    planner::AggFunc func_;
    bool distinct_;
};

// Where a RANGE frame's offset bound falls: the first order key's numbers and the unit of the offset
// (10^scale for a DECIMAL key, whose values are stored integers; 1 otherwise).
struct RangeKey {
    const KeyColumn* key = nullptr;
    double unit = 1;
};

// `window::range_offset_bound`: the sorted index in [ps, pe] where the bound `n` PRECEDING or FOLLOWING of
// the row at index `p` falls; none when there is no order key or the row's key is no number (its peers
// frame it then).
std::optional<std::size_t> range_offset_bound(std::span<const std::uint32_t> positions, const RangeKey& key,
                                              std::size_t ps, std::size_t pe, std::size_t p, std::uint64_t n,
                                              bool is_start, bool is_preceding);

// The output column (type `output_type`, one value per row of `batch` in row order) of an aggregate
// window function whose rows `order` sorted into `positions`. Errors of evaluating the argument, of the
// sums and of cancellation (every 1,024 sorted indexes) are thrown.
types::ColumnArray evaluate_aggregate(const planner::WindowFuncPlan& func,
                                      const planner::WindowFuncKind::Aggregate& agg,
                                      const types::RecordBatch& batch, const RowOrder& order,
                                      std::span<const std::uint32_t> positions, types::DataType output_type);

}  // namespace korvel::sql::execution::operators::window
