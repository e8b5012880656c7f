/*
 * Builds test columns from plain C++ values and raw block bytes by hand, and reads back the parts
 * that tests check. The column builders keep the values and the NULL bitmap at the same length.
 * The byte helpers append to or join buffers, and `mxe1` writes the envelope whose kind `kind_of`
 * later reads out of a whole block.
 */
#pragma once
// Builders shared by the codec and encoding tests.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "base/error.h"
#include "storage/codec/block_format.h"
#include "types/column_array.h"

namespace korvel::storage::test {

using Bytes = std::vector<std::uint8_t>;

// A plain fixed-width column; std::nullopt rows are NULL (value 0).
template <types::DataType D>
types::ColumnArray fixed_column(const std::vector<std::optional<types::element_t<D>>>& rows) {
    types::FixedArray<D> a;
    std::vector<std::uint8_t> flags;
    for (const auto& r : rows) {
        // A NULL row still gets a default value, so row i is at index i in both the values and the
        // bitmap.
        a.values.push_back(r.value_or(types::element_t<D>{}));
        flags.push_back(r ? 0 : 1);
    }
    a.nulls = types::Bitmap::from_bool_bytes(flags);
    return types::ColumnArray(std::move(a));
}

template <types::DataType D>
types::ColumnArray dense_column(const std::vector<types::element_t<D>>& values) {
    types::FixedArray<D> a;
    a.values = values;
    a.nulls = types::Bitmap::new_cleared(values.size());
    return types::ColumnArray(std::move(a));
}

inline types::ColumnArray varchar_column(const std::vector<std::optional<std::string>>& rows) {
    types::VarCharArray a;
    std::vector<std::uint8_t> flags;
    for (const auto& r : rows) {
        // A NULL is stored as an empty string too; only the bitmap tells them apart.
        a.data.push_str(r.value_or(""));
        flags.push_back(r ? 0 : 1);
    }
    a.nulls = types::Bitmap::from_bool_bytes(flags);
    return types::ColumnArray(std::move(a));
}

// Lowest byte first: 0x01020304 is appended as 04 03 02 01.
inline void put_u32(Bytes& b, std::uint32_t v) {
    for (int i = 0; i < 4; ++i) b.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
}
inline void put_u64(Bytes& b, std::uint64_t v) {
    for (int i = 0; i < 8; ++i) b.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
}
inline Bytes cat(Bytes a, const Bytes& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}
inline Bytes mxe1(std::uint8_t kind, const Bytes& payload) {
    Bytes b = {0x4D, 0x58, 0x45, 0x31, kind};
    return cat(b, payload);
}

// The kind byte of an adaptive block (after its null bitmap), or none for a plain one.
inline std::optional<codec::ColumnEncoding> kind_of(const Bytes& block) {
    const codec::ByteView body = codec::ByteView(block).subspan(4 + codec::load_u32(block.data()));
    if (!codec::starts_with_envelope(body)) return std::nullopt;
    // The kind follows the four marker bytes, at the place where `mxe1` puts it.
    return static_cast<codec::ColumnEncoding>(body[4]);
}

// "Kind: message" of the DbError that `f` throws, or "no error".
inline std::string error_of(const std::function<void()>& f) {
    // Only a DbError is turned into text; another exception passes through to the test.
    try {
        f();
    } catch (const DbError& e) {
        return std::string(error_kind_name(e.kind())) + ": " + e.message();
    }
    return "no error";
}

}  // namespace korvel::storage::test
