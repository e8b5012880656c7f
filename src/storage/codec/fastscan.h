#pragma once
// Byte-mask filtering of record batches for the scan row filter.

#include <cstdint>
#include <span>

#include "types/record_batch.h"

namespace korvel::storage::codec::fastscan {

// The rows whose mask byte is non-zero (bytes are 0 or 1, one per row). Without a dropped row the columns
// are shared or copied as they are, not filtered. Never fails.
types::RecordBatch filter_batch_by_mask(const types::RecordBatch& batch, std::span<const std::uint8_t> mask);

}  // namespace korvel::storage::codec::fastscan
