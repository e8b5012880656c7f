// Selected-row decoding: plain fixed-width blocks without NULLs are read at the positions only, other
// plain blocks in one forward walk that stops after the last selected value, adaptive blocks whole.

#include <algorithm>

#include <fmt/format.h>

#include "base/error.h"
#include "storage/codec/column_codec.h"
#include "storage/codec/type_dispatch.h"
#include "storage/codec/utf8_repair.h"

namespace korvel::storage::codec::column_codec {

using types::Bitmap;
using types::ColumnArray;
using types::DataType;

namespace {

// Bit i of the result describes positions[i], not row i, so it lines up with the values in output
// order.
Bitmap selected_nulls(const Bitmap& nulls, std::span<const std::uint64_t> positions) {
    std::vector<std::uint8_t> flags(positions.size());
    for (std::size_t i = 0; i < positions.size(); ++i) flags[i] = nulls.is_set(positions[i]) ? 1 : 0;
    return Bitmap::from_bool_bytes(flags);
}

[[noreturn]] void out_of_bounds(std::uint64_t p, std::uint64_t limit) {
    throw DbError::storage(fmt::format("selected row {} out of bounds {}", p, limit));
}

// Without NULLs a value's place follows from its row number, so positions may come in any order
// and repeat. With NULLs the stored values are packed without gaps, so the rows before must be
// counted in a forward walk, which needs strictly ascending positions.
template <DataType D>
ColumnArray selected_fixed(ByteView v, const Bitmap& nulls, std::uint64_t rows,
                           std::span<const std::uint64_t> positions) {
    using E = types::element_t<D>;
    constexpr std::uint64_t W = sizeof(E);
    Bitmap out_nulls = selected_nulls(nulls, positions);
    std::vector<E> values;
    values.reserve(positions.size());
    if (popcount_words(nulls) == 0) {
        for (std::uint64_t p : positions) {
            if (p >= rows) out_of_bounds(p, rows);
            std::uint64_t off;
            if (__builtin_mul_overflow(p, W, &off)) throw DbError::storage("fixed column offset overflow");
            if (off + W > v.size()) throw DbError::storage("fixed column selected offset exceeds data");
            E e;
            // memcpy reads the value at whatever alignment the block body has.
            std::memcpy(&e, v.data() + off, W);
            values.push_back(e);
        }
        return ColumnArray(types::FixedArray<D>{std::move(values), std::move(out_nulls)});
    }
    std::size_t c = 0, j = 0;
    const std::size_t k = positions.size();
    for (std::uint64_t r = 0; r < rows; ++r) {
        // j moves on only when its position equals r, so a position out of order or repeated
        // stalls it: with 5 then 2, row 2 has already gone by when 5 is met, and the coverage
        // check at the end throws.
        const bool selected = j < k && positions[j] == r;
        if (nulls.is_set(r)) {
            if (selected) {
                // A NULL takes no bytes in the block, so c stays; the default value keeps the
                // output index in step with out_nulls.
                values.push_back(E{});
                ++j;
            }
            continue;
        }
        // Unselected rows are checked as well, since the walk steps over their bytes.
        if (c + W > v.size()) throw DbError::storage("fixed column selected scan exceeds data");
        if (selected) {
            E e;
            std::memcpy(&e, v.data() + c, W);
            values.push_back(e);
            ++j;
        }
        // With 8-byte values and a NULL in row 1, row 2 is read at offset 8, not 16.
        c += W;
        if (selected && j == k) break;
    }
    if (values.size() < k) throw DbError::storage("selected decode did not cover every selected row");
    return ColumnArray(types::FixedArray<D>{std::move(values), std::move(out_nulls)});
}

enum class VarKind { Text, Blob, Vector };

struct VarMessages {
    const char* prefix;
    const char* value;
};

VarMessages messages(VarKind kind) {
    switch (kind) {
        case VarKind::Text: return {"variable column length prefix truncated", "variable column selected value truncated"};
        case VarKind::Blob: return {"blob column length prefix truncated", "blob column selected value truncated"};
        case VarKind::Vector:
            return {"vector column length prefix truncated", "vector column selected value truncated"};
    }
    common::unreachable("variable kind out of range");
}

// Walks the rows and calls take(entry bytes, m) for each selected non-NULL row and take_null() for each
// selected NULL row. Positions the walk never meets contribute nothing; the caller checks coverage.
template <class Take, class TakeNull>
void walk_var(ByteView v, const Bitmap& nulls, std::uint64_t rows, std::span<const std::uint64_t> positions,
              VarKind kind, Take&& take, TakeNull&& take_null) {
    const VarMessages msg = messages(kind);
    std::size_t c = 0, j = 0;
    const std::size_t k = positions.size();
    const std::size_t len = v.size();
    for (std::uint64_t r = 0; r < rows; ++r) {
        const bool selected = j < k && positions[j] == r;
        if (nulls.is_set(r)) {
            if (selected) {
                take_null();
                ++j;
            }
            continue;
        }
        // c never passes len, because each step below is checked against the bytes left, so the
        // subtraction cannot wrap.
        if (len - c < 4) throw DbError::storage(msg.prefix);
        const std::uint64_t m = load_u32(v.data() + c);
        // A vector prefix counts 4-byte elements, not bytes: 3 means 12 bytes. The 64-bit product
        // cannot wrap for a 32-bit prefix.
        const std::uint64_t l = kind == VarKind::Vector ? 4 * m : m;
        if (l > len - c - 4) throw DbError::storage(msg.value);
        if (selected) {
            take(v.subspan(c + 4, l), m);
            ++j;
        }
        c += 4 + l;
        if (selected && j == k) break;
    }
}

// The selection rule was broken (out of order, repeated or past the rows) when the walk met fewer positions.
void check_covered(std::size_t got, std::size_t k) {
    if (got < k) throw DbError::storage("selected decode did not cover every selected row");
}

}  // namespace

ColumnArray decode_selected_fixed(DataType type, ByteView values, const Bitmap& nulls, std::uint64_t rows,
                                  std::span<const std::uint64_t> positions) {
    return with_fixed_type(type, [&](auto tag) {
        return selected_fixed<decltype(tag)::value>(values, nulls, rows, positions);
    });
}

ColumnArray decode_selected_varchar(ByteView values, const Bitmap& nulls, std::uint64_t rows,
                                    std::span<const std::uint64_t> positions) {
    Bitmap out_nulls = selected_nulls(nulls, positions);
    types::VarData data;
    data.offsets.reserve(positions.size() + 1);
    walk_var(
        values, nulls, rows, positions, VarKind::Text,
        [&](ByteView bytes, std::uint64_t) {
            data.bytes.insert(data.bytes.end(), bytes.begin(), bytes.end());
            // The total is tested before it is narrowed to a 32-bit offset, which would otherwise
            // wrap.
            if (data.bytes.size() > types::kVarDataMaxBytes) {
                throw DbError::storage("variable-width chunk exceeds 4294967295 bytes");
            }
            data.offsets.push_back(static_cast<std::uint32_t>(data.bytes.size()));
        },
        [&] { data.offsets.push_back(static_cast<std::uint32_t>(data.bytes.size())); });
    check_covered(data.len(), positions.size());
    // Repair comes after the walk and sees the selected values only, so bad text in other rows
    // costs nothing and goes unnoticed.
    repair_utf8_values(data);
    return ColumnArray(types::VarCharArray{std::move(data), std::move(out_nulls)});
}

ColumnArray decode_selected_blob(ByteView values, const Bitmap& nulls, std::uint64_t rows,
                                 std::span<const std::uint64_t> positions) {
    Bitmap out_nulls = selected_nulls(nulls, positions);
    std::vector<std::vector<std::uint8_t>> picked;
    picked.reserve(positions.size());
    // Each selected value is copied into a vector of its own before packing; a NULL becomes an
    // empty one. Blob bytes are free-form, so unlike text they get no UTF-8 repair.
    walk_var(
        values, nulls, rows, positions, VarKind::Blob,
        [&](ByteView bytes, std::uint64_t) { picked.emplace_back(bytes.begin(), bytes.end()); },
        [&] { picked.emplace_back(); });
    check_covered(picked.size(), positions.size());
    return ColumnArray(types::BlobArray{varchar_column_from_values(std::move(picked)), std::move(out_nulls)});
}

ColumnArray decode_selected_vector(ByteView values, const Bitmap& nulls, std::uint64_t rows,
                                   std::span<const std::uint64_t> positions) {
    Bitmap out_nulls = selected_nulls(nulls, positions);
    types::VectorArray picked;
    picked.offsets.reserve(positions.size() + 1);
    walk_var(
        values, nulls, rows, positions, VarKind::Vector,
        [&](ByteView bytes, std::uint64_t m) {
            // Offsets here count elements rather than bytes: entries of 2 and 3 elements append 2
            // and 5.
            const std::size_t at = picked.elements.size();
            picked.elements.resize(at + m);
            // An empty entry is skipped because the destination may then be null, which memcpy
            // does not allow even for zero bytes.
            if (m > 0) std::memcpy(picked.elements.data() + at, bytes.data(), 4 * m);
            picked.offsets.push_back(static_cast<std::uint32_t>(picked.elements.size()));
        },
        [&] { picked.offsets.push_back(static_cast<std::uint32_t>(picked.elements.size())); });
    check_covered(picked.len(), positions.size());
    picked.nulls = std::move(out_nulls);
    return ColumnArray(std::move(picked));
}

namespace {

// An adaptive body is decoded whole and the rows are picked afterwards, so the forward walk and
// its ordering rule do not apply to it; a plain body goes to the decoder for its type.
ColumnArray selected_block(ByteView block, std::uint64_t rows, const types::ColumnDef& column,
                           std::span<const std::uint64_t> positions) {
    BlockHeader h = read_block_header(block, rows);
    if (starts_with_envelope(h.body)) {
        ColumnArray decoded = decode_adaptive(h.body, rows, column, std::move(h.nulls), false, false);
        // max_element returns end() for an empty selection, and reading through it would be
        // undefined.
        if (!positions.empty()) {
            // The largest position is searched for, not taken from the end, since this path does
            // not require sorted input; one test then covers all positions before the rows are
            // taken.
            const std::uint64_t largest = *std::max_element(positions.begin(), positions.end());
            if (largest >= decoded.len()) out_of_bounds(largest, decoded.len());
        }
        return decoded.take_u64(positions);
    }
    switch (column.data_type) {
        case DataType::VarChar: return decode_selected_varchar(h.body, h.nulls, rows, positions);
        case DataType::Blob: return decode_selected_blob(h.body, h.nulls, rows, positions);
        case DataType::Vector: return decode_selected_vector(h.body, h.nulls, rows, positions);
        default: return decode_selected_fixed(column.data_type, h.body, h.nulls, rows, positions);
    }
}

}  // namespace

// The result has one entry per position, in the order given. Callers that do not know the block's
// form should pass strictly ascending positions, since the walks over plain blocks with NULLs or
// variable-width values throw on any other order.
ColumnArray decode_selected(ByteView block, std::uint64_t rows, const types::ColumnDef& column,
                            std::span<const std::uint64_t> positions) {
    return guard_chunk_memory(block.size(), rows, [&] { return selected_block(block, rows, column, positions); });
}

}  // namespace korvel::storage::codec::column_codec
