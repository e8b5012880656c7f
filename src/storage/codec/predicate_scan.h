#pragma once
// Equality lookups on one column chunk without the general decoding path: plain values are compared where
// they lie, Dictionary blocks are answered from their dictionary and codes, other adaptive kinds are
// decoded first.

#include <cstdint>
#include <span>
#include <vector>

#include "types/column_array.h"
#include "types/column_def.h"
#include "types/scalar_value.h"

namespace korvel::storage::codec::predicate_scan {

// Ascending positions of the rows equal to `constant`. A NULL constant or one of another type matches
// nothing (callers convert their keys to the column's type first).
std::vector<std::uint64_t> scan_block(std::span<const std::uint8_t> block, std::uint64_t rows,
                                      const types::ColumnDef& column, const types::ScalarValue& constant);

// Whether a row equals the constant: same type, both non-NULL; floats by IEEE equality, VARCHAR by bytes,
// BLOB and VECTOR never.
bool row_equals_constant(const types::ColumnArray& column, const types::ScalarValue& constant, std::uint64_t row);

}  // namespace korvel::storage::codec::predicate_scan
