#pragma once
// Orders the rows of one in-memory batch by a table's cluster key under the value order
// (`value_order::total_order`): NULLs after every value, NaN after every number and before NULL (all NaNs
// equal, -0.0 equal to 0.0), text and bytes unsigned bytewise, vectors element by element, ties by row
// index. The streaming merge orders its heads by the same cell comparison, so runs and merge agree.
// Pure functions over borrowed data; the sort uses the data-parallel pool.

#include <compare>
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "types/column_array.h"
#include "types/record_batch.h"
#include "types/scalar_value.h"

namespace korvel::storage::compaction::clustered {

// Cell a of column `ca` against cell b of column `cb` (the same key column in every use).
std::weak_ordering compare_cluster_keys(const types::ColumnArray& ca, std::size_t a, const types::ColumnArray& cb,
                                        std::size_t b);
// Order-preserving u64 images (`value_order::order_image`) of a plain fixed-width column's cells (NULL
// cells get some image); false, and nothing written, for any other column. Equal images are equal keys.
bool sort_key_images(const types::ColumnArray& column, std::vector<std::uint64_t>& out);
// Permutes `order` (row indices of `batch`) into key order; key positions beyond the batch are ignored.
void sort_by_cluster_key(std::vector<std::uint32_t>& order, const types::RecordBatch& batch,
                         std::span<const std::uint64_t> cluster_key);

}  // namespace korvel::storage::compaction::clustered
