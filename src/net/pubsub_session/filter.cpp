/*
 * Keeps the rows of one batch whose filter column, turned into text, is in the client's value set.
 * It finds the column, collects the passing row numbers, and builds a new batch only when some
 * rows pass and some fail.
 */
#include "net/pubsub_session/filter.h"

#include <cstdint>
#include <vector>

#include <fmt/format.h>

#include "base/error.h"

namespace korvel::net::pubsub_session {

std::shared_ptr<const types::RecordBatch> filter_batch(const std::shared_ptr<const types::RecordBatch>& batch,
                                                       std::string_view column,
                                                       const std::set<std::string, std::less<>>& values) {
    // Byte for byte: the client names the column as the rows carry it, not by the SQL name rule.
    const auto& defs = batch->schema().columns;
    std::size_t index = defs.size();
    for (std::size_t i = 0; i < defs.size(); ++i) {
        if (defs[i].name == column) {
            index = i;
            break;
        }
    }
    // An index still equal to the column count means no name matched, so `columns()[index]` is not
    // reached with it.
    if (index == defs.size()) throw DbError::protocol(fmt::format("filter column {} not found in table schema", column));

    const types::ColumnArray& col = batch->columns()[index];
    const std::size_t rows = batch->num_rows();
    std::vector<std::uint32_t> passing;
    if (!values.empty()) {
        for (std::size_t r = 0; r < rows; ++r) {
            std::optional<std::string> text = col.scalar(r).to_text();
            if (text && values.contains(*text)) passing.push_back(static_cast<std::uint32_t>(r));
        }
    }
    // This test comes before the empty one: a batch of zero rows has 0 == 0 and comes back as
    // itself, not as null.
    if (passing.size() == rows) return batch;
    if (passing.empty()) return nullptr;
    return std::make_shared<const types::RecordBatch>(
        types::RecordBatch::try_new(batch->schema_ptr(), types::ColumnArray::take_all(batch->columns(), passing)));
}

}  // namespace korvel::net::pubsub_session
