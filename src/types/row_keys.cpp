/*
 * Builds the keys of a row range in two passes over the columns. The first adds up the size of
 * each key and flags rows holding a NULL; a running sum then turns sizes into boundaries and the
 * byte buffer is sized once. The second pass writes the values, with one write position per row
 * that carries on from column to column. Both passes must agree on the size of every value, since
 * the writes are not bounds-checked: a change to the layout has to be made in both.
 */
#include "types/row_keys.h"

#include <bit>
#include <cstring>
#include <type_traits>

#include <fmt/format.h>

#include "base/error.h"
#include "types/column_array.h"
#include "types/column_views.h"
#include "types/plain_traits.h"
#include "types/scalar_value.h"
#include "types/value_order.h"

namespace korvel::types {

namespace {

static_assert(std::endian::native == std::endian::little, "key bytes are written in host order");

// Writes exactly sizeof(T) bytes, so the argument's type sets the field width and callers cast to
// the width they need. memcpy is used because positions inside a key have no particular alignment.
template <class T>
void rk_put(char* out, std::uint64_t& at, T v) {
    std::memcpy(out + at, &v, sizeof v);
    at += sizeof v;
}

// A NULL value consists of these two bytes alone, which is the 2 that the size pass adds for it.
void rk_put_head(char* out, std::uint64_t& at, DataType t, bool present) {
    out[at] = static_cast<char>(data_type_tag(t));
    out[at + 1] = static_cast<char>(present ? 1 : 0);
    at += 2;
}

// Gives the eight-byte payload of a fixed-width value. An int32 of -1 becomes eight 0xFF bytes. A
// float is not converted to double: under `Exact`, 1.0f is 0x3F800000 in the low four bytes with
// zeros above.
template <class Elem>
std::uint64_t rk_fixed_bits(Elem v, KeyFloats floats) {
    if constexpr (std::is_same_v<Elem, float>) {
        return floats == KeyFloats::Canonical ? value_order::float_key_bits(v) : std::bit_cast<std::uint32_t>(v);
    } else if constexpr (std::is_same_v<Elem, double>) {
        return floats == KeyFloats::Canonical ? value_order::float_key_bits(v) : std::bit_cast<std::uint64_t>(v);
    } else if constexpr (std::is_signed_v<Elem>) {
        return static_cast<std::uint64_t>(static_cast<std::int64_t>(v));
    } else {
        return static_cast<std::uint64_t>(v);
    }
}

// Vector elements keep their four bytes, unlike a float column's values, which `rk_fixed_bits`
// widens to eight.
std::uint32_t rk_float_bits(float f, KeyFloats floats) {
    return floats == KeyFloats::Canonical ? value_order::float_key_bits(f) : std::bit_cast<std::uint32_t>(f);
}

[[noreturn]] void rk_short_column(std::size_t to, std::size_t len) {
    throw InternalFault(fmt::format("RowKeys: rows up to {} asked of a column of {} rows", to, len));
}

// The column a key reads: dictionaries are read through their codes, the other views once made plain.
const ColumnArray& rk_readable(const ColumnArray& c) {
    return c.is<DictionaryVarChar>() ? c : c.materialized();
}

std::size_t rk_len(const ColumnArray& c) {
    if (const auto* d = c.get_if<DictionaryVarChar>()) return d->codes.size();
    return c.len();
}

// Offsets of rows [from, to) in order and within the bytes, so the loops below may read them unchecked.
void rk_check_range(const VarData& data, std::size_t from, std::size_t to) {
    if (from >= to) return;
    const auto& off = data.offsets;
    for (std::size_t i = from; i < to; ++i) {
        if (off[i] > off[i + 1]) throw InternalFault(fmt::format("RowKeys: offsets out of order at value {}", i));
    }
    // The loop has shown the offsets to be non-decreasing, so off[to] is the largest of them and
    // one test covers the whole range.
    if (off[to] > data.bytes.size()) throw InternalFault("RowKeys: offsets run past the bytes");
}

}  // namespace

// Collects pointers to the columns and forwards to the other overload. The pointers left in
// `scratch_` are not read after the call; the next call of this overload clears them.
void RowKeys::encode(std::span<const ColumnArray> columns, std::size_t from, std::size_t to, KeyFloats floats) {
    scratch_.clear();
    for (const ColumnArray& c : columns) scratch_.push_back(&c);
    encode(std::span<const ColumnArray* const>(scratch_), from, to, floats);
}

void RowKeys::encode(std::span<const ColumnArray* const> columns, std::size_t from, std::size_t to,
                     KeyFloats floats) {
    // A reversed range counts as empty instead of wrapping around to a huge size.
    const std::size_t n = to > from ? to - from : 0;
    nulls_.assign(n, 0);
    // One entry more than there are keys: entry 0 stays 0 and `key(i)` reads entry i + 1 as its
    // end.
    ends_.assign(n + 1, 0);
    std::uint64_t* len = ends_.data() + 1;  // sizes first, turned into ends below
    // Four bytes for the u32 count of values that opens each key.
    for (std::size_t r = 0; r < n; ++r) len[r] = 4;

    // Sizes and NULLs: one switch per column.
    for (const ColumnArray* column : columns) {
        const ColumnArray& c = rk_readable(*column);
        // An empty range reads no row, so a column shorter than `to` is accepted then.
        if (n != 0 && rk_len(c) < to) rk_short_column(to, rk_len(c));
        visit_column(
            [&]<class A>(const A& a) {
                if constexpr (std::is_same_v<A, DictionaryBox>) {
                    const DictionaryVarChar& d = a.get();
                    // The whole dictionary is checked, not just a range, because the codes of the
                    // chosen rows may point at any word.
                    d.dictionary.check_offsets();
                    const auto& off = d.dictionary.offsets;
                    const std::size_t words = d.dictionary.len();
                    for (std::size_t r = 0; r < n; ++r) {
                        const bool null = d.nulls.is_set(from + r);
                        nulls_[r] |= null;
                        const std::uint32_t code = d.codes[from + r];
                        // The 6 is tag, presence byte and u32 length, so "abc" takes 9 bytes. A
                        // code beyond the dictionary counts as empty text, and the write pass
                        // treats it the same way.
                        len[r] += null ? 2 : 6 + (code < words ? off[code + 1] - off[code] : 0);
                    }
                } else if constexpr (kIsView<A>) {
                    common::unreachable("RowKeys: a view that was not made plain");
                } else if constexpr (kIsFixedArray<A>) {
                    // Must match the widths written below: one byte for a bool, eight for what
                    // `rk_fixed_bits` returns. With the two head bytes, a non-NULL int64 takes 10.
                    constexpr std::uint64_t payload = A::kType == DataType::Bool ? 1 : 8;
                    for (std::size_t r = 0; r < n; ++r) {
                        const bool null = a.nulls.is_set(from + r);
                        nulls_[r] |= null;
                        len[r] += null ? 2 : 2 + payload;
                    }
                } else if constexpr (kIsVarArray<A>) {
                    rk_check_range(a.data, from, to);
                    const auto& off = a.data.offsets;
                    for (std::size_t r = 0; r < n; ++r) {
                        const bool null = a.nulls.is_set(from + r);
                        nulls_[r] |= null;
                        len[r] += null ? 2 : 6 + (off[from + r + 1] - off[from + r]);
                    }
                } else {
                    static_assert(std::is_same_v<A, VectorArray>);
                    // A vector of three elements takes 6 + 12 = 18 bytes; the count is widened to
                    // 64 bits before it is multiplied.
                    for (std::size_t r = 0; r < n; ++r) {
                        const bool null = a.nulls.is_set(from + r);
                        nulls_[r] |= null;
                        // `row` checks the offsets against the elements.
                        len[r] += null ? 2 : 6 + 4 * std::uint64_t{a.row(from + r).size()};
                    }
                }
            },
            c);
    }
    // For one int64 column holding 7 and then NULL, the sizes are 4 + 10 and 4 + 2, so `ends_`
    // goes from 0, 14, 6 to 0, 14, 20.
    for (std::size_t r = 0; r < n; ++r) ends_[r + 1] += ends_[r];
    bytes_.resize(ends_[n]);
    // Taken after the resize, which may move the buffer.
    char* out = bytes_.data();

    // Write positions start at each key's beginning and end at the next key's.
    std::vector<std::uint64_t>& at = pos_;
    // A copy, because the positions advance while `ends_` must keep the boundaries that `key`
    // reads. The last entry is left out, being the end of the last key.
    at.assign(ends_.begin(), ends_.end() - 1);
    const auto count = static_cast<std::uint32_t>(columns.size());
    for (std::size_t r = 0; r < n; ++r) rk_put(out, at[r], count);

    for (const ColumnArray* column : columns) {
        const ColumnArray& c = rk_readable(*column);
        visit_column(
            [&]<class A>(const A& a) {
                if constexpr (std::is_same_v<A, DictionaryBox>) {
                    const DictionaryVarChar& d = a.get();
                    const auto& off = d.dictionary.offsets;
                    const std::size_t words = d.dictionary.len();
                    for (std::size_t r = 0; r < n; ++r) {
                        const bool null = d.nulls.is_set(from + r);
                        // Tagged as VARCHAR, with the same length and bytes as plain text, so the
                        // encoding of a column does not show in its keys.
                        rk_put_head(out, at[r], DataType::VarChar, !null);
                        if (null) continue;
                        const std::uint32_t code = d.codes[from + r];
                        const std::uint32_t size = code < words ? off[code + 1] - off[code] : 0;
                        rk_put(out, at[r], size);
                        // Skipping empty text also avoids reading off[code] for a code beyond the
                        // dictionary.
                        if (size != 0) std::memcpy(out + at[r], d.dictionary.bytes.data() + off[code], size);
                        at[r] += size;
                    }
                } else if constexpr (kIsView<A>) {
                    common::unreachable("RowKeys: a view that was not made plain");
                } else if constexpr (kIsFixedArray<A>) {
                    for (std::size_t r = 0; r < n; ++r) {
                        const bool null = a.nulls.is_set(from + r);
                        rk_put_head(out, at[r], A::kType, !null);
                        if (null) continue;
                        if constexpr (A::kType == DataType::Bool) {
                            // Any non-zero stored byte becomes 1, so two true values give the same
                            // key bytes.
                            rk_put(out, at[r], static_cast<std::uint8_t>(a.values[from + r] != 0 ? 1 : 0));
                        } else {
                            rk_put(out, at[r], rk_fixed_bits(a.values[from + r], floats));
                        }
                    }
                } else if constexpr (kIsVarArray<A>) {
                    const auto& off = a.data.offsets;
                    const std::uint8_t* bytes = a.data.bytes.data();
                    for (std::size_t r = 0; r < n; ++r) {
                        const bool null = a.nulls.is_set(from + r);
                        rk_put_head(out, at[r], A::kType, !null);
                        if (null) continue;
                        const std::uint32_t size = off[from + r + 1] - off[from + r];
                        rk_put(out, at[r], size);
                        // The size test keeps memcpy from being handed the null pointer that an
                        // empty byte vector may return.
                        if (size != 0) std::memcpy(out + at[r], bytes + off[from + r], size);
                        at[r] += size;
                    }
                } else {
                    for (std::size_t r = 0; r < n; ++r) {
                        const bool null = a.nulls.is_set(from + r);
                        rk_put_head(out, at[r], DataType::Vector, !null);
                        if (null) continue;
                        const std::span<const float> v = a.row(from + r);
                        // Cast to u32 because `rk_put` would otherwise write the full width of
                        // size_t, more than the size pass counted.
                        rk_put(out, at[r], static_cast<std::uint32_t>(v.size()));
                        for (float f : v) rk_put(out, at[r], rk_float_bits(f, floats));
                    }
                }
            },
            c);
    }
}

}  // namespace korvel::types
