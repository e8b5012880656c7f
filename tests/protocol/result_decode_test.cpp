/*
 * Checks the reader of binary results in two ways: by decoding what encode_batches wrote, and by
 * decoding payloads built byte by byte. The hand-built ones start with header, which ends at the
 * row count, and then take two put_section calls per column, NULL flags first and values second; a
 * trailer from put_timings may follow the last column. Cutting a part or altering a byte gives the
 * malformed cases, whose exact messages are compared through decode_error. The last test calls
 * parse_timing_trailer directly with chosen offsets.
 */
#include "protocol/result_decode.h"

#include <fmt/format.h>

#include <limits>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/error.h"
#include "protocol/codec.h"
#include "protocol/result.h"
#include "protocol/server_timings.h"
#include "protocol/wire_bytes.h"
#include "types/scalar_value.h"

namespace korvel::protocol::result {
namespace {

using namespace std::chrono_literals;
using types::ColumnArray;
using types::ColumnDef;
using types::DataType;
using types::RecordBatch;
using types::ScalarValue;

// Pushes scalars one at a time, so a NULL is given as a typed null scalar. columns is indexed in
// step with defs and needs an entry for each of them. The schema is made from defs as they are at
// the call, so scale and precision have to be set before it.
RecordBatch batch_of(const std::vector<ColumnDef>& defs, const std::vector<std::vector<ScalarValue>>& columns) {
    std::vector<ColumnArray> arrays;
    for (std::size_t i = 0; i < defs.size(); ++i) {
        ColumnArray a = ColumnArray::new_empty(defs[i].data_type);
        for (const ScalarValue& v : columns[i]) a.push_scalar(v);
        arrays.push_back(std::move(a));
    }
    return RecordBatch::try_new(types::Schema{defs}, std::move(arrays));
}

// Turns the outcome into text so that one comparison covers both: a payload that is accepted gives
// "decoded", which matches no expected message. An exception other than DbError is not caught here
// and fails the test by itself.
std::string decode_error(const std::vector<std::uint8_t>& payload) {
    try {
        decode_binary_result(payload);
    } catch (const DbError& e) {
        return e.display();
    }
    return "decoded";
}

// Column count, one column header, the row count.
std::vector<std::uint8_t> header(DataType type, std::uint32_t rows, std::uint8_t scale = 0,
                                 std::uint8_t precision = 0) {
    // The name is one byte long, so the sizes are fixed: 4 for the column count, 5 for the name
    // with its prefix, 3 for tag, scale and precision, 4 for the row count. That makes 16 bytes
    // with the tag at index 9, and the malformed cases below rely on it.
    std::vector<std::uint8_t> p;
    protocol::wire::put_u32(p, 1);
    protocol::codec::put_string(p, "c");
    p.push_back(types::data_type_tag(type));
    p.push_back(scale);
    p.push_back(precision);
    protocol::wire::put_u32(p, rows);
    return p;
}

// The prefix counts the bytes of the section, not its rows, so a caller can write a section that
// is whole and still too short for the row count.
void put_section(std::vector<std::uint8_t>& p, const std::vector<std::uint8_t>& bytes) {
    protocol::wire::put_u32(p, static_cast<std::uint32_t>(bytes.size()));
    p.insert(p.end(), bytes.begin(), bytes.end());
}

// Two batches go in and one comes out. Rows 0 and 1 are the first batch, a value and a NULL, and
// row 2 is the second batch, so each type is checked before and after a NULL row and across the
// join.
TEST(ClientDecode, ReadsBackWhatTheResultEncoderWrote) {
    std::vector<ColumnDef> defs;
    std::vector<std::vector<ScalarValue>> first;
    std::vector<std::vector<ScalarValue>> second;
    const auto add = [&](DataType t, ScalarValue a, ScalarValue b) {
        defs.push_back(ColumnDef::make(fmt::format("c{}", defs.size()), t));
        first.push_back({a, ScalarValue::null(t)});
        second.push_back({b});
    };
    add(DataType::Bool, ScalarValue::boolean(true), ScalarValue::boolean(false));
    add(DataType::Int8, ScalarValue::int8(-8), ScalarValue::int8(127));
    add(DataType::Int16, ScalarValue::int16(-16000), ScalarValue::int16(1));
    add(DataType::Int32, ScalarValue::int32(-2), ScalarValue::int32(1 << 30));
    add(DataType::Int64, ScalarValue::int64(std::numeric_limits<std::int64_t>::min()), ScalarValue::int64(5));
    add(DataType::UInt8, ScalarValue::uint8(255), ScalarValue::uint8(0));
    add(DataType::UInt16, ScalarValue::uint16(65535), ScalarValue::uint16(7));
    add(DataType::UInt32, ScalarValue::uint32(4000000000u), ScalarValue::uint32(9));
    add(DataType::UInt64, ScalarValue::uint64(std::numeric_limits<std::uint64_t>::max()), ScalarValue::uint64(1));
    add(DataType::Float32, ScalarValue::float32(1.5f), ScalarValue::float32(-0.0f));
    add(DataType::Float64, ScalarValue::float64(0.1), ScalarValue::float64(1e300));
    add(DataType::Decimal, ScalarValue::decimal(12345), ScalarValue::decimal(-1));
    add(DataType::Date, ScalarValue::date(19000), ScalarValue::date(-1));
    add(DataType::Time, ScalarValue::time(86399999999), ScalarValue::time(0));
    add(DataType::Timestamp, ScalarValue::timestamp(1700000000000000), ScalarValue::timestamp(-5));
    add(DataType::Interval, ScalarValue::interval(42), ScalarValue::interval(-42));
    add(DataType::VarChar, ScalarValue::varchar("h\xC3\xA9llo"), ScalarValue::varchar(""));
    add(DataType::Blob, ScalarValue::blob(ScalarValue::Bytes{0, 255}), ScalarValue::blob(ScalarValue::Bytes{}));
    add(DataType::Vector, ScalarValue::vector(ScalarValue::FloatList{1.0f, 2.5f}),
        ScalarValue::vector(ScalarValue::FloatList{}));
    // Index 11 is the Decimal column, the twelfth add call, so an add placed before it moves this
    // index. Both fields must be set before batch_of and encode_batches read defs.
    defs[11].scale = 2;
    defs[11].precision = 10;
    const std::vector<RecordBatch> batches = {batch_of(defs, first), batch_of(defs, second)};

    std::vector<std::uint8_t> payload = protocol::result::encode_batches(defs, batches);
    const std::size_t result_end = payload.size();
    // The order matters: the plain payload is decoded first, since the second pass appends the
    // trailer to the same buffer.
    for (const bool with_trailer : {false, true}) {
        SCOPED_TRACE(with_trailer);
        if (with_trailer) protocol::put_timings(payload, {.total = 7us, .execution = 5us, .assembly = 1us});
        const DecodedResult r = decode_binary_result(payload);
        ASSERT_EQ(r.columns.size(), defs.size());
        ASSERT_EQ(r.batches.size(), 1u);
        const RecordBatch& b = r.batches[0];
        ASSERT_EQ(b.num_rows(), 3u);
        for (std::size_t c = 0; c < defs.size(); ++c) {
            SCOPED_TRACE(defs[c].name);
            EXPECT_EQ(r.columns[c], defs[c]);
            EXPECT_EQ(b.columns()[c].scalar(0), first[c][0]);
            EXPECT_TRUE(b.columns()[c].is_null(1));
            EXPECT_EQ(b.columns()[c].scalar(2), second[c][0]);
        }
        if (with_trailer) {
            ASSERT_TRUE(r.server.has_value());
            EXPECT_EQ(*r.server, (ServerTimings{.total = 7us, .execution = 5us, .assembly = 1us}));
        } else {
            EXPECT_FALSE(r.server.has_value());
        }
    }
    EXPECT_EQ(payload.size(), result_end + protocol::kTimingsSize);

    // No rows at all: the same columns, one batch of empty columns of their types.
    const DecodedResult empty = decode_binary_result(protocol::result::encode_batches(defs, {}));
    EXPECT_EQ(empty.columns, defs);
    ASSERT_EQ(empty.batches.size(), 1u);
    ASSERT_EQ(empty.batches[0].columns().size(), defs.size());
    for (std::size_t c = 0; c < defs.size(); ++c) {
        EXPECT_EQ(empty.batches[0].columns()[c].data_type(), defs[c].data_type);
        EXPECT_EQ(empty.batches[0].columns()[c].len(), 0u);
    }
}

TEST(ClientDecode, RefusesMalformedPayloads) {
    std::vector<std::uint8_t> too_many_columns;
    // One above the limit of 4096. No column follows the count, so the limit has to be checked
    // before the first name is read for this message to appear.
    protocol::wire::put_u32(too_many_columns, 4097);

    std::vector<std::uint8_t> name_cut;
    protocol::wire::put_u32(name_cut, 1);
    protocol::wire::put_u32(name_cut, 10);
    name_cut.push_back('a');

    std::vector<std::uint8_t> metadata_cut;
    protocol::wire::put_u32(metadata_cut, 1);
    protocol::codec::put_string(metadata_cut, "c");
    metadata_cut.push_back(5);
    metadata_cut.push_back(0);

    std::vector<std::uint8_t> bad_type = header(DataType::Int64, 0);
    bad_type[9] = 30;

    std::vector<std::uint8_t> no_rows = header(DataType::Int32, 0);
    no_rows.resize(no_rows.size() - 2);

    // 40 bytes, with a column section that would fail on its own.
    std::vector<std::uint8_t> rows_beyond_payload = header(DataType::Int32, 100);
    // 16 header bytes, 4 for the empty flags section and 4 + 16 for the values make the 40 in the
    // message. The row count must be refused before the sections are looked at.
    put_section(rows_beyond_payload, {});
    put_section(rows_beyond_payload, std::vector<std::uint8_t>(16, 0));

    std::vector<std::uint8_t> no_null_length = header(DataType::Int32, 1);
    no_null_length.push_back(0);

    std::vector<std::uint8_t> nulls_cut = header(DataType::Int32, 3);
    protocol::wire::put_u32(nulls_cut, 3);
    // All three flags are here, with two more bytes where the four of the values length belong.
    // The reader still reports the bitmap as truncated, so it wants the flags and the next length
    // together: 3 + 4 is more than 5.
    nulls_cut.insert(nulls_cut.end(), {0, 0, 0, 0, 0});

    std::vector<std::uint8_t> values_cut = header(DataType::Int32, 3);
    put_section(values_cut, {});
    // Here the section itself is cut, 12 bytes promised and 11 given; in the next case the section
    // is whole, but 3 rows of 4 bytes need 12. Both give the same message.
    protocol::wire::put_u32(values_cut, 12);
    values_cut.insert(values_cut.end(), 11, 0);

    std::vector<std::uint8_t> int_values_short = header(DataType::Int32, 3);
    put_section(int_values_short, {});
    put_section(int_values_short, std::vector<std::uint8_t>(11, 0));

    std::vector<std::uint8_t> bad_utf8 = header(DataType::VarChar, 1);
    put_section(bad_utf8, {});
    put_section(bad_utf8, {1, 0, 0, 0, 0xFF});

    // A bad first row is named before a missing second one, as a row-by-row reader meets them.
    std::vector<std::uint8_t> bad_then_missing = header(DataType::VarChar, 2);
    put_section(bad_then_missing, {});
    put_section(bad_then_missing, {1, 0, 0, 0, 0xFF, 9, 0, 0, 0});

    // Each row alone is cut inside a character, although the two together are valid text.
    std::vector<std::uint8_t> split_character = header(DataType::VarChar, 2);
    put_section(split_character, {});
    put_section(split_character, {1, 0, 0, 0, 0xC3, 1, 0, 0, 0, 0xA9});

    std::vector<std::uint8_t> vector_cut = header(DataType::Vector, 1);
    put_section(vector_cut, {});
    // The prefix of a vector counts elements: 2 asks for 8 bytes, and only the 4 of 1.0f follow.
    put_section(vector_cut, {2, 0, 0, 0, 0, 0, 0x80, 0x3F});

    std::vector<std::uint8_t> varchar_missing = header(DataType::VarChar, 2);
    put_section(varchar_missing, {});
    // Holds one empty string, which uses up the section, so row 1 finds no length prefix.
    put_section(varchar_missing, {0, 0, 0, 0});

    struct Case {
        std::string name;
        std::vector<std::uint8_t> payload;
        std::string error;
    };
    const std::vector<Case> cases = {
        {"three bytes", {0, 0, 0}, "protocol error: binary result payload too short"},
        {"4097 columns", too_many_columns,
         "protocol error: binary result column count 4097 exceeds the maximum of 4096"},
        {"name cut", name_cut, "protocol error: string length 10 exceeds remaining data 1"},
        {"metadata cut", metadata_cut, "protocol error: truncated binary column metadata"},
        {"unknown type", bad_type, "protocol error: unknown DataType: 30"},
        {"no row count", no_rows, "protocol error: binary result missing row count"},
        {"rows beyond payload", rows_beyond_payload,
         "protocol error: binary result row count 100 is inconsistent with payload size 40"},
        {"no null length", no_null_length, "protocol error: binary result missing null bitmap length"},
        {"nulls cut", nulls_cut, "protocol error: binary result null bitmap truncated"},
        {"values section cut", values_cut, "protocol error: binary result column data truncated"},
        {"INT32 of 3 rows in 11 bytes", int_values_short, "protocol error: binary result column data truncated"},
        {"VARCHAR not UTF-8", bad_utf8,
         "protocol error: invalid UTF-8 in VarChar param: invalid utf-8 sequence of 1 bytes from index 0"},
        {"bad row before a missing one", bad_then_missing,
         "protocol error: invalid UTF-8 in VarChar param: invalid utf-8 sequence of 1 bytes from index 0"},
        {"character split between rows", split_character,
         "protocol error: invalid UTF-8 in VarChar param: incomplete utf-8 byte sequence from index 0"},
        {"VECTOR of two elements holding one", vector_cut, "protocol error: Vector param data truncated"},
        {"VARCHAR row missing", varchar_missing, "protocol error: no data for VarChar param"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(decode_error(c.payload), c.error);
    }
}

TEST(ClientDecode, HonoursShortNullSectionsSkippedBytesAndNullVarCharRows) {
    // Three INT32 rows in 13 bytes, a null section of one flag: only row 0 is NULL; the 13th byte is skipped.
    std::vector<std::uint8_t> ints = header(DataType::Int32, 3);
    // Rows past the end of the flags count as not NULL. Row 0 is NULL although its four bytes hold
    // 9, and they are still stepped over, so row 1 reads 2.
    put_section(ints, {1});
    put_section(ints, {9, 0, 0, 0, 2, 0, 0, 0, 3, 0, 0, 0, 0xEE});
    DecodedResult r = decode_binary_result(ints);
    // Refers into r, so it must not be used once r is assigned again below.
    const ColumnArray& col = r.batches[0].columns()[0];
    EXPECT_TRUE(col.is_null(0));
    EXPECT_EQ(col.scalar(1), ScalarValue::int32(2));
    EXPECT_EQ(col.scalar(2), ScalarValue::int32(3));
    EXPECT_FALSE(r.server.has_value());
    // The trailer is read right after the whole values section, the skipped byte included.
    protocol::put_timings(ints, {.total = 8us, .execution = 6us, .assembly = 2us});
    EXPECT_EQ(decode_binary_result(ints).server, (ServerTimings{.total = 8us, .execution = 6us, .assembly = 2us}));

    // A NULL first row of a VARCHAR holds four skipped bytes.
    std::vector<std::uint8_t> text = header(DataType::VarChar, 2);
    put_section(text, {1, 0});
    // Read as a length, the first four bytes would be 0xDDCCBBAA, far more than the section holds,
    // so they must be skipped unread for row 1 to be found at byte 4.
    put_section(text, {0xAA, 0xBB, 0xCC, 0xDD, 2, 0, 0, 0, 'h', 'i'});
    r = decode_binary_result(text);
    EXPECT_TRUE(r.batches[0].columns()[0].is_null(0));
    EXPECT_EQ(r.batches[0].columns()[0].scalar(1), ScalarValue::varchar("hi"));

    // Bool bytes other than 0 and 1 read as true.
    std::vector<std::uint8_t> flags = header(DataType::Bool, 1);
    put_section(flags, {});
    put_section(flags, {7});
    r = decode_binary_result(flags);
    EXPECT_EQ(r.batches[0].columns()[0].scalar(0), ScalarValue::boolean(true));

    // Scale and precision come from the two bytes after the tag, in that order.
    std::vector<std::uint8_t> decimal = header(DataType::Decimal, 1, 2, 10);
    put_section(decimal, {});
    // Low byte first this is 0x3039, or 12345; the scale of 2 does not change the stored number.
    put_section(decimal, {0x39, 0x30, 0, 0, 0, 0, 0, 0});
    r = decode_binary_result(decimal);
    EXPECT_EQ(r.columns[0].scale, 2);
    EXPECT_EQ(r.columns[0].precision, 10);
    EXPECT_EQ(r.batches[0].columns()[0].scalar(0), ScalarValue::decimal(12345));

    // NULL flags past the first eight rows land in the right bits of the words, across a word boundary.
    std::vector<std::uint8_t> many = header(DataType::UInt8, 70);
    std::vector<std::uint8_t> many_flags(70, 0);
    // Each flag is its row number plus one, 1, 10, 16, 64, 65 and 70, so a non-zero byte other
    // than 1 must also mean NULL. Rows 63 and 64 lie on the two sides of a 64-bit boundary.
    for (const std::size_t j : {0u, 9u, 15u, 63u, 64u, 69u}) many_flags[j] = static_cast<std::uint8_t>(j + 1);
    put_section(many, many_flags);
    put_section(many, std::vector<std::uint8_t>(70, 5));
    r = decode_binary_result(many);
    for (std::size_t j = 0; j < 70; ++j) {
        SCOPED_TRACE(j);
        EXPECT_EQ(r.batches[0].columns()[0].is_null(j), many_flags[j] != 0);
    }

    // No columns, no rows.
    r = decode_binary_result(std::vector<std::uint8_t>(8, 0));
    EXPECT_TRUE(r.columns.empty());
    // Four zero bytes are the column count and four the row count; the result still has one batch,
    // so batches[0] can be read.
    ASSERT_EQ(r.batches.size(), 1u);
    EXPECT_TRUE(r.batches[0].columns().empty());
}

// The offset says where the trailer must begin; it is not searched for. When none can be read
// there the result is empty, not an error.
TEST(ClientDecode, ReadsBothTrailerFormsAndNothingElse) {
    std::vector<std::uint8_t> full = {'x'};
    protocol::put_timings(full, {.total = 1500us, .execution = 2us, .assembly = 3us});
    // The short form is four letters and one 64-bit number, the total; the other two times keep
    // their defaults.
    std::vector<std::uint8_t> short_form = {'x', 'M', 'X', 'T', 'M'};
    protocol::wire::put_u64(short_form, 42);
    std::vector<std::uint8_t> cut = full;
    cut.pop_back();

    struct Case {
        std::string name;
        std::vector<std::uint8_t> payload;
        std::size_t offset;
        std::optional<ServerTimings> expected;
    };
    // The largest size_t less 3, plus the four letters, wraps to 0, so a bounds check that adds to
    // the offset would let it through. The wrong offset of 0 points at the 'x', one byte before
    // the trailer.
    const std::vector<Case> cases = {
        {"full", full, 1, ServerTimings{.total = 1500us, .execution = 2us, .assembly = 3us}},
        {"short", short_form, 1, ServerTimings{.total = 42us}},
        {"full form one byte short", cut, 1, std::nullopt},
        {"wrong offset", full, 0, std::nullopt},
        {"offset past the end", full, 1000, std::nullopt},
        {"offset that would wrap", full, std::numeric_limits<std::size_t>::max() - 3, std::nullopt},
        {"empty", {}, 0, std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(parse_timing_trailer(c.payload, c.offset), c.expected);
    }
}

}  // namespace
}  // namespace korvel::protocol::result
