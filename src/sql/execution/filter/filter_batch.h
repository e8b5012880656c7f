#pragma once
// A batch cut down to the rows a predicate mask keeps. Pure; any thread.

#include <cstdint>
#include <span>

#include "types/record_batch.h"

namespace korvel::sql::execution::filter {

// The rows whose mask byte (one per row) is non-zero. A mask that keeps every row gives the batch itself,
// uncopied; one that keeps none an empty batch of the same schema.
types::RecordBatch filter_batch_by_mask(types::RecordBatch batch, std::span<const std::uint8_t> mask);

}  // namespace korvel::sql::execution::filter
