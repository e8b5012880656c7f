/*
 * Sorts a batch by ordering row numbers and then gathering each column through that one
 * permutation, which keeps the values of a row together.
 */
#include "sql/execution/helpers/value_compare.h"

#include <algorithm>
#include <numeric>
#include <vector>

#include "base/error.h"

namespace korvel::sql::execution::helpers::scalar_utils {

types::RecordBatch sort_batch(const types::RecordBatch& batch, std::span<const std::uint64_t> keys,
                              std::span<const bool> descending) {
    const std::size_t n = batch.num_rows();
    const auto& cols = batch.columns();
    // Checked before the early return, so a bad key position fails even on an empty or one-row
    // batch.
    for (const std::uint64_t k : keys) {
        if (k >= cols.size()) throw common::InternalFault("sort key column out of range");
    }
    if (n <= 1) return types::RecordBatch::try_new(batch.schema(), std::vector<types::ColumnArray>(cols));
    std::vector<std::uint32_t> perm(n);
    std::iota(perm.begin(), perm.end(), 0u);
    std::stable_sort(perm.begin(), perm.end(), [&](std::uint32_t a, std::uint32_t b) {
        for (std::size_t k = 0; k < keys.size(); ++k) {
            const std::weak_ordering c = cols[keys[k]].compare_rows(a, b);
            if (c == 0) continue;
            // The direction is applied per key and equal rows fall through to `return false`, so
            // ties keep their input order under descending keys too.
            const bool desc = k < descending.size() && descending[k];
            return desc ? c > 0 : c < 0;
        }
        return false;
    });
    std::vector<types::ColumnArray> out;
    out.reserve(cols.size());
    for (const auto& c : cols) out.push_back(c.take(perm));
    return types::RecordBatch::try_new(batch.schema(), std::move(out));
}

}  // namespace korvel::sql::execution::helpers::scalar_utils
