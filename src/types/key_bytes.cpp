// Group-key bytes of one row: type tag, presence byte, then the value. Two rows fall into the same group
// exactly when their bytes are equal, so floats are normalised (one NaN, -0.0 as 0.0) and text keeps its
// length prefix whatever the column's variant.

#include <bit>
#include <cmath>
#include <cstring>

#include <fmt/format.h>

#include "base/error.h"
#include "base/little_endian.h"
#include "types/column_array.h"
#include "types/gathered_view.h"
#include "types/plain_traits.h"
#include "types/value_order.h"

namespace korvel::types {

namespace {

static_assert(std::endian::native == std::endian::little, "key bytes are written in host order");

void put_bytes(std::vector<std::uint8_t>& key, std::span<const std::uint8_t> b) {
    base::append_le_as(key, static_cast<std::uint32_t>(b.size()));
    key.insert(key.end(), b.begin(), b.end());
}

// Floats are written by their key bits (one NaN, -0.0 as 0.0), so equal keys mean key-equal values.
template <class Elem>
void put_value(std::vector<std::uint8_t>& key, Elem v) {
    if constexpr (std::is_floating_point_v<Elem>) {
        base::append_le_as(key, value_order::float_key_bits(v));
    } else {
        base::append_le_as(key, v);
    }
}

[[noreturn]] void row_out_of_bounds(std::size_t i, std::size_t len) {
    throw InternalFault(
        fmt::format("append_key_bytes: row {} out of bounds for a column of {} rows", i, len));
}

}  // namespace

void ColumnArray::append_key_bytes(std::size_t i, std::vector<std::uint8_t>& key) const {
    visit_column(
        [&](const auto& box) {
            using A = std::decay_t<decltype(box)>;
            const A& arr = box;
            if constexpr (std::is_same_v<A, GatheredBox>) {
                // The thread's lookup hint makes a walk over the rows O(1) per call.
                const auto loc = locate_row(arr.get(), i);
                loc.column->append_key_bytes(loc.row, key);
            } else if constexpr (std::is_same_v<A, RunLengthBox>) {
                materialized().append_key_bytes(i, key);
            } else if constexpr (std::is_same_v<A, DictionaryBox>) {
                const DictionaryVarChar& arr = box.get();
                if (i >= arr.codes.size()) row_out_of_bounds(i, arr.codes.size());
                key.push_back(data_type_tag(DataType::VarChar));
                if (arr.nulls.is_set(i)) {
                    key.push_back(0);
                    return;
                }
                key.push_back(1);
                const std::uint32_t code = arr.codes[i];
                if (code < arr.dictionary.len()) {
                    put_bytes(key, arr.dictionary.bytes_at(code));
                } else {
                    base::append_le_as(key, std::uint32_t{0});
                }
            } else {
                const std::size_t n = [&] {
                    if constexpr (kIsVarArray<A>)
                        return arr.data.len();
                    else if constexpr (std::is_same_v<A, VectorArray>)
                        return arr.len();
                    else
                        return arr.values.size();
                }();
                if (i >= n) row_out_of_bounds(i, n);
                key.push_back(data_type_tag(A::kType));
                if (arr.nulls.is_set(i)) {
                    key.push_back(0);
                    return;
                }
                key.push_back(1);
                if constexpr (kIsFixedArray<A>) {
                    put_value(key, arr.values[i]);
                } else if constexpr (kIsVarArray<A>) {
                    put_bytes(key, arr.data.bytes_at(i));
                } else {
                    static_assert(std::is_same_v<A, VectorArray>);
                    const auto v = arr.row(i);
                    base::append_le_as(key, static_cast<std::uint32_t>(v.size()));
                    for (float f : v) base::append_le_as(key, std::bit_cast<std::uint32_t>(f));  // as stored
                }
            }
        },
        *this);
}

}  // namespace korvel::types
