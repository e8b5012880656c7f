#pragma once
// The 19 SQL data types. The order is fixed: tag bytes, scalar ordinals and every per-type table follow it.

#include <cstdint>
#include <optional>
#include <string_view>

namespace korvel::types {

enum class DataType : std::uint8_t {
    Bool = 1,
    Int8 = 2,
    Int16 = 3,
    Int32 = 4,
    Int64 = 5,
    UInt8 = 6,
    UInt16 = 7,
    UInt32 = 8,
    UInt64 = 9,
    Float32 = 10,
    Float64 = 11,
    Decimal = 12,
    Date = 13,
    Time = 14,
    Timestamp = 15,
    Interval = 16,
    VarChar = 17,
    Blob = 18,
    Vector = 19,
};

inline constexpr int kDataTypeCount = 19;

// The stored and transmitted tag byte.
constexpr std::uint8_t data_type_tag(DataType t) { return static_cast<std::uint8_t>(t); }

// Reads a stored tag byte: 1..19, 0 (Bool) and 48..66 (tag + 47). Any other byte throws the `Protocol`
// error "unknown DataType: {}".
DataType data_type_from_u8(std::uint8_t byte);
// The same for a tag inside stored bytes (tail frames, sidecars): an unknown byte is the `Storage` error of
// that text.
DataType stored_data_type(std::uint8_t byte);

// Upper-case SQL name ("INT64"), used inside messages.
std::string_view data_type_sql_name(DataType t);
// Variant name ("Int64"): the JSON form and the diagnostic form.
std::string_view data_type_variant_name(DataType t);
// The inverse of `data_type_variant_name`, exact and case-sensitive.
std::optional<DataType> data_type_from_variant_name(std::string_view name);

// Width in bytes of the element of a plain fixed-width column; 0 for VARCHAR, BLOB and VECTOR.
std::size_t data_type_fixed_width(DataType t);
constexpr bool is_fixed_width(DataType t) { return data_type_tag(t) <= data_type_tag(DataType::Interval); }
constexpr bool is_float(DataType t) { return t == DataType::Float32 || t == DataType::Float64; }
// The eight integer types, signed and unsigned.
constexpr bool is_integer(DataType t) {
    return data_type_tag(t) >= data_type_tag(DataType::Int8) && data_type_tag(t) <= data_type_tag(DataType::UInt64);
}
// Every fixed-width type that stores an integer (BOOL excluded, DECIMAL and the temporal types included).
constexpr bool is_integer_like(DataType t) {
    return is_fixed_width(t) && t != DataType::Bool && !is_float(t);
}

// The twelve types a run-length view can hold: integer-like, at most 64 bits signed (UINT64 excluded).
constexpr bool is_run_length_type(DataType t) {
    return is_integer_like(t) && t != DataType::UInt64;
}

// The types whose values sum as signed 64-bit integers: the integers but UINT64, and DECIMAL.
constexpr bool is_int64_summable(DataType t) {
    return (is_integer(t) && t != DataType::UInt64) || t == DataType::Decimal;
}

// All 19 types in tag order, for tables and tests.
inline constexpr DataType kAllDataTypes[] = {
    DataType::Bool,    DataType::Int8,    DataType::Int16,   DataType::Int32,     DataType::Int64,
    DataType::UInt8,   DataType::UInt16,  DataType::UInt32,  DataType::UInt64,    DataType::Float32,
    DataType::Float64, DataType::Decimal, DataType::Date,    DataType::Time,      DataType::Timestamp,
    DataType::Interval, DataType::VarChar, DataType::Blob,   DataType::Vector,
};

}  // namespace korvel::types
