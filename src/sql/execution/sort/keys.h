#pragma once
// The sort keys of a Sort, TopN or window node moved onto the batches actually sorted, and their values
// over a batch: a plain column reference keeps the column, everything else is evaluated row by row. Pure
// functions; any thread.

#include <cstddef>
#include <span>
#include <variant>
#include <vector>

#include "sql/planner/plan.h"
#include "types/column_array.h"
#include "types/record_batch.h"
#include "types/scalar_value.h"

namespace korvel::sql::execution::sort {

using planner::SortKey;

// One bound key over one batch: a copy of the batch's column when the key is a column reference inside
// the batch, else one value per row.
using SortKeyColumn = std::variant<types::ColumnArray, std::vector<types::ScalarValue>>;

// The keys' expressions moved from `planned` onto `first_batch`'s schema (`filter::rebind_expr`); `desc`
// unchanged. Never fails.
std::vector<SortKey> bind_keys(std::span<const SortKey> keys, const types::Schema& planned,
                               const types::RecordBatch& first_batch);

// One `SortKeyColumn` per bound key, in key order; the first evaluation error is thrown.
std::vector<SortKeyColumn> evaluate_keys(std::span<const SortKey> bound, const types::RecordBatch& batch);

// One value list per bound key, column references included, so that every key compares as a value.
std::vector<std::vector<types::ScalarValue>> evaluate_key_scalars(std::span<const SortKey> bound,
                                                                  const types::RecordBatch& batch);

// Copies of row `row`'s values, one per key list.
std::vector<types::ScalarValue> row_key_scalars(std::span<const std::vector<types::ScalarValue>> key_lists,
                                                std::size_t row);

}  // namespace korvel::sql::execution::sort
