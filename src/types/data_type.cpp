/*
 * Maps the data types to and from tag bytes and names through one constant table. Name and width
 * lookups go through `info`, which indexes the table by tag, so the row order must match the enum.
 * Both tag readers share `tag_type` and differ in the kind of error they throw.
 */
#include "types/data_type.h"

#include <optional>
#include <string>

#include <fmt/format.h>

#include "base/error.h"

namespace korvel::types {
namespace {

struct TypeInfo {
    std::string_view sql_name;
    std::string_view variant_name;
    std::size_t width;
};

// Indexed by tag - 1.
constexpr TypeInfo kInfo[kDataTypeCount] = {
    {"BOOL", "Bool", 1},         {"INT8", "Int8", 1},       {"INT16", "Int16", 2},
    {"INT32", "Int32", 4},       {"INT64", "Int64", 8},     {"UINT8", "UInt8", 1},
    {"UINT16", "UInt16", 2},     {"UINT32", "UInt32", 4},   {"UINT64", "UInt64", 8},
    {"FLOAT32", "Float32", 4},   {"FLOAT64", "Float64", 8}, {"DECIMAL", "Decimal", 8},
    {"DATE", "Date", 4},         {"TIME", "Time", 8},       {"TIMESTAMP", "Timestamp", 8},
    {"INTERVAL", "Interval", 8}, {"VARCHAR", "VarChar", 0}, {"BLOB", "Blob", 0},
    {"VECTOR", "Vector", 0},
};

// Int64 has tag 5 and so reads slot 4. The index is not checked, so a value cast from an
// unverified byte must go through `tag_type` first.
const TypeInfo& info(DataType t) {
    return kInfo[data_type_tag(t) - 1];
}

}  // namespace

namespace {

std::optional<DataType> tag_type(std::uint8_t byte) {
    // 0 and 48..66 are tag spellings written by older writers.
    if (byte == 0) return DataType::Bool;
    if (byte >= 1 && byte <= kDataTypeCount) return static_cast<DataType>(byte);
    // Byte 53 becomes tag 6, UInt8. Bytes 20 to 47 and those from 67 up match no range and give no
    // type.
    if (byte >= 48 && byte <= 47 + kDataTypeCount) return static_cast<DataType>(byte - 47);
    return std::nullopt;
}

std::string unknown_tag(std::uint8_t byte) { return fmt::format("unknown DataType: {}", byte); }

}  // namespace

DataType data_type_from_u8(std::uint8_t byte) {
    if (const std::optional<DataType> t = tag_type(byte)) return *t;
    throw DbError::protocol(unknown_tag(byte));
}

// Throws a storage error where `data_type_from_u8` throws a protocol error, so the caller's choice
// tells where the bad byte came from.
DataType stored_data_type(std::uint8_t byte) {
    if (const std::optional<DataType> t = tag_type(byte)) return *t;
    throw DbError::storage(unknown_tag(byte));
}

std::string_view data_type_sql_name(DataType t) {
    return info(t).sql_name;
}

std::string_view data_type_variant_name(DataType t) {
    return info(t).variant_name;
}

std::optional<DataType> data_type_from_variant_name(std::string_view name) {
    for (DataType t : kAllDataTypes) {
        if (info(t).variant_name == name) return t;
    }
    return std::nullopt;
}

std::size_t data_type_fixed_width(DataType t) {
    return info(t).width;
}

}  // namespace korvel::types
