#pragma once
// The five integer payloads of an adaptive block: Rle, Delta, DeltaOfDelta, BitPacked and DeltaRle. Values
// are the non-NULL rows widened to signed 64 bits. Encoders and decoders are pure functions.

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "storage/codec/block_format.h"
#include "types/bitmap.h"
#include "types/column_array.h"
#include "types/data_type.h"

namespace korvel::storage::column_encoding {

using Bytes = std::vector<std::uint8_t>;
using ByteView = std::span<const std::uint8_t>;
using Values = std::span<const std::int64_t>;

// Rle cuts a run at this many values and starts a new run of the same value.
inline constexpr std::uint64_t kMaxRleRun = 4294967295ull;
// Differences per BitPacked block, as written.
inline constexpr std::uint32_t kBitPackedBlock = 128;
// The widest BitPacked field; a block whose differences span 2^56 or more is not packed.
inline constexpr unsigned kMaxBitWidth = 56;

// ---- exact payload lengths, without building the payload (none where the encoder gives up)
std::size_t rle_size(Values x);
std::optional<std::size_t> bitpacked_size(Values x);
std::size_t delta_rle_size(Values x);
// Only for non-decreasing values; none when a step does not fit in a signed 64-bit integer.
std::optional<std::size_t> delta_size(Values x);
std::size_t delta_of_delta_size(Values x);

// ---- encoders
Bytes encode_rle(Values x);
std::optional<Bytes> encode_bitpacked(Values x);
Bytes encode_delta_rle(Values x);
std::optional<Bytes> encode_delta(Values x);
Bytes encode_delta_of_delta(Values x);

// ---- decoders; `bound` is the most values the chunk can hold

// Decodes an Rle, Delta, DeltaOfDelta, BitPacked or DeltaRle payload straight into a column's values:
// `out` has room for `bound` values of `width` bytes (1, 2, 4 or 8), each stored as the low bits of the
// decoded value. Returns how many were written; the checks and messages are those of the list forms.
std::size_t decode_integers_into(codec::ColumnEncoding kind, ByteView payload, std::uint64_t bound, void* out,
                                 unsigned width);

// The list forms, the values widened to 64 bits.
std::vector<std::int64_t> decode_delta(ByteView payload, std::uint64_t bound);
std::vector<std::int64_t> decode_delta_of_delta(ByteView payload, std::uint64_t bound);
std::vector<std::int64_t> decode_bitpacked(ByteView payload, std::uint64_t bound);
std::vector<std::int64_t> expand_rle(ByteView payload, std::uint64_t bound);
std::vector<std::int64_t> expand_delta_rle(ByteView payload, std::uint64_t bound);
std::vector<types::RunEntry> read_rle_runs(ByteView payload);
std::vector<types::RunEntry> read_delta_rle_runs(ByteView payload);

// The run-length form of a column; the run lengths must add up to the non-NULL row count.
types::ColumnArray run_length_column(std::vector<types::RunEntry> runs, std::uint64_t rows, types::DataType type,
                                     types::Bitmap nulls);

}  // namespace korvel::storage::column_encoding
