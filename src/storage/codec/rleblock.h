#pragma once
// COUNT, SUM, MIN and MAX of one column answered from the runs of an Rle or DeltaRle chunk, one step per
// run, under comparison conditions on the same column.

#include <cstdint>
#include <optional>
#include <span>

#include "types/scalar_value.h"

namespace korvel::storage::codec::rleblock {

// One pushed condition: the run value compared with a bound.
struct RunCondition {
    std::uint8_t kind = 2;  // 0 integer bound, 1 floating-point bound, 2 not usable (no run satisfies it)
    std::uint8_t op = 0;    // 0 =, 1 <, 2 <=, 3 >, 4 >=
    double float_bound = 0.0;
    __int128 int_bound = 0;
};

// The fold of the runs that satisfy every condition; all zero when `matched` is false.
struct RunFold {
    std::uint64_t rows = 0;
    std::int64_t sum = 0;
    std::int64_t min = 0;
    std::int64_t max = 0;
    bool matched = false;
    friend bool operator==(const RunFold&, const RunFold&) = default;
};

RunCondition condition_from_constant(const types::ScalarValue& constant, std::uint8_t op);

// The fold of an Rle or DeltaRle block; none (not applicable) for any other block, and when the sum does
// not fit in 64 bits, so that the caller decodes the chunk instead.
std::optional<RunFold> decode_runs(std::span<const std::uint8_t> block, std::span<const RunCondition> conditions);

// The folds of the two payloads (after the kind byte); capacity = 8 x the bitmap length.
std::optional<RunFold> decode_rle_runs(std::span<const std::uint8_t> payload, std::span<const RunCondition> conditions,
                                       std::uint64_t capacity);
std::optional<RunFold> decode_delta_rle_runs(std::span<const std::uint8_t> payload,
                                             std::span<const RunCondition> conditions, std::uint64_t capacity);

}  // namespace korvel::storage::codec::rleblock
