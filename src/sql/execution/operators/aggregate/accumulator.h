#pragma once
// The per-group, per-aggregate state of the hash aggregation, as it is spilled and merged back.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <unordered_set>
#include <variant>
#include <vector>

#include "sql/parser/ast_enums.h"
#include "types/scalar_value.h"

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

struct ByteStringHash {
    std::size_t operator()(const std::vector<std::uint8_t>& bytes) const noexcept;
};
// The value keys met by a DISTINCT aggregate, each held once.
using ByteStringSet = std::unordered_set<std::vector<std::uint8_t>, ByteStringHash>;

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
// An aggregate with DISTINCT: `func` is applied to the distinct value keys in `seen` at the end.
struct Distinct {
    AggFunc func = AggFunc::Count;
    ByteStringSet seen;
    bool is_count_star = false;
    friend bool operator==(const Distinct&, const Distinct&) = default;
};

}  // namespace accumulator_state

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

    friend bool operator==(const Accumulator&, const Accumulator&) = default;
};

}  // namespace korvel::sql::execution::operators::aggregate
