/*
 * Picks the rows at given positions out of each column by handing both spans to
 * ColumnArray::take_all, which builds the result.
 */
#include "sql/execution/txn_dml/row_images.h"

namespace korvel::sql::execution::txn_dml {

std::vector<types::ColumnArray> collect_row_images(std::span<const types::ColumnArray> columns,
                                                   std::span<const std::uint32_t> positions) {
    return types::ColumnArray::take_all(columns, positions);
}

}  // namespace korvel::sql::execution::txn_dml
