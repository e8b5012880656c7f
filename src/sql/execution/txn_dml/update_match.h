#pragma once
// The SET values of an UPDATE and the rewrite of one memtable batch by them: the rows the WHERE clause
// matches take the values, every other row and column stays shared with the batch it came from. Pure
// functions; any thread.

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <unordered_map>
#include <utility>
#include <vector>

#include "sql/parser/expr.h"
#include "types/column_def.h"
#include "types/record_batch.h"
#include "types/scalar_value.h"

namespace korvel::sql::execution::txn_dml {

// Schema position -> the value, already of the column's type. Looked up by position only.
using AssignmentMap = std::unordered_map<std::uint64_t, types::ScalarValue>;

struct MatchedMemtableBatch {
    // Matched rows of the batch, ascending.
    std::vector<std::uint32_t> positions;
    // The batch with the assigned columns showing the values at `positions`: same rows, order and schema.
    std::shared_ptr<const types::RecordBatch> updated;
    std::vector<std::pair<std::uint64_t, types::ScalarValue>> assignments;
};

// None when no row matches. The predicate resolves names against the batch's own columns first and against
// `schema` when that fails; the second error is the one returned.
std::optional<MatchedMemtableBatch> match_memtable_batch(const AssignmentMap& assignments,
                                                         const parser::Expr* predicate,
                                                         std::span<const types::ColumnDef> schema,
                                                         std::shared_ptr<const types::RecordBatch> batch);

}  // namespace korvel::sql::execution::txn_dml
