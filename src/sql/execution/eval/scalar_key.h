#pragma once
// The hash-and-equality key of a value, shared by the hash join, IN-list key sets and the row filters:
// integers up to 32 bits, INT64, DECIMAL (scale dropped) and INTERVAL meet as one signed 64-bit variant,
// floats as canonical binary64 bits (one NaN, -0.0 folded into 0.0). Plain value; any thread.

#include <cstddef>
#include <cstdint>
#include <string>
#include <type_traits>
#include <vector>

#include "types/data_type.h"
#include "types/scalar_value.h"
#include "types/value_order.h"

namespace korvel::sql::execution::eval {

struct ScalarKey {
    enum class Kind : std::uint8_t { Bool, Int64, UInt64, Float, Text, Date, Time, Timestamp, Blob, Vector };

    Kind kind = Kind::Int64;
    bool present = false;                 // false: the SQL NULL of the variant
    std::uint64_t bits = 0;               // Bool, the integers and Float's bit pattern
    std::string bytes;                    // Text and Blob
    std::vector<std::uint64_t> elements;  // Vector: canonical bits per element

    friend bool operator==(const ScalarKey&, const ScalarKey&) = default;
};

struct ScalarKeyHash {
    std::size_t operator()(const ScalarKey& k) const noexcept;
};

ScalarKey key_from_scalar(const types::ScalarValue& v);

// The variant the values of a type key as.
ScalarKey::Kind key_kind(types::DataType t);

// The `bits` of an element of a plain fixed-width column of type D, as `key_from_scalar` gives them for
// its value: probes key a column's rows without building their values.
template <types::DataType D, class E>
inline std::uint64_t element_key_bits(E v) {
    if constexpr (D == types::DataType::Float32 || D == types::DataType::Float64) {
        return types::value_order::float_key_bits(static_cast<double>(v));
    } else if constexpr (D == types::DataType::Bool) {
        return v != 0 ? 1 : 0;
    } else if constexpr (std::is_signed_v<E>) {
        return static_cast<std::uint64_t>(static_cast<std::int64_t>(v));
    } else {
        return static_cast<std::uint64_t>(v);
    }
}

}  // namespace korvel::sql::execution::eval
