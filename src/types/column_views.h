#pragma once
// The three read-only views of a column: dictionary-encoded text, run-length runs and gathered rows of
// other columns. Their shared parts (runs, chunk lists, chunk columns, index lists) are never changed and
// may be read from any thread; their caches are write-once cells (types/once_cell.h).

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "types/column_array.h"
#include "types/once_cell.h"

namespace korvel::types {

// Rows `rows` of a shared source column.
struct GatherChunk {
    std::shared_ptr<const ColumnArray> column;
    std::shared_ptr<const std::vector<std::uint32_t>> rows;
};

// VARCHAR as one code per row into a dictionary of distinct strings. A code at or beyond the dictionary
// size reads as the empty string.
struct DictionaryVarChar {
    std::vector<std::uint32_t> codes;
    VarData dictionary;
    Bitmap nulls;
    OnceCell<ColumnArray> plain;  // the plain VARCHAR copy, built on first use
};

// Runs of the non-NULL rows of an integer-like column; the runs are shared and never changed.
struct RunLength {
    Bitmap nulls;
    std::shared_ptr<const std::vector<RunEntry>> runs;
    std::uint64_t row_count = 0;
    DataType data_type = DataType::Int64;
    OnceCell<ColumnArray> decoded;  // the plain copy, built on first use
};

// A relaxed atomic index that copies and assigns by value: a view copied while another thread looks rows up
// in the original reads the hint atomically, as every lookup does.
struct ChunkHint {
    std::atomic<std::size_t> value{0};

    ChunkHint() = default;
    ChunkHint(const ChunkHint& other) noexcept : value(other.load()) {}
    ChunkHint& operator=(const ChunkHint& other) noexcept {
        store(other.load());
        return *this;
    }
    std::size_t load() const noexcept { return value.load(std::memory_order_relaxed); }
    void store(std::size_t k) noexcept { value.store(k, std::memory_order_relaxed); }
};

// Rows of other columns picked by shared index lists, chunk after chunk.
struct Gathered {
    std::shared_ptr<const std::vector<GatherChunk>> chunks;
    std::uint64_t row_count = 0;
    DataType data_type = DataType::Int64;
    OnceCell<Bitmap> null_cache;
    OnceCell<ColumnArray> plain;
    // The first view row of every chunk and, last, the row count: lets a lookup find its chunk by
    // binary search or resume from the chunk of the previous lookup (types/gathered_view.h).
    OnceCell<std::vector<std::uint64_t>> starts;
    // The chunk of the latest lookup, a hint that `find_row` checks before it trusts it (read and written
    // with relaxed atomics, also when the view is copied, so concurrent readers only ever cost each other a
    // binary search).
    mutable ChunkHint last_chunk;
};

}  // namespace korvel::types
