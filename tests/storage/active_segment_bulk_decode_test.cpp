/*
 * Feeds hand-built byte payloads to the bulk column decoder and compares the typed values, or the
 * exact error text, that come back. Small builders lay out fixed-width slots or length-prefixed
 * values, wrap them as a column named "c" and pass them on with a row count, which the payload may
 * fall short of or exceed. The later cases check neighbouring write-path helpers: batch slicing,
 * segment file names, table paths and the refusal to write to a removed table. No state is shared
 * between the cases.
 */
#include "storage/segment_writer/bulk_decode.h"
#include "storage/segment_writer/write_helpers.h"

#include <functional>

#include <gtest/gtest.h>

#include "base/error.h"
#include "storage/segment/file_names.h"
#include "storage/segment_manager/helpers.h"

namespace korvel::storage::segment_manager::helpers {
namespace {

using bulk_payload::BulkColumn;
using types::DataType;
using types::ScalarValue;
using BulkBytes = std::vector<std::uint8_t>;

// The fixed name is what puts 'c' in the expected messages. value_ranges stays unset, so a
// variable-width column is walked by its length prefixes unless the test fills the ranges in.
BulkColumn bd_column(DataType t, const BulkBytes& values, const BulkBytes& nulls = {}) {
    BulkColumn c;
    c.name = "c";
    c.data_type = t;
    c.values = values;
    c.null_bitmap = nulls;
    return c;
}

// Shifting writes the low byte first whatever the host's byte order: 300 becomes 2C 01 00 00.
void bd_put_u32(BulkBytes& b, std::uint32_t v) {
    for (int i = 0; i < 4; ++i) b.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
}

BulkBytes bd_var(const std::vector<std::string>& values) {
    BulkBytes b;
    for (const auto& s : values) {
        bd_put_u32(b, static_cast<std::uint32_t>(s.size()));
        b.insert(b.end(), s.begin(), s.end());
    }
    return b;
}

// Besides returning the message it checks that the error is of the Protocol kind. A call that
// throws nothing yields no message, so the caller's comparison fails.
std::string bd_error(const std::function<void()>& f) {
    try {
        f();
    } catch (const DbError& e) {
        EXPECT_EQ(e.kind(), ErrorKind::Protocol) << e.message();
        return e.message();
    }
    return "";
}

TEST(ActiveSegmentBulkDecode, FixedWidthPayloadSizes) {
    BulkBytes twelve;
    for (std::int32_t v : {7, -1, 300}) bd_put_u32(twelve, static_cast<std::uint32_t>(v));
    const auto exact = decode_bulk_column(bd_column(DataType::Int32, twelve), 3);
    EXPECT_EQ(exact.as<types::Int32Array>().values, (std::vector<std::int32_t>{7, -1, 300}));

    // Sixteen bytes hold four slots, but the row count of 3 decides: the trailing 99 is ignored.
    BulkBytes sixteen = twelve;
    bd_put_u32(sixteen, 99);
    const auto longer = decode_bulk_column(bd_column(DataType::Int32, sixteen), 3);
    EXPECT_EQ(longer.len(), 3u);
    EXPECT_EQ(longer.scalar(2), ScalarValue::int32(300));

    // Rows 0 and 1 use bytes 0 to 7, leaving row 2 with two of its four bytes. Rows are counted
    // from zero in the message.
    const BulkBytes ten(twelve.begin(), twelve.begin() + 10);
    EXPECT_EQ(bd_error([&] { decode_bulk_column(bd_column(DataType::Int32, ten), 3); }),
              "bulk column 'c' row 2 is truncated");

    BulkBytes floats;
    for (float f : {1.5f, -2.0f, 0.25f}) bd_put_u32(floats, std::bit_cast<std::uint32_t>(f));
    const auto f32 = decode_bulk_column(bd_column(DataType::Float32, floats), 3);
    EXPECT_EQ(f32.as<types::Float32Array>().values, (std::vector<float>{1.5f, -2.0f, 0.25f}));
}

TEST(ActiveSegmentBulkDecode, NullRowsOfAWalkedVarcharColumn) {
    const BulkBytes payload = bd_var({"a", "bc"});
    ASSERT_EQ(payload.size(), 11u);
    // Bit 1 is set, counting from the lowest bit, which marks row 1 as null.
    const BulkBytes nulls = {0x02};
    const BulkColumn c = bd_column(DataType::VarChar, payload, nulls);
    const auto ranges = bulk_variable_ranges(c, 3);
    ASSERT_TRUE(ranges);
    // Pairs are data offset and length. Row 0 has its prefix at 0 and its byte at 4; the null row
    // takes no payload, not even a prefix; row 2 has its prefix at 5 and its data at 9, ending at
    // 11.
    EXPECT_EQ(*ranges, (VariableRanges{{4, 1}, {0, 0}, {9, 2}}));
    const auto col = decode_bulk_column(c, 3);
    EXPECT_EQ(col.scalar(0), ScalarValue::varchar("a"));
    EXPECT_TRUE(col.scalar(1).is_null());
    EXPECT_EQ(col.scalar(2), ScalarValue::varchar("bc"));
}

TEST(ActiveSegmentBulkDecode, MalformedVariableColumns) {
    struct Case {
        const char* name;
        DataType type;
        BulkBytes payload;
        std::uint64_t rows;
        std::string message;
    };
    // The first row is whole at 5 bytes; the second finds three bytes where its 4-byte prefix
    // should be.
    BulkBytes cut_prefix = bd_var({"x"});
    cut_prefix.insert(cut_prefix.end(), {1, 0, 0});
    BulkBytes short_data;
    // The prefix promises 10 bytes and 9 follow.
    bd_put_u32(short_data, 10);
    short_data.resize(short_data.size() + 9, 'a');
    BulkBytes bad_utf8;
    bd_put_u32(bad_utf8, 1);
    bad_utf8.push_back(0xFF);
    const std::vector<Case> cases = {
        {"prefix cut to 3 bytes", DataType::VarChar, cut_prefix, 2, "bulk column 'c' variable length prefix truncated"},
        {"length past the end", DataType::Blob, short_data, 1, "bulk column 'c' variable data truncated"},
        {"invalid utf8", DataType::VarChar, bad_utf8, 1, "invalid utf8 in bulk varchar"},
        {"vector of 6 bytes", DataType::Vector, bd_var({"abcdef"}), 1, "bulk vector payload length must be a multiple of 4"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(bd_error([&] { decode_bulk_column(bd_column(c.type, c.payload), c.rows); }), c.message) << c.name;
    }
}

TEST(ActiveSegmentBulkDecode, GivenVarcharRangesAreCheckedAgainstThePayload) {
    const BulkBytes payload = bd_var({"ab", "c"});
    BulkColumn c = bd_column(DataType::VarChar, payload);
    // The payload is 4 + 2 + 4 + 1 = 11 bytes, so {10, 1} ends exactly at its end and is accepted,
    // while {10, 2} below would reach 12.
    c.value_ranges = VariableRanges{{4, 2}, {10, 1}};
    EXPECT_EQ(decode_bulk_column(c, 2).scalar(1), ScalarValue::varchar("c"));
    c.value_ranges = VariableRanges{{4, 2}, {10, 2}};
    EXPECT_EQ(bd_error([&] { decode_bulk_column(c, 2); }), "bulk varchar ranges exceed column payload");
    EXPECT_EQ(bd_error([&] { bulk_column_value(c, 5, nullptr); }), "bulk column 'c' row 5 not found");
}

TEST(ActiveSegmentBulkDecode, SumsSkipNullsAndShortSlots) {
    BulkBytes v;
    for (std::int32_t x : {5, -7, 100}) bd_put_u32(v, static_cast<std::uint32_t>(x));
    EXPECT_EQ(bulk_column_integer_sum(3, bd_column(DataType::Int32, v)), 98);
    // Bit 2 marks the row holding 100 as null, leaving 5 - 7 = -2.
    const BulkBytes nulls = {0x04};
    EXPECT_EQ(bulk_column_integer_sum(3, bd_column(DataType::Int32, v, nulls)), -2);
    // A fourth row has no bytes behind it and adds nothing, whereas decoding a short fixed-width
    // column throws.
    EXPECT_EQ(bulk_column_integer_sum(4, bd_column(DataType::Int32, v)), 98);
    // The same bits read unsigned turn -7 into 4294967289, so the sum needs 64 bits: 4294967394.
    EXPECT_EQ(bulk_column_integer_sum(3, bd_column(DataType::UInt32, v)),
              std::int64_t{5} + std::int64_t{0xFFFFFFF9} + 100);
    // A float column yields 0 instead of an error.
    EXPECT_EQ(bulk_column_integer_sum(3, bd_column(DataType::Float32, v)), 0);
}

TEST(ActiveSegmentBulkDecode, SliceBoundsAreChecked) {
    std::vector<std::int64_t> ten(10);
    types::Int64Array a;
    a.values = ten;
    a.nulls = types::Bitmap::new_cleared(10);
    std::vector<types::ColumnArray> cols;
    cols.emplace_back(std::move(a));
    const types::RecordBatch b =
        types::RecordBatch::try_new(types::Schema{{types::ColumnDef::make("c", DataType::Int64)}}, std::move(cols));
    try {
        // 8 + 3 = 11 runs past the 10 rows. This is reported as Internal, not as the Protocol kind
        // used for malformed payloads.
        slice_batch(b, 8, 3);
        FAIL();
    } catch (const DbError& e) {
        EXPECT_EQ(e.kind(), ErrorKind::Internal);
        EXPECT_EQ(e.message(), "batch slice 8..11 exceeds 10 rows");
    }
    // Starting at the very end is allowed when no rows are asked for.
    EXPECT_EQ(slice_batch(b, 10, 0).num_rows(), 0u);
}

TEST(ActiveSegmentBulkDecode, SequenceOfAnySegmentName) {
    EXPECT_EQ(segment::file_names::segment_seq_from_file_name("seg_00012.dat"), 12u);
    // The number comes from the digits after the underscore, so the 7 in the prefix plays no part
    // and leading zeros drop away. A name without digits there gives no value, not 0.
    EXPECT_EQ(segment::file_names::segment_seq_from_file_name("p7_0012.dat"), 12u);
    EXPECT_EQ(segment::file_names::segment_seq_from_file_name("seg_.dat"), std::nullopt);
    EXPECT_EQ(join_table_dir("/data", "d", "t"), std::filesystem::path("/data/d/t"));
}

TEST(ActiveSegmentBulkDecode, RemovedTableRefusesTheWrite) {
    TableState state(0, {});
    // The same call passes before mark_removed() and throws after it, so a writer that had to wait
    // needs this check once its wait is over.
    EXPECT_NO_THROW(ensure_table_not_removed(state, "d", "t"));
    state.mark_removed();
    try {
        ensure_table_not_removed(state, "d", "t");
        FAIL();
    } catch (const DbError& e) {
        EXPECT_EQ(e.kind(), ErrorKind::Storage);
        EXPECT_EQ(e.message(), "table 'd.t' was removed while a write was waiting");
    }
}

}  // namespace
}  // namespace korvel::storage::segment_manager::helpers
