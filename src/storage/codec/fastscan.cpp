#include "storage/codec/fastscan.h"

#include <algorithm>

namespace korvel::storage::codec::fastscan {

types::RecordBatch filter_batch_by_mask(const types::RecordBatch& batch, std::span<const std::uint8_t> mask) {
    if (std::find(mask.begin(), mask.end(), std::uint8_t{0}) == mask.end()) {
        return types::RecordBatch::try_new(batch.schema(), types::ColumnArray::clone_vec(batch.columns()));
    }
    std::uint64_t kept = 0;
    for (std::uint8_t b : mask) kept += b;
    std::vector<types::ColumnArray> columns;
    columns.reserve(batch.columns().size());
    for (const auto& c : batch.columns()) columns.push_back(c.filter(mask, kept));
    return types::RecordBatch::try_new(batch.schema(), std::move(columns));
}

}  // namespace korvel::storage::codec::fastscan
