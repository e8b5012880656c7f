// Filtering by a row mask, and the raw value layout of result sets and bulk-import batches.

#include <bit>
#include <cstring>

#include <fmt/format.h>

#include "types/column_array.h"
#include "types/gathered_view.h"
#include "types/plain_traits.h"

namespace korvel::types {

namespace {

static_assert(std::endian::native == std::endian::little, "raw values are written in host order");

template <class T>
void put_le(std::vector<std::uint8_t>& out, T v) {
    const std::size_t at = out.size();
    out.resize(at + sizeof(T));
    std::memcpy(out.data() + at, &v, sizeof(T));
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

ColumnArray ColumnArray::filter(std::span<const std::uint8_t> mask, std::uint64_t expected_rows) const {
    const std::size_t n = checked_mask_rows(mask, len());
    // The hint only sizes buffers; it never reserves more than the mask can select.
    const std::size_t reserve = expected_rows < n ? static_cast<std::size_t>(expected_rows) : n;
    return std::visit(
        [&](const auto& arr) -> ColumnArray {
            using A = std::decay_t<decltype(arr)>;
            if constexpr (kIsFixedArray<A>) {
                A out;
                out.values.reserve(reserve);
                out.nulls.reserve(reserve);
                for (std::size_t k = 0; k < n; ++k) {
                    if (mask[k] == 0) continue;
                    out.values.push_back(arr.values[k]);
                    out.nulls.push(arr.nulls.is_set(k));
                }
                return ColumnArray(std::move(out));
            } else if constexpr (std::is_same_v<A, VarCharArray> || std::is_same_v<A, BlobArray>) {
                // Plain text keeps the stored bytes of a NULL row; a BLOB row goes as `push_null` leaves it.
                A out;
                out.data = VarData::with_capacity(reserve);
                out.nulls.reserve(reserve);
                for (std::size_t k = 0; k < n; ++k) {
                    if (mask[k] == 0) continue;
                    const bool null = arr.nulls.is_set(k);
                    if (std::is_same_v<A, BlobArray> && null) {
                        out.data.push_slice({});
                    } else {
                        out.data.push_slice(arr.data.bytes_at(k));
                    }
                    out.nulls.push(null);
                }
                return ColumnArray(std::move(out));
            } else if constexpr (std::is_same_v<A, VectorArray>) {
                VectorArray out;
                out.values.reserve(reserve);
                out.nulls.reserve(reserve);
                for (std::size_t k = 0; k < n; ++k) {
                    if (mask[k] == 0) continue;
                    const bool null = arr.nulls.is_set(k);
                    out.values.push_back(null ? std::vector<float>{} : arr.values[k]);
                    out.nulls.push(null);
                }
                return ColumnArray(std::move(out));
            } else if constexpr (std::is_same_v<A, DictionaryVarChar>) {
                // Row by row as its scalars read: a NULL row and a code beyond the dictionary give empty
                // text.
                VarCharArray out;
                out.data = VarData::with_capacity(reserve);
                out.nulls.reserve(reserve);
                for (std::size_t k = 0; k < n; ++k) {
                    if (mask[k] == 0) continue;
                    const bool null = arr.nulls.is_set(k);
                    if (!null && arr.codes[k] < arr.dictionary.len()) {
                        out.data.push_slice(arr.dictionary.bytes_at(arr.codes[k]));
                    } else {
                        out.data.push_slice({});
                    }
                    out.nulls.push(null);
                }
                return ColumnArray(std::move(out));
            } else if constexpr (std::is_same_v<A, RunLength>) {
                // Its scalars are read from the decoded copy, which holds zero at NULL rows.
                return materialized().filter(mask.first(n), reserve);
            } else {
                static_assert(std::is_same_v<A, Gathered>);
                ColumnArray out = ColumnArray::with_capacity(arr.data_type, reserve);
                GatherCursor cursor(arr);
                for (std::size_t k = 0; k < n; ++k) {
                    if (mask[k] == 0) continue;
                    const auto loc = cursor.locate(k);
                    out.push_scalar(loc.column->scalar(loc.row));
                }
                return out;
            }
        },
        v_);
}

void ColumnArray::write_raw_values(std::vector<std::uint8_t>& out) const {
    std::visit(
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
                out.reserve(out.size() + 4 * rows + arr.data.bytes.size());
                for (std::size_t i = 0; i < rows; ++i) {
                    const auto value = arr.data.bytes_at(i);
                    put_le(out, static_cast<std::uint32_t>(value.size()));
                    out.insert(out.end(), value.begin(), value.end());
                }
            } else {
                static_assert(std::is_same_v<A, VectorArray>);
                for (const auto& v : arr.values) {
                    put_le(out, static_cast<std::uint32_t>(v.size()));
                    const std::size_t at = out.size();
                    out.resize(at + 4 * v.size());
                    if (!v.empty()) std::memcpy(out.data() + at, v.data(), 4 * v.size());
                }
            }
        },
        v_);
}

}  // namespace korvel::types
