/*
 * Checks how one-byte tags, type names and fixed widths map to and from DataType. The same byte
 * can arrive through data_type_from_u8 or stored_data_type; both must accept the same set and
 * differ only in the kind of error raised. Loops over kAllDataTypes prove the round trips, while
 * the written-out tables pin exact bytes and strings, which a round trip alone would let drift.
 */
#include "types/data_type.h"

#include <optional>

#include <gtest/gtest.h>

#include "base/error.h"

namespace korvel::types {
namespace {

// A tag is read either as its plain number or shifted up by 47: 49 is 49 - 47 = 2, Int8, and 66 is
// 19, Vector. Bool also answers to 0, but that spelling has no shifted twin, since 47 is refused
// below.
TEST(DataType, ReadsEveryAcceptedTagSpelling) {
    struct Case {
        int byte;
        DataType expected;
    };
    const Case cases[] = {
        {0, DataType::Bool},     {1, DataType::Bool},     {5, DataType::Int64},   {17, DataType::VarChar},
        {19, DataType::Vector},  {48, DataType::Bool},    {49, DataType::Int8},   {57, DataType::Float32},
        {58, DataType::Float64}, {64, DataType::VarChar}, {66, DataType::Vector},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.byte);
        EXPECT_EQ(data_type_from_u8(static_cast<std::uint8_t>(c.byte)), c.expected);
    }
    for (DataType t : kAllDataTypes) {
        EXPECT_EQ(data_type_from_u8(data_type_tag(t)), t);
        EXPECT_EQ(data_type_from_u8(static_cast<std::uint8_t>(data_type_tag(t) + 47)), t);
    }
}

TEST(DataType, RejectsUnknownTagsAsProtocolErrors) {
    // Several of these sit right at the edges of the accepted ranges: 20 follows Vector at 19, 47
    // precedes the shifted Bool at 48, and 67 follows the shifted Vector at 66.
    for (int byte : {20, 21, 46, 47, 67, 100, 255}) {
        SCOPED_TRACE(byte);
        try {
            data_type_from_u8(static_cast<std::uint8_t>(byte));
            FAIL() << "accepted";
        } catch (const DbError& e) {
            EXPECT_EQ(e.kind(), ErrorKind::Protocol);
            EXPECT_EQ(e.message(), "unknown DataType: " + std::to_string(byte));
        }
    }
    try {
        data_type_from_u8(20);
    } catch (const DbError& e) {
        EXPECT_EQ(e.display(), "protocol error: unknown DataType: 20");
    }
}

// Tags inside stored bytes read the same, and an unknown one is stored bytes that do not parse.
TEST(DataType, StoredTagsReadAlikeAndRefuseAsStorageErrors) {
    for (int byte = 0; byte < 256; ++byte) {
        SCOPED_TRACE(byte);
        // Stays empty when the wire reader refuses the byte. A stored reader that accepts such a
        // byte then fails the comparison, and one that refuses a byte the wire accepts fails
        // EXPECT_FALSE.
        std::optional<DataType> wire;
        try {
            wire = data_type_from_u8(static_cast<std::uint8_t>(byte));
        } catch (const DbError&) {
        }
        try {
            EXPECT_EQ(stored_data_type(static_cast<std::uint8_t>(byte)), wire);
        } catch (const DbError& e) {
            EXPECT_FALSE(wire);
            EXPECT_EQ(e.display(), "storage error: unknown DataType: " + std::to_string(byte));
        }
    }
}

TEST(DataType, NamesFollowTheTagOrder) {
    struct Case {
        DataType type;
        const char* sql;
        const char* variant;
        // Width 0 marks a variable-width type, and is_fixed_width must agree with it.
        std::size_t width;
    };
    const Case cases[] = {
        {DataType::Bool, "BOOL", "Bool", 1},
        {DataType::Int8, "INT8", "Int8", 1},
        {DataType::UInt16, "UINT16", "UInt16", 2},
        {DataType::Float32, "FLOAT32", "Float32", 4},
        {DataType::Decimal, "DECIMAL", "Decimal", 8},
        {DataType::Date, "DATE", "Date", 4},
        {DataType::Interval, "INTERVAL", "Interval", 8},
        {DataType::VarChar, "VARCHAR", "VarChar", 0},
        {DataType::Blob, "BLOB", "Blob", 0},
        {DataType::Vector, "VECTOR", "Vector", 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.variant);
        EXPECT_EQ(data_type_sql_name(c.type), c.sql);
        EXPECT_EQ(data_type_variant_name(c.type), c.variant);
        EXPECT_EQ(data_type_fixed_width(c.type), c.width);
        EXPECT_EQ(is_fixed_width(c.type), c.width != 0);
    }
}

TEST(DataType, VariantNamesRoundTripExactly) {
    for (DataType t : kAllDataTypes) {
        EXPECT_EQ(data_type_from_variant_name(data_type_variant_name(t)), t);
    }
    // The lookup is exact: wrong case, the SQL spelling or a trailing space gives an empty
    // optional, not an error.
    for (const char* name : {"bool", "INT64", "Varchar", "", "Int64 "}) {
        SCOPED_TRACE(name);
        EXPECT_FALSE(data_type_from_variant_name(name).has_value());
    }
}

}  // namespace
}  // namespace korvel::types
