#pragma once
// The row order of ORDER BY: two rows compared key by key, a list of batches sorted into one, and the
// orders of the heaps that merge sorted runs. Every comparison is the total order of the values (NULL
// last, NaN after every number and before NULL), reversed for a DESC key, so a column key and an
// expression key over the same values agree. Pure functions; any thread.

#include <compare>
#include <cstddef>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "sql/execution/sort/keys.h"
#include "types/record_batch.h"
#include "types/scalar_value.h"

namespace korvel::sql::execution::sort {

// Two values of one key: `compare_scalars` with NULL last, reversed for DESC.
std::weak_ordering compare_key_values(const types::ScalarValue& a, const types::ScalarValue& b, bool desc);

// Row a against row b of one batch's key columns (`evaluate_keys`): a column with
// `ColumnArray::compare_rows`, a value list with `compare_scalars` (NULL last); a DESC key reversed; the
// first key that tells them apart decides.
std::weak_ordering compare_rows(std::span<const SortKeyColumn> columns, std::size_t a, std::size_t b,
                                std::span<const SortKey> bound);

// The rows of every batch, under `schema`, in key order; rows with equal keys keep their input order
// (earlier batches first). No rows give a batch of `schema`'s columns without rows. Fixed-width column keys
// sort by their order images, others by `compare_rows`. Column types that differ from `schema` and key
// evaluation errors are thrown.
types::RecordBatch sort_batches(std::span<const types::RecordBatch> batches, const types::Schema& schema,
                                std::span<const SortKey> bound);

// The column a bound key orders by image, when it is a reference into `schema` of a fixed-width type.
std::optional<std::size_t> image_key_column(const SortKey& key, const types::Schema& schema);
// The order image (`value_order::order_image`) of every row of a fixed-width column, complemented for DESC,
// so that images ascend in key order; NULL rows get 0, to be placed by their bit.
std::vector<std::uint64_t> order_images(const types::ColumnArray& column, bool desc);

// One entry of the heap that merges sorted runs: the key values of a run's current row, the run's index
// and the keys' shared DESC flags.
struct SortMergeEntry {
    std::vector<types::ScalarValue> keys;
    std::size_t run = 0;
    std::shared_ptr<const std::vector<bool>> desc;
};

// Whether `a` leaves the merge before `b`: the first key whose values differ decides (DESC reversed); on
// equal keys the lower run, so equal rows leave in input order.
bool merge_before(const SortMergeEntry& a, const SortMergeEntry& b);

// The order of merges whose keys all ascend: key by key over the shorter list, then the lower input, then
// the lower row.
struct AscendingMergePosition {
    std::span<const types::ScalarValue> keys;
    std::size_t input = 0;
    std::size_t row = 0;
};
std::weak_ordering ascending_merge_order(const AscendingMergePosition& a, const AscendingMergePosition& b);

}  // namespace korvel::sql::execution::sort
