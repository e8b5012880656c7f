/*
 * Rewrites one memtable batch for an UPDATE without changing the batch itself. The predicate
 * becomes a one-byte-per-row mask, and that mask drives both the list of matched positions and the
 * replacement of assigned columns, so the two can't disagree. The caller gets a new batch with
 * every row of the input, matched or not.
 */
#include "sql/execution/txn_dml/update_match.h"

#include "base/error.h"
#include "sql/execution/eval/predicate_mask.h"
#include "types/gathered_view.h"

namespace korvel::sql::execution::txn_dml {

std::optional<MatchedMemtableBatch> match_memtable_batch(const AssignmentMap& assignments,
                                                         const parser::Expr* predicate,
                                                         std::span<const types::ColumnDef> schema,
                                                         std::shared_ptr<const types::RecordBatch> batch) {
    const types::RecordBatch& rows = *batch;
    eval::Mask mask;
    if (predicate == nullptr) {
        mask.assign(rows.num_rows(), 1);
    } else {
        try {
            mask = eval::predicate_mask(*predicate, rows, rows.schema().columns);
        } catch (const DbError&) {
            // A batch still under a column's former name resolves under the table's names.
            mask = eval::predicate_mask(*predicate, rows, schema);
        }
    }
    // Fits the mask to exactly one entry per row: a row the mask has no entry for counts as not
    // matched. For four rows, {0, 1, 1} becomes {0, 1, 1, 0} and yields positions {1, 2}.
    mask.resize(rows.num_rows(), 0);
    std::vector<std::uint32_t> positions = types::selection::true_positions(mask);
    if (positions.empty()) return std::nullopt;

    std::vector<types::ColumnArray> columns;
    columns.reserve(rows.columns().size());
    for (std::size_t i = 0; i < rows.columns().size(); ++i) {
        const auto value = assignments.find(i);
        if (value == assignments.end()) {
            columns.push_back(rows.columns()[i]);  // a view's copy shares its chunks
        } else {
            columns.push_back(types::assign_scalar_where(rows.columns()[i], mask, value->second));
        }
    }
    MatchedMemtableBatch match;
    match.positions = std::move(positions);
    match.updated = std::make_shared<const types::RecordBatch>(
        types::RecordBatch::try_new(rows.schema_ptr(), std::move(columns)));
    // Copied out of a hash map, so the pairs come in no particular order.
    match.assignments.assign(assignments.begin(), assignments.end());
    return match;
}

}  // namespace korvel::sql::execution::txn_dml
