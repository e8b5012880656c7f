/*
 * Copies chosen rows of a column into another column, either by a list of row numbers or as one
 * contiguous range. `gather_into` and `take` lead to `gather_plain_rows`, which picks a routine by
 * storage layout; run-length and dictionary columns get there through their decoded copy, gathered
 * views chunk by chunk. Values and NULL bits are held apart, so each routine must extend both by
 * the same number of rows. A NULL bitmap may cover fewer rows than its column: rows past its end
 * count as not NULL, and a destination bitmap is padded before new bits go behind it.
 */
#include "types/column_array.h"

#include <algorithm>
#include <cstring>

#include <fmt/format.h>

#include "base/error.h"
#include "types/column_gather.h"
#include "types/gathered_view.h"
#include "types/plain_traits.h"
#include "types/scalar_value.h"

namespace korvel::types {
namespace {

// The index is taken as 64 bits so that the positions of `take_u64` are reported unshortened.
[[noreturn]] void index_out_of_bounds(const char* op, std::uint64_t i, std::size_t rows) {
    throw InternalFault(fmt::format("ColumnArray::{}: index {} out of bounds for {} rows", op, i, rows));
}

// The no-NULL path pays for a scan of the source bitmap only when the gather is not tiny next to it.
bool take_no_null_path(const Bitmap& nulls, std::size_t n_indices, std::size_t source_rows) {
    if (nulls.empty()) return true;
    // False does not mean that NULLs exist, only that the caller must copy the bits. Ten indices
    // into 1,000 rows give 1,280 >= 1,000 and the bitmap is scanned; ten into 1,000,000 rows skip
    // the scan and take the per-row path even when no row is NULL.
    return n_indices * 128 >= source_rows && !nulls.any_set();
}

// Appends the NULL bits of the rows `indices` of `src` behind `dest`: 64 at a time into whole words, then
// one word-level extend, so that no row costs a branch.
template <class Index>
void append_null_bits(Bitmap& dest, const Bitmap& src, std::span<const Index> indices) {
    const std::size_t m = indices.size();
    const std::uint64_t* sw = src.words().data();
    // Taking the smaller of the bit length and the room in the words keeps the word read below in
    // range. With an empty bitmap this is 0 and `sw` is never dereferenced.
    const std::size_t covered = std::min<std::size_t>(src.len(), src.words().size() * 64);
    // Rounded up to whole words: 70 indices need two, the second holding 6 bits.
    std::vector<std::uint64_t> words((m + 63) / 64);
    for (std::size_t w = 0; w < words.size(); ++w) {
        const std::size_t end = std::min(m, (w + 1) * 64);
        std::uint64_t acc = 0;
        for (std::size_t k = w * 64; k < end; ++k) {
            const std::uint64_t i = indices[k];
            // The upper part of the row number picks the word and the low six bits the place in
            // it: row 70 is bit 6 of word 1.
            const std::uint64_t bit = i < covered ? (sw[i >> 6] >> (i & 63)) & 1u : 0u;
            acc |= bit << (k & 63);
        }
        words[w] = acc;
    }
    // The new bits land directly behind the existing ones, so `dest` must already have one bit for
    // each earlier row.
    dest.extend(Bitmap::from_words(std::move(words), m));
}

// Reads source[indices[k]] as it walks the index list, so that `vector::insert` copies selected values
// straight into reserved room without first zero-filling it.
template <class E>
struct SelectIter {
    using iterator_category = std::random_access_iterator_tag;
    using value_type = E;
    using difference_type = std::ptrdiff_t;
    using pointer = const E*;
    using reference = E;

    const E* src;
    // The only member that moves. Distance and order compare this pointer alone, so two iterators
    // make a valid range only over the same index list and with the same `src`.
    const std::uint32_t* at;

