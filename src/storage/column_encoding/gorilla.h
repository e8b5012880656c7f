#pragma once
// GorillaXor payload: each value's bit pattern XORed with the previous one, the XOR's leading and trailing
// zero bits left out against a window carried from record to record. Width 32 for FLOAT32, 64 for
// FLOAT64 and DECIMAL.

#include <cstdint>
#include <span>
#include <vector>

#include "types/bitmap.h"
#include "types/column_array.h"
#include "types/data_type.h"

namespace korvel::storage::column_encoding {

// Never fails; FLOAT32 patterns come zero-extended.
std::vector<std::uint8_t> encode_gorilla(std::span<const std::uint64_t> patterns, unsigned width);

// At most `nonnull` patterns; `Storage` "bit reader exhausted" when a record runs past the payload.
std::vector<std::uint64_t> decode_gorilla_bits(std::span<const std::uint8_t> payload, unsigned width,
                                               std::uint64_t nonnull);

// The same straight into a column's values: `out` holds room for `nonnull` floats (FLOAT32), doubles
// (FLOAT64) or 64-bit integers (DECIMAL). Returns the count written.
std::size_t decode_gorilla_into(std::span<const std::uint8_t> payload, types::DataType type, std::uint64_t nonnull,
                                void* out);

// Places the patterns on the non-NULL rows of a FLOAT32, FLOAT64 or DECIMAL column.
types::ColumnArray materialize_gorilla(std::vector<std::uint64_t> patterns, std::uint64_t rows, types::DataType type,
                                       types::Bitmap nulls);

}  // namespace korvel::storage::column_encoding
