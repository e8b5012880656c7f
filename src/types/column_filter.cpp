// Filtering by a row mask, and the raw value layout of result sets and bulk-import batches.

#include <bit>
#include <cstring>

#include <fmt/format.h>

#include "types/column_array.h"
#include "base/error.h"
#include "types/column_gather.h"
#include "types/column_views.h"
#include "types/plain_traits.h"

namespace korvel::types {

namespace {

static_assert(std::endian::native == std::endian::little, "raw values are written in host order");

// Appends each row as its u32 length and its bytes, checking the offsets on the way (a broken pair is an
// internal fault and appends nothing). A short value is copied as one 32-byte block when both sides have
// room for it (one predictable branch instead of a call sized per row): the bytes past its end are
// overwritten by the rows that follow, and the last row fits exactly.
void write_var_rows(std::vector<std::uint8_t>& out, const VarData& data) {
    const std::size_t rows = data.len();
    const std::uint32_t* offs = data.offsets.data();
    const std::uint8_t* src = data.bytes.data();
    const std::size_t src_size = data.bytes.size();
    const std::uint32_t last = offs[rows];
    if (last > src_size || offs[0] > last) throw InternalFault("VarData: offsets run past the bytes");
    const std::size_t at = out.size();
    out.resize(at + 4 * rows + (last - offs[0]));
    std::uint8_t* dst = out.data() + at;
    std::uint8_t* const end = out.data() + out.size();
    for (std::size_t i = 0; i < rows; ++i) {
        const std::uint32_t begin = offs[i];
        const std::uint32_t next = offs[i + 1];
        // In order and within the last offset, the rows never outgrow what was sized for them.
        if (next < begin || next > last) {
            out.resize(at);
            throw InternalFault(fmt::format("VarData: offsets out of order at value {}", i));
        }
        const std::uint32_t n = next - begin;
        std::memcpy(dst, &n, 4);
        dst += 4;
        if (n <= 32 && src_size - begin >= 32 && static_cast<std::size_t>(end - dst) >= 32) {
            std::memcpy(dst, src + begin, 32);
        } else if (n != 0) {
            std::memcpy(dst, src + begin, n);
        }
        dst += n;
    }
}

void check_vector_offsets(const VectorArray& arr) {
    for (std::size_t i = 0; i + 1 < arr.offsets.size(); ++i) {
        if (arr.offsets[i] > arr.offsets[i + 1] || arr.offsets[i + 1] > arr.elements.size()) {
            throw InternalFault(
                fmt::format("VectorArray::row: row {} outside offsets of {} rows", i, arr.len()));
        }
    }
}

// The rows the mask can select: a selected row at or beyond the column is a broken precondition.
std::size_t checked_mask_rows(std::span<const std::uint8_t> mask, std::size_t rows) {
    if (mask.size() <= rows) return mask.size();
    for (std::size_t k = rows; k < mask.size(); ++k) {
        if (mask[k] != 0) {
            throw InternalFault(fmt::format("filter: mask selects row {} of a column of {} rows", k, rows));
        }
    }
    return rows;
}

}  // namespace

namespace {

// The kept rows' numbers, in order; one pass without a branch per row.
std::vector<std::uint32_t> kept_positions(std::span<const std::uint8_t> mask, std::size_t n) {
    std::vector<std::uint32_t> out(n);
    std::size_t k = 0;
    for (std::size_t i = 0; i < n; ++i) {
        out[k] = static_cast<std::uint32_t>(i);
        k += mask[i] != 0;
    }
    out.resize(k);
    return out;
}

}  // namespace

ColumnArray ColumnArray::filter(std::span<const std::uint8_t> mask, std::uint64_t expected_rows) const {
    (void)expected_rows;  // the positions give the exact size
    const std::size_t n = checked_mask_rows(mask, len());
    const std::vector<std::uint32_t> rows = kept_positions(mask, n);
    if (const DictionaryVarChar* d = get_if<DictionaryVarChar>()) {
        // Row by row as its scalars read: a NULL row and a code beyond the dictionary give empty text,
        // without building the dictionary's plain copy.
        VarCharArray out;
        std::uint64_t total = 0;
        for (std::uint32_t k : rows) {
            if (!d->nulls.is_set(k) && d->codes[k] < d->dictionary.len()) {
                total += d->dictionary.bytes_at(d->codes[k]).size();
            }
        }
        VarData::check_growth(0, total);
        out.data.reserve(rows.size(), total);
        out.nulls.reserve(rows.size());
        for (std::uint32_t k : rows) {
            const bool null = d->nulls.is_set(k);
            if (!null && d->codes[k] < d->dictionary.len()) {
                out.data.push_slice(d->dictionary.bytes_at(d->codes[k]));
            } else {
                out.data.push_slice({});
            }
            out.nulls.push(null);
        }
        return ColumnArray(std::move(out));
    }
    ColumnArray out = new_empty(data_type());
    if (rows.empty()) return out;
    if (is<RunLength>()) {
        // Its scalars are read from the decoded copy, which holds zero at NULL rows.
        gather_plain_rows(materialized(), out, rows, false);
    } else if (is<Gathered>()) {
        gather_rows_zeroing_nulls(*this, out, rows);
    } else {
        // Fixed-width and VARCHAR rows keep their stored payload; BLOB and VECTOR rows go as `push_null`
        // leaves them.
        const bool zero_nulls = is<BlobArray>() || is<VectorArray>();
        gather_plain_rows(*this, out, rows, zero_nulls);
    }
    return out;
}

void ColumnArray::write_raw_values(std::vector<std::uint8_t>& out) const {
    visit_column(
        [&](const auto& arr) {
            using A = std::decay_t<decltype(arr)>;
            if constexpr (kIsView<A>) {
                materialized().write_raw_values(out);
            } else if constexpr (kIsFixedArray<A>) {
                const std::size_t bytes = arr.values.size() * sizeof(typename A::Elem);
                if (bytes == 0) return;
                const std::size_t at = out.size();
                out.resize(at + bytes);
                std::memcpy(out.data() + at, arr.values.data(), bytes);
            } else if constexpr (kIsVarArray<A>) {
                const std::size_t rows = arr.data.len();
                if (rows == 0) return;
                write_var_rows(out, arr.data);
            } else {
                static_assert(std::is_same_v<A, VectorArray>);
                const std::size_t rows = arr.len();
                if (rows == 0) return;
                check_vector_offsets(arr);
                const std::uint32_t* offs = arr.offsets.data();
                const std::size_t at = out.size();
                out.resize(at + 4 * rows + 4 * std::size_t{offs[rows] - offs[0]});
                std::uint8_t* dst = out.data() + at;
                for (std::size_t i = 0; i < rows; ++i) {
                    const std::uint32_t n = offs[i + 1] - offs[i];
                    std::memcpy(dst, &n, 4);
                    if (n != 0) std::memcpy(dst + 4, arr.elements.data() + offs[i], 4 * std::size_t{n});
                    dst += 4 + 4 * std::size_t{n};
                }
            }
        },
        *this);
}

}  // namespace korvel::types
