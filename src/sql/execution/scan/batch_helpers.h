#pragma once
// Batch helpers of the scans: a batch without rows for a schema, as a filter that keeps nothing or a row
// group whose rows all expired returns it. Pure; any thread.

#include <memory>

#include "types/record_batch.h"

namespace korvel::sql::execution::scan {

// One empty column per schema entry, of the entry's type; 0 rows.
inline types::RecordBatch empty_batch(std::shared_ptr<const types::Schema> schema) {
    std::vector<types::ColumnArray> columns = types::Schema::empty_arrays(schema->columns);
    return types::RecordBatch::try_new_with_rows(std::move(schema), std::move(columns), 0);
}
inline types::RecordBatch empty_batch(types::Schema schema) {
    return empty_batch(std::make_shared<const types::Schema>(std::move(schema)));
}

}  // namespace korvel::sql::execution::scan
