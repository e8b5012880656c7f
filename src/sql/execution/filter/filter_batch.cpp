/*
 * Applies a predicate mask to a batch, copying rows only when the mask drops some but not all of
 * them.
 */
#include "sql/execution/filter/filter_batch.h"

#include <algorithm>

namespace korvel::sql::execution::filter {

types::RecordBatch filter_batch_by_mask(types::RecordBatch batch, std::span<const std::uint8_t> mask) {
    // An empty mask has no zero byte either, so it also returns the batch.
    if (std::find(mask.begin(), mask.end(), std::uint8_t{0}) == mask.end()) return batch;
    types::Selection kept{types::selection::true_positions(mask)};
    if (kept.rows.empty()) {
        return types::RecordBatch::try_new_with_rows(batch.schema_ptr(),
                                                     types::Schema::empty_arrays(batch.schema().columns), 0);
    }
    return types::RecordBatch::select(kept, batch);
}

}  // namespace korvel::sql::execution::filter
