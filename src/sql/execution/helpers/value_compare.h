#pragma once
// LIKE for one value, the orderings and equality of the row-at-a-time DML evaluator, and the reordering
// of a batch by key columns before a clustered insert. Pure functions; any thread.

#include <compare>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

#include "types/record_batch.h"
#include "types/scalar_value.h"

namespace korvel::sql::planner {
class LikePattern;
}

namespace korvel::sql::execution::helpers::scalar_utils {

// SQL LIKE over Unicode characters: "%" any run, "_" one character, "\" escapes "%", "_" and "\" (before
// any other character, or at the end, it is a literal backslash). A NULL value never matches; other
// types match by their text form.
bool value_like(const types::ScalarValue& value, std::string_view pattern);
bool value_like(const types::ScalarValue& value, const planner::LikePattern& pattern);

// Numbers across types (floats as binary64, integers and DECIMAL exactly); two values of one other type
// by value (false before true, temporal values by their stored integers, texts and bytes bytewise). None
// for a NULL side, a NaN, vectors and mixed kinds.
std::optional<std::weak_ordering> compare_values(const types::ScalarValue& a, const types::ScalarValue& b);

// SQL `=` of the evaluator: any two integer types by number; otherwise same type and `ScalarValue::eq`
// (two NULLs of one type are equal, NaN never).
bool values_equal(const types::ScalarValue& a, const types::ScalarValue& b);

// The batch's rows stably ordered by the key columns (NULL last; `descending[k]` reverses key k, absent
// flags ascend). A position beyond the columns is an internal fault.
types::RecordBatch sort_batch(const types::RecordBatch& batch, std::span<const std::uint64_t> keys,
                              std::span<const bool> descending);

}  // namespace korvel::sql::execution::helpers::scalar_utils
