#pragma once
// The binary result payload: a result set column by column (descriptors, the row count, then per column
// its null flags and its raw values), the body of BINARY_RESULT, RESULT_CHUNK and change pushes.

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "types/column_def.h"
#include "types/record_batch.h"

namespace korvel::protocol::result {

// Every batch follows `columns` (a schema's columns). A result whose row count or a section of which does
// not fit its u32 field is refused with a `Protocol` error; real results stay far below (frame limits).
// `reserve_extra` bytes of room are left after the payload for what the caller appends (a trailer), so
// that appending them does not move it.
std::vector<std::uint8_t> encode_batches(std::span<const types::ColumnDef> columns,
                                         std::span<const types::RecordBatch> batches, std::size_t reserve_extra = 0);

}  // namespace korvel::protocol::result
