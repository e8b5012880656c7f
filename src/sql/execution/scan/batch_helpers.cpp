#include "sql/execution/scan/batch_helpers.h"

#include <algorithm>
#include <bit>
#include <cstring>


namespace korvel::sql::execution::scan {

types::RecordBatch empty_batch(std::shared_ptr<const types::Schema> schema) {
    std::vector<types::ColumnArray> columns = types::Schema::empty_arrays(schema->columns);
    return types::RecordBatch::try_new_with_rows(std::move(schema), std::move(columns), 0);
}

types::RecordBatch empty_batch(types::Schema schema) {
    return empty_batch(std::make_shared<const types::Schema>(std::move(schema)));
}

types::RecordBatch keep_rows(const types::RecordBatch& batch, std::span<const std::uint8_t> mask,
                             std::size_t kept) {
    const std::size_t n = std::min(mask.size(), batch.num_rows());
    const std::size_t want = std::min(kept, n);
    // Written without a branch: slot k is written for every row and kept only when the row is. The walk
    // ends at the last kept row, so a mask that keeps a prefix is not read to its end.
    std::vector<std::uint32_t> rows(want);
    std::size_t k = 0;
    std::size_t i = 0;
    for (; i + 8 <= n && k < want; i += 8) {
        std::uint64_t word;
        std::memcpy(&word, mask.data() + i, 8);
        if (word == 0) continue;  // a sparse mask is mostly skipped eight rows at a time
        for (std::size_t j = i; j < i + 8 && k < want; ++j) {
            rows[k] = static_cast<std::uint32_t>(j);
            k += mask[j] != 0;
        }
    }
    for (; i < n && k < want; ++i) {
        rows[k] = static_cast<std::uint32_t>(i);
        k += mask[i] != 0;
    }
    rows.resize(k);
    std::vector<types::ColumnArray> columns;
    columns.reserve(batch.columns().size());
    for (const types::ColumnArray& c : batch.columns()) {
        // Plain fixed-width and text columns are gathered at the shared positions; other forms filter
        // themselves as their own rules say.
        const bool plain = c.form() == types::ColumnForm::Plain && c.data_type() != types::DataType::Blob &&
                           c.data_type() != types::DataType::Vector;
        columns.push_back(plain ? c.take(rows) : c.filter(mask, kept));
    }
    return types::RecordBatch::try_new_with_rows(batch.schema_ptr(), std::move(columns), k);
}

std::size_t clear_null_rows(std::span<std::uint8_t> mask, const types::Bitmap& nulls, std::size_t left) {
    const std::vector<std::uint64_t>& words = nulls.words();
    const std::size_t n = mask.size();
    for (std::size_t w = 0; w < words.size(); ++w) {
        for (std::uint64_t bits = words[w]; bits != 0; bits &= bits - 1) {
            const std::size_t i = w * 64 + static_cast<std::size_t>(std::countr_zero(bits));
            if (i < n && mask[i] != 0) {
                mask[i] = 0;
                --left;
            }
        }
    }
    return left;
}

std::uint64_t batch_memory_size(const types::RecordBatch& batch) { return batch.memory_size(); }

}  // namespace korvel::sql::execution::scan
