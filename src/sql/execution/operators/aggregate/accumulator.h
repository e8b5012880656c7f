#pragma once
// The per-group, per-aggregate state of the hash aggregation, as it is spilled and merged back.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <algorithm>
#include <unordered_set>
#include <variant>
#include <vector>

#include "sql/execution/operators/aggregate/distinct_set.h"
#include "sql/parser/ast_enums.h"
#include "types/data_type.h"
#include "types/scalar_value.h"

namespace korvel::types {
class RecordBatch;
struct ColumnDef;
}  // namespace korvel::types
namespace korvel::sql::planner {
struct AggregateExpr;
}  // namespace korvel::sql::planner

namespace korvel::sql::execution::operators::aggregate {

using parser::AggFunc;

// What a COUNT counts: every row, or the values of one input column.
struct CountArg {
    struct Star {
        friend bool operator==(const Star&, const Star&) = default;
    };
    struct Column {
        std::size_t index = 0;
        friend bool operator==(const Column&, const Column&) = default;
    };
    std::variant<Star, Column> value;

    static CountArg star() { return {Star{}}; }
    static CountArg column(std::size_t index) { return {Column{index}}; }
    friend bool operator==(const CountArg&, const CountArg&) = default;
};

// SipHash-1-3 of key bytes under the per-process seed: group keys and DISTINCT values are user data, so
// every group index and `seen` set hashes with it. Transparent, so a scratch buffer looks up without a copy.
struct ByteStringHash {
    using is_transparent = void;
    std::size_t operator()(std::span<const std::uint8_t> bytes) const noexcept;
    std::size_t operator()(const std::vector<std::uint8_t>& bytes) const noexcept {
        return (*this)(std::span<const std::uint8_t>(bytes));
    }
};
struct ByteStringEqual {
    using is_transparent = void;
    bool operator()(std::span<const std::uint8_t> a, std::span<const std::uint8_t> b) const noexcept {
        return std::ranges::equal(a, b);
    }
};
// The value keys met by a DISTINCT aggregate, each held once.
using ByteStringSet = std::unordered_set<std::vector<std::uint8_t>, ByteStringHash, ByteStringEqual>;

// The variants of `Accumulator`, declared outside it so that their member defaults are usable in its own.
namespace accumulator_state {

struct Count {
    std::uint64_t count = 0;
    CountArg col;
    friend bool operator==(const Count&, const Count&) = default;
};
// MIN and MAX: absent until the first value.
struct Min {
    std::optional<types::ScalarValue> value;
    friend bool operator==(const Min&, const Min&) = default;
};
struct Max {
    std::optional<types::ScalarValue> value;
    friend bool operator==(const Max&, const Max&) = default;
};
// SUM over integers and the unscaled digits of DECIMAL.
struct SumI {
    std::optional<std::int64_t> sum;
    friend bool operator==(const SumI&, const SumI&) = default;
};
// SUM over FLOAT32 and FLOAT64.
struct SumF {
    std::optional<double> sum;
    friend bool operator==(const SumF&, const SumF&) = default;
};
// AVG: NULL unless `any` and `count` > 0; the result is sum / count / 10^decimal_scale.
struct Avg {
    double sum = 0.0;
    std::uint64_t count = 0;
    bool any = false;
    std::optional<std::int32_t> decimal_scale;
    friend bool operator==(const Avg&, const Avg&) = default;
};
// An aggregate with DISTINCT: `func` is applied to the distinct value keys at the end. A whole batch of a
// fixed-width argument goes into `fixed` by its key bits; single rows and every other argument go into
// `seen` as key bytes. The values are the union of both (`distinct_keys`).
struct Distinct {
    AggFunc func = AggFunc::Count;
    ByteStringSet seen;
    bool is_count_star = false;
    FixedDistinctSet fixed;
    // What the keys of `seen` hold, counted as this accumulator adds them while `seen` has `seen_counted`
    // keys; a change made elsewhere shows as another size, and the keys are then weighed again.
    mutable std::uint64_t seen_bytes = 0;
    mutable std::uint64_t seen_counted = 0;
    friend bool operator==(const Distinct& a, const Distinct& b) {
        return a.func == b.func && a.seen == b.seen && a.is_count_star == b.is_count_star && a.fixed == b.fixed;
    }
};

}  // namespace accumulator_state

// An aggregate call rebound onto the columns of the input batches: its argument is a position in the
// batch, or none for COUNT(*) and for an argument that names no column of the batch.
struct BoundCall {
    AggFunc func = AggFunc::Count;
    bool distinct = false;
    std::optional<std::size_t> column;
};

// The type and scale a call's argument has among `input`: its column's, or INT64 and 0 for anything but
// a column reference inside `input`.
struct ArgType {
    types::DataType type = types::DataType::Int64;
    std::uint32_t scale = 0;
};
ArgType arg_type(const planner::AggregateExpr& call, std::span<const types::ColumnDef> input);
// The call over the batch's columns; the argument must be a column reference or `*` (the planner
// computes any other argument into a column below the aggregate).
BoundCall bind_call(const planner::AggregateExpr& call, std::size_t batch_columns);

// Plain value; one per group and aggregate, owned by the aggregation.
struct Accumulator {
    using Count = accumulator_state::Count;
    using Min = accumulator_state::Min;
    using Max = accumulator_state::Max;
    using SumI = accumulator_state::SumI;
    using SumF = accumulator_state::SumF;
    using Avg = accumulator_state::Avg;
    using Distinct = accumulator_state::Distinct;

    std::variant<Count, Min, Max, SumI, SumF, Avg, Distinct> state;

    // A fresh state for `call` over an argument of type `arg`.
    static Accumulator make(const planner::AggregateExpr& call, ArgType arg);

    // Folds one row (grouped) or a whole batch (ungrouped) in; fail only with "SUM overflow", and a SUM
    // over a type it cannot add with "SUM is not supported for {} values".
    // `threads` bounds the pool threads a DISTINCT call's batch may spread over.
    void update_row(const types::RecordBatch& batch, std::size_t row, const BoundCall& call);
    void update_batch(const types::RecordBatch& batch, const BoundCall& call, std::size_t threads = 1);

    // The call's result; a `Distinct` SUM whose total leaves the INT64 range throws "SUM overflow".
    types::ScalarValue finish(ArgType arg) const;

    // Bytes charged to the memory budget for this state.
    std::uint64_t memory_size() const;

    friend bool operator==(const Accumulator&, const Accumulator&) = default;
};

// Whether MIN (or MAX, `max`) over `held` so far takes `v` instead: by the total order of the sorts, and of
// -0.0 and 0.0, which that order holds equal, MIN keeps -0.0 and MAX 0.0, so the answer does not depend
// on which one came first (the order rows meet a partition of a parallel aggregation).
bool extreme_takes(bool max, const types::ScalarValue& v, const types::ScalarValue& held);

// One fresh accumulator per call, in call order, typed from the planned input columns.
std::vector<Accumulator> new_accumulators(std::span<const planner::AggregateExpr> calls,
                                          std::span<const types::ColumnDef> input);

}  // namespace korvel::sql::execution::operators::aggregate
