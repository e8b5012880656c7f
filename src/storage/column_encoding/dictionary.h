#pragma once
// Dictionary payload of VARCHAR chunks: the distinct values in order of first appearance, then one u32
// code per non-NULL row.

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "types/bitmap.h"
#include "types/column_array.h"

namespace korvel::storage::column_encoding {

struct DictionaryCandidate {
    std::vector<std::uint8_t> payload;
    std::uint64_t plain_size = 0;  // sum of 4 + length over the non-NULL values
};

// None when the slice has fewer than 128 non-NULL values or at least half of them are distinct.
std::optional<DictionaryCandidate> encode_dictionary(const types::VarCharArray& column, std::uint64_t start,
                                                     std::uint64_t count);

// A plain VARCHAR column, or with `keep_dictionary` its dictionary form. `nulls` is only read.
types::ColumnArray decode_dictionary(std::span<const std::uint8_t> payload, std::uint64_t rows,
                                     const types::Bitmap& nulls, bool keep_dictionary);

}  // namespace korvel::storage::column_encoding
