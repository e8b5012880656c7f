#pragma once
// Pieces shared by the column kernels: reading null words and walking the chunks of a gathered view.
// Internal to the kernels; nothing here allocates.

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "base/error.h"
#include "types/bitmap.h"
#include "types/column_array.h"
#include "types/column_views.h"

namespace korvel::types::analytics::detail {

// Null word k of a bitmap: rows 64k..64k+63, with the bits at or past the bit length cleared and 0 for a
// word the bitmap does not have.
inline std::uint64_t null_word(const Bitmap& nulls, std::size_t k) {
    const auto& words = nulls.words();
    const std::size_t first = k * 64;
    if (k >= words.size() || first >= nulls.len()) return 0;
    const std::size_t valid = nulls.len() - first;
    const std::uint64_t w = words[k];
    return valid >= 64 ? w : w & ((std::uint64_t{1} << valid) - 1);
}

// Eight bytes per byte of a null word: 0x01 where the bit is clear (the row is not NULL), 0x00 where set.
inline constexpr std::array<std::uint64_t, 256> kNotNullBytes = [] {
    std::array<std::uint64_t, 256> t{};
    for (unsigned b = 0; b < 256; ++b) {
        std::uint64_t v = 0;
        for (unsigned j = 0; j < 8; ++j) {
            if (((b >> j) & 1u) == 0) v |= std::uint64_t{1} << (8 * j);
        }
        t[b] = v;
    }
    return t;
}();

// Clears out[j] for every set bit j of `w` among the first `n` (at most 64) bytes.
inline void clear_null_rows(std::uint8_t* out, std::uint64_t w, std::size_t n) {
    std::size_t j = 0;
    for (; j + 8 <= n; j += 8) {
        std::uint64_t bytes;
        std::memcpy(&bytes, out + j, 8);
        bytes &= kNotNullBytes[(w >> j) & 0xff];
        std::memcpy(out + j, &bytes, 8);
    }
    for (; j < n; ++j) {
        if ((w >> j) & 1u) out[j] = 0;
    }
}

// The 64 null bits of rows [first, first + 64), with the same rules as `null_word`.
inline std::uint64_t null_bits_at(const Bitmap& nulls, std::size_t first) {
    const std::size_t k = first / 64;
    const unsigned shift = static_cast<unsigned>(first % 64);
    if (shift == 0) return null_word(nulls, k);
    return (null_word(nulls, k) >> shift) | (null_word(nulls, k + 1) << (64 - shift));
}

// One stretch of a gathered view inside one chunk: view rows [view_row, view_row + count) are the rows
// rows[0..count) of `column`. `consecutive` says rows[j] == rows[0] + j throughout, so the stretch is a
// slice of the column and the plain loops can run on it directly.
struct ChunkSpan {
    const ColumnArray& column;
    const std::uint32_t* rows;
    std::size_t count;
    std::size_t view_row;
    bool consecutive;
};

// The largest of rows[0..count) and, OR-ed together, how each differs from rows[0] + j. Four lanes at a
// time: this pass runs over every index of a gathered view before the typed loops.
inline void scan_rows(const std::uint32_t* rows, std::size_t count, std::uint32_t& max_row,
                      std::uint32_t& off_sequence) {
    using Lanes = std::uint32_t __attribute__((vector_size(16)));
    const std::uint32_t first = rows[0];
    Lanes mx{}, off{};
    Lanes expect = Lanes{0, 1, 2, 3} + first;
    std::size_t j = 0;
    for (; j + 4 <= count; j += 4) {
        Lanes x;
        std::memcpy(&x, rows + j, sizeof x);
        mx = x > mx ? x : mx;
        off |= x ^ expect;
        expect += 4;
    }
    std::uint32_t m = 0;
    std::uint32_t o = 0;
    for (int l = 0; l < 4; ++l) {
        m = mx[l] > m ? mx[l] : m;
        o |= off[l];
    }
    for (; j < count; ++j) {
        m = rows[j] > m ? rows[j] : m;
        o |= rows[j] ^ static_cast<std::uint32_t>(first + j);
    }
    max_row = m;
    off_sequence = o;
}

// Calls f(ChunkSpan) for the parts of view rows [start, end) in chunk order, keeping a running chunk
// start instead of locating every row from the first chunk. One pass over each span's indices checks
// them against their column (so the typed loops can read them unchecked) and finds consecutive spans.
template <class F>
void for_each_chunk_span(const Gathered& g, std::size_t start, std::size_t end, F&& f) {
    if (start >= end || !g.chunks) return;
    std::size_t chunk_start = 0;
    for (const GatherChunk& chunk : *g.chunks) {
        if (chunk_start >= end) break;
        if (!chunk.column || !chunk.rows) throw InternalFault("gathered view: chunk without column or rows");
        const std::size_t length = chunk.rows->size();
        const std::size_t chunk_end = chunk_start + length;
        if (chunk_end > start && length != 0) {
            const std::size_t a = start > chunk_start ? start - chunk_start : 0;
            const std::size_t b = (end < chunk_end ? end : chunk_end) - chunk_start;
            const std::uint32_t* rows = chunk.rows->data() + a;
            const std::size_t count = b - a;
            const std::uint32_t first = rows[0];
            std::uint32_t max_row = 0;
            std::uint32_t off_sequence = 0;
            scan_rows(rows, count, max_row, off_sequence);
            if (max_row >= chunk.column->len())
                throw InternalFault("gathered view: row index beyond its chunk column");
            const bool consecutive = off_sequence == 0 && std::size_t{first} + count - 1 == max_row;
            f(ChunkSpan{*chunk.column, rows, count, chunk_start + a, consecutive});
        }
        chunk_start = chunk_end;
    }
}

}  // namespace korvel::types::analytics::detail
