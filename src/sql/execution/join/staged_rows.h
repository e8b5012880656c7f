#pragma once
// Output rows of a join held as values until a batch of them is built: the residual, unmatched and ASOF
// paths pair rows one at a time. Plain values; one operator's thread.

#include <cstddef>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "types/record_batch.h"
#include "types/scalar_value.h"

namespace korvel::sql::execution::join_hashtable {

struct StagedRow {
    std::vector<types::ScalarValue> left;
    std::optional<std::vector<types::ScalarValue>> right;  // none: every right column NULL
};

// One batch of `output` (the left columns first, `left_columns` of them) from `rows`; a value a row lacks
// is NULL.
types::RecordBatch staged_rows_batch(const std::shared_ptr<const types::Schema>& output,
                                     std::size_t left_columns, std::span<const StagedRow> rows);

}  // namespace korvel::sql::execution::join_hashtable
