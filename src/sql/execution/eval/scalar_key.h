#pragma once
// The hash-and-equality key of a value, shared by the hash join, IN-list key sets and the row filters:
// the integers of every width and sign (UINT64 up to 2^63 - 1), DECIMAL (scale dropped) and INTERVAL
// meet as one signed 64-bit variant, floats as canonical binary64 bits (one NaN, -0.0 folded into 0.0).
// A join whose two key columns differ in scale or meet a float adjusts these keys per key pair
// (join/join_hashtable_key.h). Plain value; any thread.

#include <cstddef>
#include <cstdint>
#include <limits>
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

    // The value back, in the widened type of its variant (an INT32 key gives an INT64, FLOAT32 a
    // FLOAT64); an absent payload gives the NULL of that type.
    types::ScalarValue to_scalar() const;

    friend bool operator==(const ScalarKey&, const ScalarKey&) = default;
};

struct ScalarKeyHash {
    std::size_t operator()(const ScalarKey& k) const noexcept;
};

ScalarKey key_from_scalar(const types::ScalarValue& v);

// The variant the values of a type key as; UINT64 values above 2^63 - 1 alone take `UInt64`
// (`element_key_kind`).
constexpr ScalarKey::Kind key_kind(types::DataType t) {
    using types::DataType;
    using Kind = ScalarKey::Kind;
    switch (t) {
        case DataType::Bool: return Kind::Bool;
        case DataType::Int8:
        case DataType::Int16:
        case DataType::Int32:
        case DataType::Int64:
        case DataType::UInt8:
        case DataType::UInt16:
        case DataType::UInt32:
        case DataType::UInt64:
        case DataType::Decimal:
        case DataType::Interval: return Kind::Int64;
        case DataType::Float32:
        case DataType::Float64: return Kind::Float;
        case DataType::Date: return Kind::Date;
        case DataType::Time: return Kind::Time;
        case DataType::Timestamp: return Kind::Timestamp;
        case DataType::VarChar: return Kind::Text;
        case DataType::Blob: return Kind::Blob;
        case DataType::Vector: return Kind::Vector;
    }
    return Kind::Int64;
}

// The variant of a UINT64 value: a signed key while it fits one, so 5 meets INT64 5.
constexpr ScalarKey::Kind uint64_key_kind(std::uint64_t v) {
    return v > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()) ? ScalarKey::Kind::UInt64
                                                                                    : ScalarKey::Kind::Int64;
}

// The variant of an element of a plain fixed-width column of type D, as `key_from_scalar` gives it.
template <types::DataType D, class E>
constexpr ScalarKey::Kind element_key_kind(E v) {
    if constexpr (D == types::DataType::UInt64) {
        return uint64_key_kind(static_cast<std::uint64_t>(v));
    } else {
        return key_kind(D);
    }
}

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
