#pragma once
// The adaptive choice of a chunk's encoding: every candidate is measured exactly and the shortest one
// that beats the plain values by the slack rule wins; otherwise the chunk stays plain.

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "storage/codec/block_format.h"
#include "types/column_array.h"

namespace korvel::storage::column_encoding {

struct AdaptiveBlock {
    std::vector<std::uint8_t> block;  // bitmap header, then the envelope or the plain values
    bool raw_eligible = false;
};

struct EncodingChoice {
    codec::ColumnEncoding kind = codec::ColumnEncoding::Plain;
    std::vector<std::uint8_t> payload;
};

// Never fails; the range must lie within the column.
AdaptiveBlock encode_adaptive(const types::ColumnArray& column, std::uint64_t start, std::uint64_t count);

// Nothing for fewer than 128 values or when no candidate beats W x n bytes.
std::optional<EncodingChoice> choose_integer_encoding(std::span<const std::int64_t> values, unsigned width);

// The non-NULL values of the range widened to 64 bits (floats as their bit patterns). False when
// `reject_high_u64` is set and a UINT64 value is 2^63 or more.
template <types::DataType D>
bool collect_values(const types::FixedArray<D>& column, std::uint64_t start, std::uint64_t count,
                    std::vector<std::int64_t>& out, bool reject_high_u64 = true);

// The envelope payload that replaces a plain body which would read as an envelope: DeltaRle for the
// integer-like types, GorillaXor for the floats. None for the other types.
std::optional<EncodingChoice> unambiguous_envelope(const types::ColumnArray& column, std::uint64_t start,
                                                   std::uint64_t count);

}  // namespace korvel::storage::column_encoding
