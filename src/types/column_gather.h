#pragma once
// Internal to the row-copying operations: gathering rows of a column into a plain destination of the
// same type with the payload of NULL rows chosen by the caller.

#include <cstdint>
#include <span>

#include "types/column_array.h"

namespace korvel::types {

// Rows `indices` of a plain `source` behind the rows of the plain `dest` (same variant). With
// `zero_nulls`, NULL rows get the zero or empty payload that `push_null` writes; otherwise the stored one.
void gather_plain_rows(const ColumnArray& source, ColumnArray& dest, std::span<const std::uint32_t> indices,
                       bool zero_nulls);
// Rows `indices` of any column behind `dest` (made plain first), NULL rows zero or empty; types must
// agree. The form in which views copy their rows, chunk by chunk.
void gather_rows_zeroing_nulls(const ColumnArray& source, ColumnArray& dest,
                               std::span<const std::uint32_t> indices);

}  // namespace korvel::types
