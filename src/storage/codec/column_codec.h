#pragma once
// The column codec: plain blocks of a row range, and the decoders that turn a block (plain or adaptive)
// back into a column, whole or at selected rows. Pure functions; any number of threads may use them.

#include <cstdint>
#include <span>
#include <vector>

#include "storage/codec/block_format.h"
#include "types/bitmap.h"
#include "types/column_array.h"
#include "types/column_def.h"
#include "types/var_data.h"

namespace korvel::storage::codec::column_codec {

// ---- plain blocks (rows and ranges outside the column are programming errors of the caller)

// u32 L and the null bitmap of rows start .. start + count - 1, no values yet.
Bytes new_plain_block(const types::ColumnArray& column, std::uint64_t start, std::uint64_t count);
// Appends the plain bytes of one row's value; the caller skips NULL rows.
void encode_value(Bytes& block, const types::ColumnArray& column, std::uint64_t row);
// Appends the plain values of the non-NULL rows of the range (all rows with `include_nulls`), switching on
// the type once. Views are read through their plain form.
void append_plain_values(Bytes& block, const types::ColumnArray& column, std::uint64_t start, std::uint64_t count,
                         bool include_nulls = false);
// The whole plain block of the range: bitmap, then the values of its non-NULL rows.
Bytes plain_block(const types::ColumnArray& column, std::uint64_t start, std::uint64_t count);
// Whether the body of a plain block would be taken for an adaptive envelope by the readers.
bool plain_block_is_ambiguous(ByteView block);

// Packs byte strings, in order, into the payload of a VARCHAR or BLOB column.
types::VarData varchar_column_from_values(std::vector<std::vector<std::uint8_t>> values);

// ---- whole-block decoding

// Every row of the block as a column of the definition's type; the flags are read by adaptive decoding.
types::ColumnArray decode_block(ByteView block, std::uint64_t rows, const types::ColumnDef& column,
                                bool keep_dictionary, bool keep_runs);

// A stored chunk (a raw block, or one zstd frame whose content is the block) decoded whole: a frame is
// decompressed into the thread's reusable block buffer, never zero-filled, and a raw block is read where it
// lies. A frame that would decompress past `max_block` bytes is refused.
types::ColumnArray decode_chunk(ByteView chunk, std::uint64_t rows, const types::ColumnDef& column,
                                bool keep_dictionary, bool keep_runs, std::size_t max_block = kMaxChunkBlockBytes);

// Decodes an adaptive envelope (from the magic to the end of the block) by its kind.
types::ColumnArray decode_adaptive(ByteView envelope, std::uint64_t rows, const types::ColumnDef& column,
                                   types::Bitmap nulls, bool keep_dictionary, bool keep_runs);

// Places decoded integers on the non-NULL rows, narrowed to the column's type.
types::ColumnArray materialize_numeric(std::vector<std::int64_t> values, std::uint64_t rows, types::DataType type,
                                       types::Bitmap nulls);

// ---- selected-row decoding

// The rows at `positions`, in list order. Plain walks need strictly ascending positions below `rows`.
types::ColumnArray decode_selected(ByteView block, std::uint64_t rows, const types::ColumnDef& column,
                                   std::span<const std::uint64_t> positions);

// The same for a stored chunk, as `decode_chunk` reads it.
types::ColumnArray decode_chunk_selected(ByteView chunk, std::uint64_t rows, const types::ColumnDef& column,
                                         std::span<const std::uint64_t> positions,
                                         std::size_t max_block = kMaxChunkBlockBytes);

types::ColumnArray decode_selected_fixed(types::DataType type, ByteView values, const types::Bitmap& nulls,
                                         std::uint64_t rows, std::span<const std::uint64_t> positions);
types::ColumnArray decode_selected_varchar(ByteView values, const types::Bitmap& nulls, std::uint64_t rows,
                                           std::span<const std::uint64_t> positions);
types::ColumnArray decode_selected_blob(ByteView values, const types::Bitmap& nulls, std::uint64_t rows,
                                        std::span<const std::uint64_t> positions);
types::ColumnArray decode_selected_vector(ByteView values, const types::Bitmap& nulls, std::uint64_t rows,
                                          std::span<const std::uint64_t> positions);

}  // namespace korvel::storage::codec::column_codec
