// The size estimate of a staged row image. A view shares its row lists and sources with its base and with
// its own other columns, so those are counted by identity, once, and only when the base does not already
// hold them.

#include "sql/execution/dml_delete/image_bytes.h"

#include <algorithm>
#include <limits>
#include <unordered_set>
#include <vector>

#include "types/column_views.h"

namespace korvel::sql::execution::dml_delete {

namespace {

// A flat charge for each column of the image, taken even when the column's data is wholly shared
// with the base.
constexpr std::uint64_t kImageColumnBytes = 120;

// Saturates at the largest 64-bit value: a wrapped sum would come out small and pass a budget test
// that it should fail.
std::uint64_t image_add(std::uint64_t a, std::uint64_t b) {
    return a > std::numeric_limits<std::uint64_t>::max() - b ? std::numeric_limits<std::uint64_t>::max() : a + b;
}

// The division tests for overflow before the product is formed, and the `a != 0` test keeps it
// from dividing by zero.
std::uint64_t image_mul(std::uint64_t a, std::uint64_t b) {
    if (a != 0 && b > std::numeric_limits<std::uint64_t>::max() / a) return std::numeric_limits<std::uint64_t>::max();
    return a * b;
}

}  // namespace

// Three gather columns over one new list of 1000 rows, with sources the base already holds, give 3
// * 120 + 4 * 1000 = 4360. Columns past the base's count add only the flat charge.
std::uint64_t image_bytes(const types::RecordBatch& image, const types::RecordBatch& base) {
    const std::vector<types::ColumnArray>& columns = image.columns();
    const std::vector<types::ColumnArray>& base_columns = base.columns();
    std::uint64_t total = image_mul(kImageColumnBytes, columns.size());
    std::unordered_set<const void*> counted_rows;
    std::unordered_set<const void*> counted_sources;
    std::vector<const void*> base_rows;
    std::vector<const void*> base_sources;
    const std::size_t shared = std::min(columns.size(), base_columns.size());
    for (std::size_t c = 0; c < shared; ++c) {
        const types::Gathered* view = columns[c].get_if<types::Gathered>();
        const types::Gathered* base_view = base_columns[c].get_if<types::Gathered>();
        // Without gather views on both sides there are no parts to compare by identity, so a
        // gathered image over a plain base column is charged in full too.
        if (!view || !base_view || !view->chunks) {
            total = image_add(total, columns[c].memory_size());
            continue;
        }
        // Refilled for each column, because a view is compared with the base column at the same
        // position only.
        base_rows.clear();
        base_sources.clear();
        if (base_view->chunks) {
            for (const types::GatherChunk& part : *base_view->chunks) {
                base_rows.push_back(part.rows.get());
                base_sources.push_back(part.column.get());
            }
        }
        auto in_base = [](const std::vector<const void*>& held, const void* p) {
            return std::find(held.begin(), held.end(), p) != held.end();
        };
        for (const types::GatherChunk& part : *view->chunks) {
            // The insert runs last, so a list enters the set only when it is charged, and later
            // columns that share it add nothing.
            if (part.rows && !in_base(base_rows, part.rows.get()) && counted_rows.insert(part.rows.get()).second) {
                total = image_add(total, image_mul(4, part.rows->size()));
            }
            if (part.column && !in_base(base_sources, part.column.get()) &&
                counted_sources.insert(part.column.get()).second) {
                total = image_add(total, part.column->memory_size());
            }
        }
    }
    return total;
}

}  // namespace korvel::sql::execution::dml_delete
