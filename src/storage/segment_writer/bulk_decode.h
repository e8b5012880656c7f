#pragma once
// Columns of a parsed bulk payload as column arrays, single values or sums. Every length prefix and slot
// is checked against the payload before it is read; malformed columns are `Protocol` errors. Pure; any
// thread.

#include <cstdint>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "storage/bulk_payload/bulk_payload.h"
#include "types/column_array.h"
#include "types/column_def.h"
#include "types/record_batch.h"
#include "types/scalar_value.h"

namespace korvel::storage::segment_manager::helpers {

// (start past the length prefix, length) per row; NULL rows of a walked column get (0, 0).
using VariableRanges = std::vector<std::pair<std::uint64_t, std::uint64_t>>;

// None for a fixed-width type; the column's own ranges when it carries them, else a walk of the length
// prefixes of its non-NULL rows.
std::optional<VariableRanges> bulk_variable_ranges(const bulk_payload::BulkColumn& column, std::uint64_t rows);
// The fixed-width value at `offset`; none when the slot does not fit.
std::optional<types::ScalarValue> read_bulk_fixed_value(std::span<const std::uint8_t> payload, std::uint64_t offset,
                                                        types::DataType t);
// Row `row` (the NULL of the column type for a NULL row). `ranges` are the whole column's when given.
types::ScalarValue bulk_column_value(const bulk_payload::BulkColumn& column, std::uint64_t row,
                                     const VariableRanges* ranges);
types::ColumnArray decode_bulk_column(const bulk_payload::BulkColumn& column, std::uint64_t rows);
types::RecordBatch decode_bulk_payload(const bulk_payload::BulkPayload& payload,
                                       const std::vector<types::ColumnDef>& schema);
// Wrapping sum of the non-NULL values of the summed integer types; 0 for the others.
std::int64_t bulk_column_integer_sum(std::uint64_t rows, const bulk_payload::BulkColumn& column);

}  // namespace korvel::storage::segment_manager::helpers
