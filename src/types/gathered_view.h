#pragma once
// Reading `Gathered` views row by row. Building, composing and compacting them are members of
// `ColumnArray` (gather_view, compact_view, assign_scalar_where).

#include <cstddef>
#include <cstdint>
#include <vector>

#include "types/column_array.h"

namespace korvel::types {

// Maps rows of a `Gathered` view to rows of its chunk columns. It remembers the chunk of the last lookup,
// so a consumer that walks the rows in order pays O(1) per row instead of rescanning the chunks; a lookup
// behind the last one starts over at the first chunk. Borrows the view, which must outlive it; one cursor
// per thread.
class GatherCursor {
  public:
    explicit GatherCursor(const Gathered& view) : chunks_(view.chunks.get()) {}

    struct Location {
        const ColumnArray* column;  // may itself be a view
        std::size_t row;
    };

    // Row i of the view; a row beyond the chunks is an internal fault.
    Location locate(std::size_t i);

  private:
    const std::vector<GatherChunk>* chunks_;
    std::size_t chunk_ = 0;
    std::uint64_t start_ = 0;  // first view row of chunks_[chunk_]
};

}  // namespace korvel::types
