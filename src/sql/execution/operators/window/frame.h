#pragma once
// The aggregate window functions (COUNT, SUM, AVG, MIN and MAX, each optionally DISTINCT, and COUNT(*)):
// for every row of a partition the frame it covers, and one sliding accumulator per partition that takes
// in the rows entering the frame and gives back the rows leaving it, so a row costs the rows that moved
// and the bound searches, never the whole frame. An argument of a fixed-width type slides over its
// column's elements (MIN and MAX over a queue of the frame's candidates, since frames only move forward);
// DISTINCT calls and the other types over its values. Used by the window operator, on its thread.

#include <cstddef>
#include <cstdint>
#include <limits>
#include <map>
#include <optional>
#include <span>

#include "base/error.h"
#include "sql/execution/operators/window/key_order.h"
#include "sql/planner/plan.h"
#include "types/column_array.h"
#include "types/compare_scalars.h"
#include "types/data_type.h"
#include "types/record_batch.h"
#include "types/scalar_value.h"

namespace korvel::sql::execution::operators::window {

// `Sql` "window aggregate integer overflow".
DbError integer_overflow_error();

// The window's value order (NULL first), for the multiset of MIN, MAX and DISTINCT.
struct ScalarLess {
    bool operator()(const types::ScalarValue& a, const types::ScalarValue& b) const {
        return types::compare_scalars(a, b, types::nulls_first) < 0;
    }
};

// The counters a frame SUM or AVG slides: integers and DECIMAL's stored integers in 128 bits, finite
// floats in a double, NaN and the infinities counted, so that their leaving is exact.
struct FrameSums {
    // The 128-bit integer sum as int_high x 2^64 + int_low, the low word signed: an addition costs one add
    // and an overflow test, and the sum fits 64 bits exactly when int_high is 0.
    std::int64_t int_low = 0;
    std::int64_t int_high = 0;
    double float_sum = 0;
    std::uint64_t count = 0;
    std::uint64_t nan_count = 0;
    std::uint64_t pos_inf_count = 0;
    std::uint64_t neg_inf_count = 0;

    __int128 int_sum() const { return static_cast<__int128>(int_high) * kWord + int_low; }
    void set_int_sum(__int128 v) {
        int_low = static_cast<std::int64_t>(static_cast<std::uint64_t>(v));
        int_high = static_cast<std::int64_t>((v - int_low) >> 64);  // an exact multiple of 2^64
    }
    // `kSign` (and `sign`) +1 for a value entering the frame, -1 for one leaving it. The integer sum cannot
    // leave 128 bits within a frame of fewer than 2^32 values.
    template <int kSign>
    void add_int(std::int64_t v) {
        if constexpr (kSign > 0) {
            if (__builtin_add_overflow(int_low, v, &int_low)) int_high += v < 0 ? -1 : 1;
        } else {
            if (__builtin_sub_overflow(int_low, v, &int_low)) int_high += v < 0 ? 1 : -1;
        }
    }
    template <int kSign>
    void add_uint(std::uint64_t u) {
        constexpr std::uint64_t kTop = std::uint64_t{1} << 63;
        if (u < kTop) {
            add_int<kSign>(static_cast<std::int64_t>(u));
            return;
        }
        // 2^63 and the rest.
        add_int<kSign>(static_cast<std::int64_t>(u - kTop));
        add_int<kSign>(std::numeric_limits<std::int64_t>::max());
        add_int<kSign>(1);
    }
    void add_float(double d, int sign) {
        std::uint64_t* counter = nullptr;
        if (d != d) {
            counter = &nan_count;
        } else if (d >= kInfinity) {
            counter = &pos_inf_count;
        } else if (d <= -kInfinity) {
            counter = &neg_inf_count;
        }
        if (counter != nullptr) {
            *counter += static_cast<std::uint64_t>(sign);
        } else if (sign > 0) {
            float_sum += d;
        } else {
            float_sum -= d;
        }
    }
    // NaN wins, then +infinity against -infinity, then either infinity, then the integer sum plus the
    // finite floats.
    double float_total() const {
        if (nan_count > 0 || (pos_inf_count > 0 && neg_inf_count > 0)) return __builtin_nan("");
        if (pos_inf_count > 0) return kInfinity;
        if (neg_inf_count > 0) return -kInfinity;
        return static_cast<double>(int_sum()) + float_sum;
    }
    // The integer sum as INT64; beyond its range `integer_overflow_error`.
    std::int64_t int64_sum() const {
        if (int_high != 0) [[unlikely]] throw integer_overflow_error();
        return int_low;
    }

    static constexpr double kInfinity = __builtin_huge_val();
    static constexpr __int128 kWord = static_cast<__int128>(1) << 64;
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
    FrameSums sums_;
    // Kept only for MIN, MAX and DISTINCT calls.
    std::map<types::ScalarValue, std::uint64_t, ScalarLess> values_;
    std::optional<std::int32_t> avg_scale_;
    types::DataType output_type_;
    planner::AggFunc func_;
    bool distinct_;
};

// Where a RANGE frame's offset bound falls: the first order key and the unit of the offset (10^scale for a
// DECIMAL key, whose values are stored integers; 1 otherwise).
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
