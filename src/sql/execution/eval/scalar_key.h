#pragma once
// The hash-and-equality key of a value, shared by the hash join, IN-list key sets and the row filters:
// integers up to 32 bits, INT64, DECIMAL (scale dropped) and INTERVAL meet as one signed 64-bit variant,
// floats as canonical binary64 bits (one NaN, -0.0 folded into 0.0). Plain value; any thread.

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "types/scalar_value.h"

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

}  // namespace korvel::sql::execution::eval
