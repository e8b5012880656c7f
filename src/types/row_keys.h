#pragma once
// Key bytes of many rows at once, read straight from the column buffers: one type switch per column and
// call, never a `ScalarValue` per row. A key is a u32 count of values, then per value its type tag,
// presence byte and payload (bool one byte; every other fixed-width value sign- or zero-extended to eight
// bytes; text and bytes a u32 length and the bytes; a vector a u32 count and four bytes per element), all
// little-endian: the layout the unique index stores, so that its keys can come from here unchanged.
//
//   RowKeys keys;
//   keys.encode(columns, 0, batch.num_rows(), KeyFloats::Canonical);
//   for (std::size_t r = 0; r < keys.size(); ++r) if (!keys.has_null(r)) use(keys.key(r));
//
// A RowKeys is reused across calls so that its buffers are allocated once. Not synchronised.

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace korvel::types {

class ColumnArray;
class ScalarValue;

// How floats (vector elements too) are written. `Exact`: their own bits, so that equal bytes mean bitwise
// equal values. `Canonical`: by key equality (`value_order::float_key_bits`: -0.0 as 0.0, every NaN as the
// one quiet NaN), the form of stored index keys.
enum class KeyFloats : std::uint8_t { Exact, Canonical };

class RowKeys {
  public:
    // The keys of rows [from, to) over `columns`, in that order; replaces what the last call held. Every
    // column must hold at least `to` rows (an internal fault otherwise).
    void encode(std::span<const ColumnArray* const> columns, std::size_t from, std::size_t to, KeyFloats floats);
    void encode(std::span<const ColumnArray> columns, std::size_t from, std::size_t to, KeyFloats floats);

    std::size_t size() const { return nulls_.size(); }
    // Key i of the last call (row from + i).
    std::string_view key(std::size_t i) const {
        return {bytes_.data() + ends_[i], static_cast<std::size_t>(ends_[i + 1] - ends_[i])};
    }
    // Whether any value of key i is NULL.
    bool has_null(std::size_t i) const { return nulls_[i] != 0; }

  private:
    std::vector<char> bytes_;
    std::vector<std::uint64_t> ends_;  // key i is [ends_[i], ends_[i + 1]); during a call, write positions
    std::vector<std::uint8_t> nulls_;
    std::vector<std::uint64_t> pos_;
    std::vector<const ColumnArray*> scratch_;
};

}  // namespace korvel::types
