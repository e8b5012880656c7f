/*
 * Transposes joined rows into one typed column per output definition, walking the rows in order
 * and giving each column one value or one NULL per row, so that all columns end at the same
 * length.
 */
#include "sql/execution/join/staged_rows.h"

namespace korvel::sql::execution::join_hashtable {

types::RecordBatch staged_rows_batch(const std::shared_ptr<const types::Schema>& output,
                                     std::size_t left_columns, std::span<const StagedRow> rows) {
    std::vector<types::ColumnArray> columns;
    columns.reserve(output->columns.size());
    for (const types::ColumnDef& c : output->columns) {
        columns.push_back(types::ColumnArray::with_capacity(c.data_type, rows.size()));
    }
    for (const StagedRow& row : rows) {
        for (std::size_t c = 0; c < columns.size(); ++c) {
            const std::vector<types::ScalarValue>* side =
                c < left_columns ? &row.left : (row.right ? &*row.right : nullptr);
            // With 3 left columns, output column 4 reads position 1 of the right values; left
            // positions need no shift.
            const std::size_t i = c < left_columns ? c : c - left_columns;
            if (side != nullptr && i < side->size()) {
                columns[c].push_scalar((*side)[i]);
            } else {
                columns[c].push_null();
            }
        }
    }
    return types::RecordBatch::try_new(output, std::move(columns));
}

}  // namespace korvel::sql::execution::join_hashtable
