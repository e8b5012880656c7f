#pragma once
// The plain block of the active segment writer, which compresses the result itself.

#include <cstdint>
#include <vector>

#include "types/column_array.h"

namespace korvel::storage::column_encoding {

// A column without any NULL gets L = 0 and no bitmap; otherwise the bitmap of the range. Never fails.
std::vector<std::uint8_t> encode_plain(const types::ColumnArray& column, std::uint64_t start, std::uint64_t count);

}  // namespace korvel::storage::column_encoding