    // Returns a copy of the value, with no bounds test of its own; `gather_fixed` checks a whole
    // piece of the index list before it builds iterators over it.
    E operator*() const { return src[*at]; }
    E operator[](difference_type n) const { return src[at[n]]; }
    SelectIter& operator++() {
        ++at;
        return *this;
    }
    SelectIter operator++(int) {
        SelectIter t = *this;
        ++at;
        return t;
    }
    SelectIter& operator--() {
        --at;
        return *this;
    }
    SelectIter operator--(int) {
        SelectIter t = *this;
        --at;
        return t;
    }
    SelectIter& operator+=(difference_type n) {
        at += n;
        return *this;
    }
    SelectIter& operator-=(difference_type n) {
        at -= n;
        return *this;
    }
    friend SelectIter operator+(SelectIter i, difference_type n) { return i += n; }
    friend SelectIter operator+(difference_type n, SelectIter i) { return i += n; }
    friend SelectIter operator-(SelectIter i, difference_type n) { return i -= n; }
    // Gives the number of values in constant time, so `vector::insert` can make room once instead
    // of growing value by value.
    friend difference_type operator-(SelectIter a, SelectIter b) { return a.at - b.at; }
    friend bool operator==(SelectIter a, SelectIter b) { return a.at == b.at; }
    friend auto operator<=>(SelectIter a, SelectIter b) { return a.at <=> b.at; }
};

// Largest index of a block, for one bounds test per block instead of one per row.
inline std::uint32_t block_max(const std::uint32_t* ix, std::size_t n) {
    // Starting from 0 is also right for an empty source: the smallest possible index, 0, already
    // fails the caller's test `hi >= n` when `n` is 0.
    std::uint32_t m = 0;
    for (std::size_t j = 0; j < n; ++j) m = std::max(m, ix[j]);
    return m;
}

// Appends `src[idx[k]]` for each k, in list order and with duplicates allowed. Without NULLs to
// copy, ascending runs are block copies and the rest goes through `SelectIter`; otherwise values
// and NULL bits are collected together, 64 rows at a time.
template <class E>
void gather_fixed(const std::vector<E>& src, const Bitmap& src_nulls, std::span<const std::uint32_t> idx,
                  std::vector<E>& out, Bitmap& out_nulls) {
    const std::size_t n = src.size();
    const std::size_t m = idx.size();
    const std::size_t base = out.size();
    out.reserve(base + m);
    const E* s = src.data();
    const std::uint32_t* ix = idx.data();
    // Cuts `out` back to its old length before throwing, so a bad index leaves no half-finished
    // values behind. `out_nulls` needs no such step because it is extended only after the last
    // index has been checked.
    auto fail = [&](std::uint64_t i) {
        out.resize(base);
        index_out_of_bounds("gather_into", i, n);
    };
    // Single values go in pieces of a few thousand: one bounds test and one insert per piece.
    auto copy_singles = [&](std::size_t k, std::size_t len) {
        // For 10,000 single values the pieces are 4,096, 4,096 and 1,808 long. Each is checked
        // before its insert reads the source, and a length of 0 does nothing.
        for (std::size_t end = k + len; k < end;) {
            const std::size_t piece = std::min<std::size_t>(4096, end - k);
            const std::uint32_t hi = block_max(ix + k, piece);
            if (hi >= n) fail(hi);
            out.insert(out.end(), SelectIter<E>{s, ix + k}, SelectIter<E>{s, ix + k + piece});
            k += piece;
        }
    };
    if (take_no_null_path(src_nulls, m, n)) {
        // Ascending runs are found a block at a time: a block whose every step is +1 starts a run that is
        // copied in one piece, and the blocks between runs are copied value by value. Testing row by row
        // would mispredict on every short run of a sorted selection.
        constexpr std::size_t kBlock = 16;
        // The caller must ensure that a full block remains at `j`. Comparing the two ends rejects
        // scattered blocks cheaply, but equal ends are not enough, since the rows between may
        // repeat or jump; so all 15 steps are counted as well, without an early exit.
        auto starts_run = [ix](std::size_t j) {
            if (ix[j + kBlock - 1] != ix[j] + (kBlock - 1)) return false;
            unsigned steps = 0;
            for (std::size_t t = 1; t < kBlock; ++t) steps += ix[j + t] == ix[j + t - 1] + 1u;
            return steps == kBlock - 1;
        };
        std::size_t k = 0;
        // Take 16 scattered indices, then 100 to 139, then 8 scattered ones. The block at 0 is no
        // run and the one at 16 is, so indices 0 to 15 go as singles; the run grows from 16 to 40
        // rows and is copied whole; `k` becomes 56, and the last 8 go as singles.
        while (k < m) {
            std::size_t j = k;
            while (j + kBlock <= m && !starts_run(j)) j += kBlock;
            // Fewer than 16 indices are left, too few to test for a run, so `j` moves to the end
            // and all of them are copied as singles.
            if (j + kBlock > m) j = m;
            copy_singles(k, j - k);
            if (j == m) break;
            const std::size_t first = ix[j];
            std::size_t len = kBlock;
            while (j + len < m && ix[j + len] == first + len) ++len;
            // In an ascending run the last row is the largest, so this one test covers the whole
            // run before it is copied.
            if (first + len > n) fail(first + len - 1);
            out.insert(out.end(), s + first, s + first + len);
            k = j + len;
        }
        // The rows copied here are known not to be NULL, but their bits must still be added or the
        // bitmap would fall behind the values.
        out_nulls.extend_unset(m);
        return;
    }
    // Per-row path: values and NULL bits in one walk, 64 rows per bitmap word.
    const std::uint64_t* sw = src_nulls.words().data();
    const std::size_t covered = std::min<std::size_t>(src_nulls.len(), src_nulls.words().size() * 64);
    std::vector<std::uint64_t> words((m + 63) / 64);
    // Room is made for all rows at once, so the loop writes through `dst` without moving the
    // buffer; `fail` removes the rows again if a later block holds a bad index.
    out.resize(base + m);
    E* dst = out.data() + base;
    for (std::size_t w = 0; w < words.size(); ++w) {
        const std::size_t k0 = w * 64;
        const std::size_t len = std::min<std::size_t>(64, m - k0);
        // The block's largest index is tested before any of its values is read.
        const std::uint32_t hi = block_max(ix + k0, len);
        if (hi >= n) fail(hi);
        std::uint64_t acc = 0;
        for (std::size_t t = 0; t < len; ++t) {
            const std::uint32_t i = ix[k0 + t];
            dst[k0 + t] = s[i];
            // A source row past the bitmap contributes 0, that is, not NULL. `t` restarts at 0 for
            // each word, so it is the bit's place in `acc`.
            acc |= (i < covered ? (sw[i >> 6] >> (i & 63)) & 1u : 0u) << t;
        }
        words[w] = acc;
    }
    out_nulls.extend(Bitmap::from_words(std::move(words), m));
}

void gather_var(const VarData& src, const Bitmap& src_nulls, std::span<const std::uint32_t> idx, VarData& out,
                Bitmap& out_nulls) {
    const std::size_t n = src.len();
    const std::uint32_t* off = src.offsets.data();
    // Validate and size everything before the first byte moves, so a failure appends nothing.
    std::uint64_t total = 0;
    // The sum is kept in 64 bits because the same row may be listed many times and the result can
    // exceed what a 32-bit offset can hold.
    for (std::uint32_t i : idx) {
        if (i >= n) index_out_of_bounds("gather_into", i, n);
        // Offsets in the wrong order would make the unsigned length below wrap to a huge number,
        // and an end past the buffer would make the copy read outside it.
        if (off[i] > off[i + 1] || off[i + 1] > src.bytes.size()) {
            throw InternalFault(fmt::format("ColumnArray::gather_into: broken offsets at row {}", i));
        }
        total += off[i + 1] - off[i];
    }
    VarData::check_growth(out.bytes.size(), total);
    // N rows need N + 1 offsets, the first being 0. A destination with no offsets at all is
    // brought into that form first, so that its first new row has a start.
    if (out.offsets.empty()) {
        out.bytes.clear();
        out.offsets.push_back(0);
    }
    const bool no_nulls = take_no_null_path(src_nulls, idx.size(), n);

    // The first new row starts at the last existing offset while its bytes are written at the end
    // of the buffer, so the two must agree in `out` on entry.
    const std::size_t byte_base = out.bytes.size();
    const std::size_t off_base = out.offsets.size();
    out.bytes.resize(byte_base + total);
    out.offsets.resize(off_base + idx.size());
    std::uint8_t* bytes = out.bytes.data();
    std::uint32_t* offsets = out.offsets.data() + off_base;
    const std::uint8_t* in = src.bytes.data();
    std::size_t pos = byte_base;
    // Only end offsets are written, since each row starts where the one before it ends. With 5
    // bytes already present and new lengths of 3, 0 and 2, the offsets added are 8, 8 and 10.
    for (std::size_t k = 0; k < idx.size(); ++k) {
        const std::uint32_t i = idx[k];
        const std::size_t len = off[i + 1] - off[i];
        // An empty value is skipped because the buffers may be null when they hold no bytes, and
        // `memcpy` does not allow null pointers even for a length of 0.
        if (len != 0) std::memcpy(bytes + pos, in + off[i], len);
        pos += len;
        offsets[k] = static_cast<std::uint32_t>(pos);
    }
    if (no_nulls) {
        out_nulls.extend_unset(idx.size());
    } else {
        append_null_bits(out_nulls, src_nulls, idx);
    }
}

void gather_vectors(const VectorArray& src, std::span<const std::uint32_t> idx, VectorArray& out,
                    bool zero_nulls) {
    const std::size_t n = src.len();
    std::uint64_t total = 0;
    for (std::uint32_t i : idx) {
        if (i >= n) index_out_of_bounds("gather_into", i, n);
        // A NULL row's elements are counted only if they will be copied, so the reservation
        // matches the second loop. This first pass also finds any index out of range before a row
        // is appended.
        if (!(zero_nulls && src.nulls.is_set(i))) total += src.row(i).size();
    }
    if (out.offsets.empty()) {
        out.elements.clear();
        out.offsets.push_back(0);
    }
    out.reserve(idx.size(), total);
    for (std::uint32_t i : idx) {
        if (zero_nulls && src.nulls.is_set(i)) {
            // An empty row still adds its offset, which keeps the rows of `out` in step with the
            // NULL bits appended below.
            out.push_row({});
        } else {
            out.push_row(src.row(i));
        }
    }
    if (take_no_null_path(src.nulls, idx.size(), n)) {
        out.nulls.extend_unset(idx.size());
    } else {
        append_null_bits(out.nulls, src.nulls, idx);
    }
}

// NULL rows appended behind `base` get the zero element, as `push_null` writes it.
template <class E>
void zero_null_rows(std::vector<E>& values, const Bitmap& nulls, std::size_t base) {
    // `nulls` is the destination's bitmap and must already include the new rows. Rows before
    // `base` belong to the earlier content and are left alone.
    for (std::size_t r = base; r < values.size(); ++r) {
        if (nulls.is_set(r)) values[r] = E{};
    }
}

// NULL rows appended behind value `base` get an empty value: their bytes are dropped and the later
// offsets moved down.
void empty_null_rows(VarData& d, const Bitmap& nulls, std::size_t base) {
    const std::size_t rows = d.len();
    std::uint32_t write = d.offsets[base];
    for (std::size_t r = base; r < rows; ++r) {
        const std::uint32_t a = d.offsets[r];
        const std::uint32_t b = d.offsets[r + 1];
        if (!nulls.is_set(r)) {
            if (write != a) std::memmove(d.bytes.data() + write, d.bytes.data() + a, b - a);
            write += b - a;
        }
        d.offsets[r + 1] = write;
    }
    d.bytes.resize(write);
}

// The bitmap of rows [start, end) of `src`, one bit per row.
Bitmap slice_bits(const Bitmap& src, std::size_t start, std::size_t end) {
    Bitmap out = Bitmap::new_cleared(end - start);
    if (src.len() <= start) return out;
    // A word at a time: each out word joins two neighbouring source words; rows past the source read clear.
    const std::size_t stop = std::min(end, src.len());
    const std::vector<std::uint64_t>& in = src.words();
    // For a slice starting at row 70, `shift` is 6 and `first` is 1: output word 0 is the upper 58
    // bits of source word 1 joined with the lowest 6 bits of word 2.
    const std::size_t shift = start & 63;
    const std::size_t first = start >> 6;
    const std::size_t n = stop - start;
    std::vector<std::uint64_t> words = out.words();
    for (std::size_t w = 0; w * 64 < n; ++w) {
        const std::size_t i = first + w;
        std::uint64_t v = i < in.size() ? in[i] >> shift : 0;
        // With a shift of 0 the source word is already complete, and shifting the next one by 64
        // would be undefined behaviour.
        if (shift != 0 && i + 1 < in.size()) v |= in[i + 1] << (64 - shift);
        const std::size_t bits = std::min<std::size_t>(64, n - w * 64);
        // Clears the bits beyond the last row taken from the source, which the joined words may
        // have brought along from later rows.
        if (bits < 64) v &= (std::uint64_t{1} << bits) - 1;
        words[w] = v;
    }
    return Bitmap::from_words(std::move(words), end - start);
}

}  // namespace

void gather_plain_rows(const ColumnArray& source, ColumnArray& dest, std::span<const std::uint32_t> indices,
                       bool zero_nulls) {
    visit_column(
        [&dest, indices, zero_nulls]<class A>(const A& src) {
            if constexpr (kIsView<A>) {
                common::unreachable("gather_plain_rows takes plain columns");
            } else {
                // The destination must hold the same storage type as the source, because the
                // buffers are appended to directly without any conversion.
                A& out = dest.as<A>();
                if constexpr (kIsVarArray<A>) {
                    const std::size_t base = out.data.len();
                    out.nulls.pad_to(base);
                    gather_var(src.data, src.nulls, indices, out.data, out.nulls);
                    if (zero_nulls && src.nulls.any_set()) empty_null_rows(out.data, out.nulls, base);
                } else if constexpr (std::is_same_v<A, VectorArray>) {
                    // Vectors take `zero_nulls` into the gather itself, where a NULL row is simply
                    // pushed as an empty one, so nothing has to be cleaned up afterwards.
                    out.nulls.pad_to(out.len());
                    gather_vectors(src, indices, out, zero_nulls);
                } else {
                    // The old row count is taken before the gather, so that the zeroing afterwards
                    // touches only the appended rows. That walk is skipped when the source has no
                    // NULL at all.
                    const std::size_t base = out.values.size();
                    out.nulls.pad_to(base);
                    gather_fixed(src.values, src.nulls, indices, out.values, out.nulls);
                    if (zero_nulls && src.nulls.any_set()) zero_null_rows(out.values, out.nulls, base);
                }
            }
        },
        source);
}

namespace {

// Rows of a gathered view go chunk by chunk: the indices that fall into one chunk in a row are mapped to
// that chunk's rows and gathered from its column in one call, NULL rows coming out as `push_null` writes
// them. A chunk column of another type than the view (a broken view) goes row by row through
// `push_scalar`, which reports it.
void gather_from_view(const Gathered& g, ColumnArray& dest, std::span<const std::uint32_t> indices) {
    dest.make_plain();
    std::vector<std::uint32_t> rows;
    rows.reserve(std::min<std::size_t>(indices.size(), 4096));
    const ColumnArray* column = nullptr;
    auto flush = [&] {
        // This also covers the first call, when `column` is still null: nothing has been collected
        // yet, so the pointer is not used.
        if (rows.empty()) return;
        if (column->data_type() != g.data_type) {
            for (std::uint32_t r : rows) dest.push_scalar(column->scalar(r));
        } else if (column->is_view()) {
            gather_rows_zeroing_nulls(*column, dest, rows);
        } else {
            gather_plain_rows(*column, dest, rows, true);
        }
        rows.clear();
    };
    for (std::uint32_t i : indices) {
        const auto loc = find_row(g, i);
        if (!loc) throw InternalFault(fmt::format("ColumnArray::scalar: index {} out of bounds", i));
        // Order is kept by flushing at each change of chunk. With chunks A (rows 0 to 2) and B
        // (rows 3 to 5), the indices 1, 2, 4, 0 make three gathers: rows 1 and 2 of A, row 1 of B,
        // row 0 of A.
        if (loc->column != column) {
            flush();
            column = loc->column;
        }
        rows.push_back(static_cast<std::uint32_t>(loc->row));
    }
    // The rows collected from the last chunk are still waiting when the loop ends.
    flush();
}

}  // namespace

void gather_rows_zeroing_nulls(const ColumnArray& source, ColumnArray& dest,
                               std::span<const std::uint32_t> indices) {
    // Returning here leaves the destination as it is; a view is not made plain when there is
    // nothing to append.
    if (indices.empty()) return;
    if (const Gathered* g = source.get_if<Gathered>()) return gather_from_view(*g, dest, indices);
    const ColumnArray& plain = source.materialized();  // dictionary and run-length copies hold zeros already
    dest.make_plain();
    gather_plain_rows(plain, dest, indices, !source.is_view());
}

void ColumnArray::gather_into(ColumnArray& dest, std::span<const std::uint32_t> indices) const {
    // The types are compared before the empty-list exit, so a mismatch is reported even when no
    // rows are asked for.
    if (dest.data_type() != data_type()) {
        throw DbError::internal(fmt::format("gather_into: destination holds {} but source is {}",
                                            data_type_sql_name(dest.data_type()),
                                            data_type_sql_name(data_type())));
    }
    if (indices.empty()) return;
    // The copy has another address than `dest`, so the nested call passes this test and goes on to
    // the normal path.
    if (&dest == this) {
        // Appending a column's rows to itself would read buffers that the append reallocates.
        const ColumnArray source = *this;
        source.gather_into(dest, indices);
        return;
    }
    if (is<RunLength>() || is<DictionaryVarChar>()) {
        materialized().gather_into(dest, indices);
        return;
    }
    if (const Gathered* g = get_if<Gathered>()) {
        gather_from_view(*g, dest, indices);
        return;
    }
    // Unlike the gathered branch, which makes `dest` plain itself, this path needs a destination
    // that is already plain.
    if (dest.is_view()) throw DbError::internal("gather_into: column type mismatch");
    // With `false`, NULL rows keep whatever payload the source stores for them; the rows of a
    // gathered view above are requested with zeroed NULLs instead.
    gather_plain_rows(*this, dest, indices, false);
}

ColumnArray ColumnArray::take(std::span<const std::uint32_t> indices) const {
    ColumnArray out = new_empty(data_type());
    try {
        // The type check in `gather_into` cannot fail here, since the destination was created from
        // this column's own type.
        gather_into(out, indices);
    } catch (const DbError&) {
        throw InternalFault("take: gather_into cannot fail for a fresh column of the same type");
    }
    return out;
}

// Positions may repeat and come in any order. The result is built in a local column, so a position
// out of range throws without leaving a partial result.
ColumnArray ColumnArray::take_u64(std::span<const std::uint64_t> positions) const {
    const std::size_t m = positions.size();
    return visit_column(
        [this, positions, m]<class A>(const A& src) -> ColumnArray {
            if constexpr (kIsFixedArray<A>) {
                const std::size_t n = src.values.size();
                A out;
                out.values.resize(m);
                for (std::size_t k = 0; k < m; ++k) {
                    const std::uint64_t p = positions[k];
                    if (p >= n) index_out_of_bounds("take_u64", p, n);
                    out.values[k] = src.values[p];
                }
                // This runs after the loop has checked every position. `out.nulls` starts empty,
                // so its bit k belongs to value k.
                append_null_bits(out.nulls, src.nulls, positions);
                return ColumnArray(std::move(out));
            } else if constexpr (std::is_same_v<A, VarCharArray>) {
                const std::size_t n = src.data.len();
                VarCharArray out;
                out.data = VarData::with_capacity(m);
                for (std::uint64_t p : positions) {
                    if (p >= n) index_out_of_bounds("take_u64", p, n);
                    out.data.push_slice(src.data.bytes_at(p));
                }
                append_null_bits(out.nulls, src.nulls, positions);
                return ColumnArray(std::move(out));
            } else {
                // BLOB, VECTOR and view columns are copied one scalar at a time.
                const std::size_t n = len();
                ColumnArray out = new_empty(data_type());
                for (std::uint64_t p : positions) {
                    if (p >= n) index_out_of_bounds("take_u64", p, n);
                    out.push_scalar(scalar(p));
                }
                return out;
            }
        },
        *this);
}

ColumnArray ColumnArray::slice(std::size_t start, std::size_t end) const {
    const std::size_t rows = len();
    // The range is half-open, so equal bounds give an empty column. Rejecting `start > end` also
    // keeps the unsigned `end - start` below from wrapping.
    if (start > end || end > rows) {
        throw InternalFault(
            fmt::format("ColumnArray::slice: range {}..{} out of bounds for {} rows", start, end, rows));
    }
    return visit_column(
        [this, start, end]<class A>(const A& box) -> ColumnArray {
            const A& src = box;
            if constexpr (kIsFixedArray<A>) {
                A out;
                // The stored payload is copied as it is, NULL rows included, unlike the byte and
                // vector branches below, which write an empty value there.
                out.values.assign(src.values.begin() + start, src.values.begin() + end);
                out.nulls = slice_bits(src.nulls, start, end);
                return ColumnArray(std::move(out));
            } else if constexpr (std::is_same_v<A, VarCharArray> || std::is_same_v<A, BlobArray>) {
                // NULL rows come out empty; the byte buffer holds only the sliced values.
                A out;
                out.data = VarData::with_capacity(end - start);
                for (std::size_t r = start; r < end; ++r) {
                    if (src.nulls.is_set(r)) {
                        out.data.push_slice({});
                    } else {
                        out.data.push_slice(src.data.bytes_at(r));
                    }
                }
                out.nulls = slice_bits(src.nulls, start, end);
                return ColumnArray(std::move(out));
            } else if constexpr (std::is_same_v<A, VectorArray>) {
                VectorArray out;
                // Only the row count is known in advance; the elements are not counted first, so
                // none are reserved.
                out.reserve(end - start, 0);
                for (std::size_t r = start; r < end; ++r) {
                    if (src.nulls.is_set(r)) {
                        out.push_row({});
                    } else {
                        out.push_row(src.row(r));
                    }
                }
                out.nulls = slice_bits(src.nulls, start, end);
                return ColumnArray(std::move(out));
            } else if constexpr (std::is_same_v<A, RunLengthBox>) {
                // The decoded copy holds 0 at NULL rows, as a row-by-row copy would.
                return materialized().slice(start, end);
            } else if constexpr (std::is_same_v<A, DictionaryBox>) {
                const DictionaryVarChar& src = box.get();
                const std::size_t entries = src.dictionary.len();
                VarCharArray out;
                out.data = VarData::with_capacity(end - start);
                for (std::size_t r = start; r < end; ++r) {
                    const std::uint32_t c = src.codes[r];
                    // A code beyond the dictionary reads as empty text but does not become NULL:
                    // the NULL bits come from the bitmap alone.
                    if (src.nulls.is_set(r) || c >= entries) {
                        out.data.push_slice({});
                    } else {
                        out.data.push_slice(src.dictionary.bytes_at(c));
                    }
                }
                out.nulls = slice_bits(src.nulls, start, end);
                return ColumnArray(std::move(out));
            } else {
                static_assert(std::is_same_v<A, GatheredBox>);
                // Chunk by chunk, NULL rows empty or zero as the row-by-row copy leaves them.
                ColumnArray out = with_capacity(box.get().data_type, end - start);
                std::vector<std::uint32_t> rows(end - start);
                // The gather takes explicit row numbers of this view, so the range is written out:
                // a slice from 3 to 6 lists 3, 4 and 5.
                for (std::size_t r = start; r < end; ++r) rows[r - start] = static_cast<std::uint32_t>(r);
                gather_rows_zeroing_nulls(*this, out, rows);
                return out;
            }
        },
        *this);
}

}  // namespace korvel::types
