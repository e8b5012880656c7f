#pragma once
// The chunk encoder of the segment writer: the adaptive block of a row range and its stored form (raw,
// compressed, or replaced by the compressed plain block), chosen on real byte counts.

#include <cstdint>
#include <vector>

#include "types/column_array.h"

namespace korvel::storage::codec::writer {

struct EncodedChunk {
    std::vector<std::uint8_t> bytes;    // a zstd frame or a raw block
    std::uint64_t uncompressed_len = 0;  // length of the block inside `bytes`
};

// Encodes rows start .. start + count - 1; `Storage` "zstd compress error: {}" when compression fails.
EncodedChunk encode_column_chunk(const types::ColumnArray& column, std::uint64_t start, std::uint64_t count,
                                 int level, bool allow_raw);

}  // namespace korvel::storage::codec::writer
