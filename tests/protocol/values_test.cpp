/*
 * Checks the reading and writing of single wire values: strings through read_string and
 * put_string, typed values through decode_value. Both readers take a buffer that may hold more
 * than one value and tell the caller where the next begins, read_string by a rest span and
 * decode_value by a consumed count. Failures are compared as whole messages obtained from
 * error_of, with "Protocol: " in front of the text.
 */
#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/error.h"
#include "protocol/codec.h"
#include "protocol/wire_test_support.h"
#include "types/scalar_value.h"

namespace korvel::protocol::codec {
namespace {

using test::hex;
using test::error_of;
using types::DataType;
using types::ScalarValue;

TEST(WireStrings, ReadsPrefixedUtf8AndNamesWhatIsWrong) {
    struct Case {
        const char* name;
        std::string bytes;
        std::string error;  // empty: the read succeeds
        std::string value;
        std::size_t rest;
    };
    // The length is checked against what is left after the prefix, and FFFFFFFF must not wrap. In
    // the cut sequence the index is 1, because 61 is a whole character and E2 82 starts a
    // three-byte one.
    const std::vector<Case> cases = {
        {"three bytes", "0A0000", "insufficient data for length prefix", "", 0},
        {"short body", "0A000000 616263646566", "string length 10 exceeds remaining data 6", "", 0},
        {"huge length", "FFFFFFFF 61", "string length 4294967295 exceeds remaining data 1", "", 0},
        {"empty", "00000000 7A", "", "", 1},
        {"then more", "02000000 6869 0102", "", "hi", 2},
        {"multibyte", "02000000 C3A9", "", "\xC3\xA9", 0},
        {"bad byte", "01000000 FF",
         "invalid UTF-8 in string: invalid utf-8 sequence of 1 bytes from index 0", "", 0},
        {"cut sequence", "03000000 61E282",
         "invalid UTF-8 in string: incomplete utf-8 byte sequence from index 1", "", 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto bytes = hex(c.bytes);
        if (!c.error.empty()) {
            EXPECT_EQ(error_of([&] { read_string(bytes); }), "Protocol: " + c.error);
            continue;
        }
        const auto read = read_string(bytes);
        EXPECT_EQ(read.value, c.value);
        EXPECT_EQ(read.rest.size(), c.rest);
        // The rest must be a view into the caller's buffer, not a copy, so it is valid only as
        // long as that buffer. For the empty string, 5 bytes with 1 left put it at offset 4.
        EXPECT_EQ(read.rest.data(), bytes.data() + bytes.size() - c.rest);
    }
}

TEST(WireStrings, PutStringIsReadBack) {
    // The byte already there shows that put_string appends and leaves earlier content alone.
    std::vector<std::uint8_t> out = {0xAA};
    put_string(out, "h\xC3\xA9llo");
    put_string(out, "");
    EXPECT_EQ(out, hex("AA 06000000 68C3A96C6C6F 00000000"));
    // The rest of the first string is the start of the second, and it points into out, so out must
    // not grow between the two reads.
    const auto first = read_string(std::span(out).subspan(1));
    EXPECT_EQ(first.value, "h\xC3\xA9llo");
    EXPECT_EQ(read_string(first.rest).value, "");
}

TEST(WireValues, RefusesShortTruncatedAndInvalidInput) {
    struct Case {
        DataType type;
        std::string bytes;
        std::string error;
    };
    // There are two kinds of shortage: an incomplete fixed-size value or length prefix gives "no
    // data", and a body shorter than its prefix says gives "data truncated". FFFFFFFF as a VarChar
    // length wraps to 3 in 32 bits once the 4 prefix bytes are added, and as a Vector count 4 + 4N
    // wraps to 0, so both would pass a 32-bit check.
    const std::vector<Case> cases = {
        {DataType::Int64, "01020304050607", "no data for Int64 param"},
        {DataType::Timestamp, "", "no data for Timestamp param"},
        {DataType::Bool, "", "no data for Bool param"},
        {DataType::Date, "010203", "no data for Date param"},
        {DataType::VarChar, "050000", "no data for VarChar param"},
        {DataType::VarChar, "05000000 616263", "VarChar param data truncated"},
        {DataType::VarChar, "FFFFFFFF 61626364", "VarChar param data truncated"},
        {DataType::Blob, "03000000 0102", "Blob param data truncated"},
        {DataType::Vector, "020000", "no data for Vector param"},
        {DataType::Vector, "02000000 0000803F", "Vector param data truncated"},
        // 4 + 4N wraps to 4 in 32 bits for N = 2^30.
        {DataType::Vector, "00000040 00000000", "Vector param data truncated"},
        {DataType::Vector, "FFFFFFFF 00000000", "Vector param data truncated"},
        {DataType::VarChar, "01000000 FF",
         "invalid UTF-8 in VarChar param: invalid utf-8 sequence of 1 bytes from index 0"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.error + " / " + c.bytes);
        const auto bytes = hex(c.bytes);
        EXPECT_EQ(error_of([&] { decode_value(bytes, c.type); }), "Protocol: " + c.error);
    }
}

TEST(WireValues, DecodesEveryTypeAndConsumesOnlyItsBytes) {
    struct Case {
        DataType type;
        std::string bytes;  // the value, then one byte that must not be consumed
        ScalarValue expected;
        std::size_t consumed;
    };
    // consumed includes the length prefix: 4 + 3 for the VarChar, 4 + 2 * 4 for the Vector of two.
    // Numbers are little-endian, so 00E40B5402000000 is 0x02540BE400, or 10,000,000,000, which
    // needs more than 32 bits.
    const std::vector<Case> cases = {
        {DataType::Bool, "02 EE", ScalarValue::boolean(true), 1},
        {DataType::Bool, "00 EE", ScalarValue::boolean(false), 1},
        {DataType::Int8, "FF EE", ScalarValue::int8(-1), 1},
        {DataType::Int16, "FEFF EE", ScalarValue::int16(-2), 2},
        {DataType::Int32, "00000080 EE", ScalarValue::int32(std::numeric_limits<std::int32_t>::min()), 4},
        {DataType::Int64, "FFFFFFFFFFFFFF7F EE", ScalarValue::int64(std::numeric_limits<std::int64_t>::max()), 8},
        {DataType::UInt8, "FF EE", ScalarValue::uint8(255), 1},
        {DataType::UInt16, "3412 EE", ScalarValue::uint16(0x1234), 2},
        {DataType::UInt32, "FFFFFFFF EE", ScalarValue::uint32(0xFFFFFFFFu), 4},
        {DataType::UInt64, "FFFFFFFFFFFFFFFF EE", ScalarValue::uint64(std::numeric_limits<std::uint64_t>::max()), 8},
        {DataType::Float32, "0000C0BF EE", ScalarValue::float32(-1.5f), 4},
        {DataType::Float64, "000000000000F83F EE", ScalarValue::float64(1.5), 8},
        {DataType::Decimal, "9600000000000000 EE", ScalarValue::decimal(150), 8},
        {DataType::Date, "FFFFFFFF EE", ScalarValue::date(-1), 4},
        {DataType::Time, "0100000000000000 EE", ScalarValue::time(1), 8},
        {DataType::Timestamp, "00E40B5402000000 EE", ScalarValue::timestamp(10'000'000'000), 8},
        {DataType::Interval, "FEFFFFFFFFFFFFFF EE", ScalarValue::interval(-2), 8},
        {DataType::VarChar, "03000000 C3A978 EE", ScalarValue::varchar("\xC3\xA9x"), 7},
        {DataType::VarChar, "00000000 EE", ScalarValue::varchar(""), 4},
        {DataType::Blob, "02000000 00FF EE", ScalarValue::blob(ScalarValue::Bytes{0x00, 0xFF}), 6},
        {DataType::Vector, "02000000 0000803F 000020C0 EE", ScalarValue::vector(ScalarValue::FloatList{1.0f, -2.5f}),
         12},
        {DataType::Vector, "00000000 EE", ScalarValue::vector(ScalarValue::FloatList{}), 4},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.expected.debug());
        const auto bytes = hex(c.bytes);
        const auto decoded = decode_value(bytes, c.type);
        EXPECT_EQ(decoded.value, c.expected);
        // Holds for the empty text and the empty vector too, which must not turn into NULL.
        EXPECT_FALSE(decoded.value.is_null());
        EXPECT_EQ(decoded.consumed, c.consumed);
    }
}

}  // namespace
}  // namespace korvel::protocol::codec
