// Appending whole columns and row ranges.

#include <fmt/format.h>

#include "types/column_array.h"

#include "base/error.h"
#include "types/scalar_value.h"
#include "types/plain_traits.h"
#include "types/reserve_more.h"

namespace korvel::types {

namespace {

DbError cannot_extend(DataType a, DataType b) {
    return DbError::internal(
        fmt::format("cannot extend {} with {}", data_type_sql_name(a), data_type_sql_name(b)));
}

// The receiving bitmap must end exactly at its last row before new bits go behind it; a shorter bitmap
// (no NULLs in its tail) is padded first so the appended bits land on the right rows.
void append_bits(Bitmap& into, std::size_t rows_before, const Bitmap& from, std::size_t from_rows) {
    into.pad_to(rows_before);
    into.extend(from);
    // `from` may cover fewer rows than it stands for, so the tail is filled with not-NULL bits.
    // With rows_before 5, `into` at 3 bits, `from` at 2 bits and from_rows 4, the length goes 3,
    // 5, 7, 9.
    into.pad_to(rows_before + from_rows);
}

// Moves B's bytes and rebased offsets behind A's (one block each).
void append_var(VarData& a, VarData&& b) {
    if (b.len() == 0) return;
    // Runs before anything in `a` changes and before the byte count is narrowed to 32 bits for
    // `base`.
    VarData::check_growth(a.bytes.size(), b.bytes.size());
    if (a.offsets.empty()) a.offsets.push_back(0);
    const std::uint32_t base = static_cast<std::uint32_t>(a.bytes.size()) - b.offsets.front();
    if (a.bytes.empty()) {
        a.bytes = std::move(b.bytes);
    } else {
        a.bytes.insert(a.bytes.end(), b.bytes.begin(), b.bytes.end());
    }
    reserve_more(a.offsets, b.offsets.size() - 1);
    // Starts at 1 because b's first offset marks the same point as the last offset already in `a`.
    // With 10 bytes in `a` and b offsets 0, 3, 5, the values 13 and 15 are added.
    for (std::size_t k = 1; k < b.offsets.size(); ++k) a.offsets.push_back(b.offsets[k] + base);
}

// Moves B's elements and rebased offsets behind A's.
void append_vectors(VectorArray& a, VectorArray&& b) {
    const std::size_t n = b.len();
    // Leaves before `b.offsets.front()` is read, since a column without rows may have no offsets.
    if (n == 0) return;
    // Without offsets `a` has no rows, so leftover elements are dropped to make the leading 0
    // agree with the element count that `base` is taken from.
    if (a.offsets.empty()) {
        a.elements.clear();
        a.offsets.push_back(0);
    }
    // Offsets are 32-bit, so the total is checked in 64 bits before the casts below can truncate
    // it.
    if (a.elements.size() + b.elements.size() - b.offsets.front() > 0xffffffffull) {
        throw DbError::internal("VECTOR column would exceed 4294967295 elements");
    }
    // Unsigned wraparound is harmless here. With 2 elements in `a` and b offsets 4, 7, 9, `base`
    // wraps to 2^32 - 2, and adding it to 7 and 9 wraps back to 5 and 7.
    const std::uint32_t base = static_cast<std::uint32_t>(a.elements.size()) - b.offsets.front();
    if (a.elements.empty() && b.offsets.front() == 0) {
        a.elements = std::move(b.elements);
    } else {
        // Only the elements the offsets refer to are copied: b offsets 4, 7, 9 take elements 4 to
        // 8.
        a.elements.insert(a.elements.end(), b.elements.begin() + b.offsets.front(),
                          b.elements.begin() + b.offsets.back());
    }
    reserve_more(a.offsets, n);
    for (std::size_t k = 1; k < b.offsets.size(); ++k) a.offsets.push_back(b.offsets[k] + base);
}

void extend_vectors(VectorArray& a, const VectorArray& b) {
    const std::size_t n = b.len();
    a.reserve(n, b.elements.size());
    for (std::size_t r = 0; r < n; ++r) a.push_row(b.row(r));
}

}  // namespace

// Takes over the storage of a plain VARCHAR, BLOB or VECTOR column where the helpers can, and
// hands the rest to `extend`, which copies. The three direct branches check the type themselves
// because they never reach the check in `extend`.
void ColumnArray::append(ColumnArray&& other) {
    ColumnArray b = std::move(other);  // released at the end, failures included
    make_plain();
    // Read before any payload grows; `append_bits` needs the old row count to place the new null
    // bits.
    const std::size_t before = len();
    if (auto* bv = b.get_if<VarCharArray>()) {
        auto* av = get_if<VarCharArray>();
        if (av == nullptr) throw DbError::internal("cannot append VARCHAR to a different column type");
        // Counted before the move, which may leave `bv->data` without its rows.
        const std::size_t n = bv->data.len();
        append_var(av->data, std::move(bv->data));
        append_bits(av->nulls, before, bv->nulls, n);
    } else if (auto* bb = b.get_if<BlobArray>()) {
        auto* ab = get_if<BlobArray>();
        if (ab == nullptr) throw DbError::internal("cannot append BLOB to a different column type");
        const std::size_t n = bb->data.len();
        append_var(ab->data, std::move(bb->data));
        append_bits(ab->nulls, before, bb->nulls, n);
    } else if (auto* bvec = b.get_if<VectorArray>()) {
        auto* avec = get_if<VectorArray>();
        if (avec == nullptr) throw DbError::internal("cannot append VECTOR to a different column type");
        const std::size_t n = bvec->len();
        // The cast only lets the helper take the elements; it leaves `bvec->nulls` alone, so the
        // bitmap can still be read on the next line.
        append_vectors(*avec, std::move(*bvec));
        append_bits(avec->nulls, before, bvec->nulls, n);
    } else {
        // Views also arrive here, as they match none of the plain types above, and `extend`
        // flattens them.
        extend(b);
    }
}

void ColumnArray::extend(const ColumnArray& other) {
    if (&other == this) {
        // Inserting a vector's own range into itself would read through iterators that the growth
        // invalidates, so a self-append reads from a copy.
        const ColumnArray copy = other;
        extend(copy);
        return;
    }
    make_plain();
    // A view is read through its plain form, which it builds once and keeps.
    const ColumnArray& b = other.materialized();
    // The `as<A>()` below relies on this check and on both sides being plain.
    if (data_type() != b.data_type()) throw cannot_extend(data_type(), b.data_type());
    const std::size_t before = len();
    visit_column(
        [&](auto& a) {
            using A = std::decay_t<decltype(a)>;
            if constexpr (kIsView<A>) {
                common::unreachable("flattened above");
            } else {
                const A& src = b.as<A>();
                if constexpr (kIsFixedArray<A>) {
                    a.values.insert(a.values.end(), src.values.begin(), src.values.end());
                    append_bits(a.nulls, before, src.nulls, src.values.size());
                } else if constexpr (kIsVarArray<A>) {
                    a.data.extend_from(src.data);
                    append_bits(a.nulls, before, src.nulls, src.data.len());
                } else {
                    static_assert(std::is_same_v<A, VectorArray>);
                    extend_vectors(a, src);
                    append_bits(a.nulls, before, src.nulls, src.len());
                }
            }
        },
        *this);
}

void ColumnArray::extend_from_range(const ColumnArray& other, std::size_t start, std::size_t end) {
    if (&other == this) {
        const ColumnArray copy = other;
        extend_from_range(copy, start, end);
        return;
    }
    make_plain();
    // An empty or reversed range returns before the type and bounds checks, so it raises neither
    // error, though this column has already been made plain.
    if (start >= end) return;
    // Dictionary and run-length rows read the same through their plain form as row by row, NULL rows
    // included (empty text, zero), so every view takes the plain path.
    const ColumnArray& b = other.materialized();
    if (data_type() != b.data_type()) throw cannot_extend(data_type(), b.data_type());
    // With start < end already known, checking `end` alone bounds both iterators and every row
    // read below.
    if (end > b.len()) {
        throw InternalFault(
            fmt::format("extend_from_range: rows [{}, {}) beyond a column of {} rows", start, end, b.len()));
    }
    const std::size_t before = len();
    visit_column(
        [&](auto& a) {
            using A = std::decay_t<decltype(a)>;
            if constexpr (kIsView<A>) {
                common::unreachable("flattened above");
            } else {
                const A& src = b.as<A>();
                if constexpr (kIsFixedArray<A> || std::is_same_v<A, VarCharArray>) {
                    if constexpr (kIsFixedArray<A>) {
                        a.values.insert(a.values.end(),
                                        src.values.begin() + static_cast<std::ptrdiff_t>(start),
                                        src.values.begin() + static_cast<std::ptrdiff_t>(end));
                    } else {
                        a.data.extend_from_range(src.data, start, end);
                    }
                    a.nulls.pad_to(before);
                    // `is_set` reads rows past the source bitmap as not NULL, so a short bitmap
                    // still yields one bit per row. Copying rows [2, 5) behind 4 rows brings the
                    // bitmap from 4 to 7 bits.
                    for (std::size_t r = start; r < end; ++r) a.nulls.push(src.nulls.is_set(r));
                } else {
                    // BLOB and VECTOR rows go one by one; a NULL row keeps an empty payload.
                    a.nulls.pad_to(before);
                    for (std::size_t r = start; r < end; ++r) push_scalar(b.scalar(r));
                }
            }
        },
        *this);
}

}  // namespace korvel::types
