#pragma once
// Batch helpers of the scans: a batch without rows for a schema (what a filter that keeps nothing or a row
// group whose rows all expired returns), the rows of a batch that a mask keeps, and the clearing of a mask
// at NULL rows. Pure; any thread.

#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "types/record_batch.h"

namespace korvel::sql::execution::scan {

// One empty column per schema entry, of the entry's type; 0 rows.
types::RecordBatch empty_batch(std::shared_ptr<const types::Schema> schema);
types::RecordBatch empty_batch(types::Schema schema);

// The rows whose mask byte is not 0, in order, under the batch's schema; `kept` is their number. The kept
// positions are found once for all columns.
types::RecordBatch keep_rows(const types::RecordBatch& batch, std::span<const std::uint8_t> mask,
                             std::size_t kept);

// The batch's estimated memory: `ColumnArray::memory_size` of its columns, summed without overflow (the
// largest u64 at most). What every scan budget counts.
std::uint64_t batch_memory_size(const types::RecordBatch& batch);

// Clears the mask bytes of the rows `nulls` marks; `left` is the number of non-zero bytes before, the
// result the number after. Visits only the set bits.
std::size_t clear_null_rows(std::span<std::uint8_t> mask, const types::Bitmap& nulls, std::size_t left);

}  // namespace korvel::sql::execution::scan
