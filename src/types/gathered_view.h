#pragma once
// Reading, building, composing and compacting `Gathered` views.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "types/column_array.h"
#include "types/column_views.h"

namespace korvel::types {

class ScalarValue;

// Where a view row lives: a chunk column (which may itself be a view) and a row of it.
struct GatherLocation {
    const ColumnArray* column;
    std::size_t row;
    std::size_t chunk;  // index of the chunk in the view's list
};

// The first view row of every chunk, then the view's row count (built once per view and kept).
const std::vector<std::uint64_t>& chunk_starts(const Gathered& view);

// Row i of the view; none when no chunk holds it. The view remembers the chunk of the last lookup, and a
// lookup in that chunk or the next costs O(1) (checked against the chunk starts, so the memory is only a
// hint); any other lookup is a binary search. Callers that walk rows in order, call after call, pay no
// chunk scan per row.
std::optional<GatherLocation> find_row(const Gathered& view, std::size_t i);
// The same, a row beyond the chunks being an internal fault. The hinted chunk is tried inline.
GatherLocation locate_row_slow(const Gathered& view, std::size_t i);
inline GatherLocation locate_row(const Gathered& view, std::size_t i) {
    if (const std::vector<std::uint64_t>* starts = view.starts.get()) {
        const std::size_t k = view.last_chunk.load();
        if (k + 1 < starts->size() && (*starts)[k] <= i && i < (*starts)[k + 1]) {
            const GatherChunk& c = (*view.chunks)[k];
            return GatherLocation{c.column.get(), (*c.rows)[i - (*starts)[k]], k};
        }
    }
    return locate_row_slow(view, i);
}

// Maps rows of one view in a walk; borrows the view, which must outlive it. One cursor per thread.
class GatherCursor {
  public:
    explicit GatherCursor(const Gathered& view) : view_(&view) {}
    GatherLocation locate(std::size_t i) { return locate_row(*view_, i); }

  private:
    const Gathered* view_;
};

// The view's null bitmap cache, filled on first use.
const Bitmap& gathered_null_bitmap(const Gathered& view);
// A fresh plain copy of every row of the view (the cache when it is filled).
ColumnArray gathered_plain_copy(const Gathered& view);

// Rows at `indices`, in order: over a `Gathered` column a new view composed with its index lists (indices
// non-decreasing and below len(), else an internal fault); over any other column `take`.
ColumnArray gather_view(const ColumnArray& column, std::shared_ptr<const std::vector<std::uint32_t>> indices);
// A `Gathered` column that shows under half of the rows (or bytes) its sources keep alive becomes one chunk
// over a compact copy; otherwise it is shared unchanged. Any other column is copied.
ColumnArray compact_view(const ColumnArray& column);
// A `Gathered` column equal to `column` except that rows with a non-zero mask byte hold `v` (one mask byte
// per row); throws the error of `push_scalar` when `v` is not of the column's type.
ColumnArray assign_scalar_where(const ColumnArray& column, std::span<const std::uint8_t> mask,
                                const ScalarValue& v);

}  // namespace korvel::types
