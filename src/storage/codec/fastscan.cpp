#include "storage/codec/fastscan.h"

#include <algorithm>

namespace korvel::storage::codec::fastscan {

types::RecordBatch filter_batch_by_mask(const types::RecordBatch& batch, std::span<const std::uint8_t> mask) {
    if (std::find(mask.begin(), mask.end(), std::uint8_t{0}) == mask.end()) {
        return types::RecordBatch::try_new_with_rows(batch.schema_ptr(), types::ColumnArray::clone_vec(batch.columns()),
                                                     batch.num_rows());
    }
    // The schema is shared, and a batch without columns keeps the count of the rows the mask keeps.
    return batch.filter(mask);
}

}  // namespace korvel::storage::codec::fastscan
