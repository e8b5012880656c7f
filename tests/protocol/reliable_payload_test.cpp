/*
 * Tests that encode record batches into bulk bytes and reliable-delivery frames, and decode
 * subscribe, ack and unsubscribe requests. Batches are built from deterministic per-row values,
 * encoded, then parsed and decoded again so each row can be compared with its source. Byte layouts
 * are pinned separately with literal hex, because a round trip alone would miss a change made to
 * writer and reader together. Change-batch frames embed the same bulk encoding, so their tests
 * reuse the round-trip helper on each embedded slice. Request tests join hand-written bytes and
 * check either the decoded fields or the exact error text.
 */
#include <algorithm>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/error.h"
#include "protocol/bulk_batch.h"
#include "protocol/message_type.h"
#include "protocol/reliable_payload.h"
#include "protocol/wire_test_support.h"
#include "storage/bulk_payload/bulk_payload.h"
#include "storage/segment_writer/bulk_decode.h"
#include "support/alloc_probe.h"
#include "types/column_def.h"
#include "types/record_batch.h"
#include "types/scalar_value.h"

namespace korvel::protocol::reliable_payload {
namespace {

using storage::pubsub::ChangeBatch;
using storage::pubsub::Gap;
using test::concat;
using test::error_of;
using test::hex;
using test::to_hex;
using types::ColumnArray;
using types::ColumnDef;
using types::DataType;
using types::RecordBatch;
using types::ScalarValue;
using Bytes = std::vector<std::uint8_t>;

// Builds a string field with the codec's own writer, so request payloads below can mix it with raw
// hex. These strings carry a four-byte length prefix, unlike names in the bulk format, which use
// two bytes.
Bytes str(std::string_view s) {
    Bytes out;
    codec::put_string(out, s);
    return out;
}

// A distinct non-NULL value of `t` for row `i`, negative and wide where the type allows.
ScalarValue value_for(DataType t, std::size_t i) {
    // The row number is made signed first, so the negations below yield negative values instead of
    // wrapping as unsigned size_t would.
    const auto n = static_cast<std::int64_t>(i);
    switch (t) {
        case DataType::Bool:
            return ScalarValue::boolean(i % 2 == 0);
        case DataType::Int8:
            return ScalarValue::int8(static_cast<std::int8_t>(-n));
        case DataType::Int16:
            // Stays within int16 up to row 109 (-32700); from row 110 the cast would no longer
            // keep the value. The largest column built here has 70 rows.
            return ScalarValue::int16(static_cast<std::int16_t>(-300 * n));
        case DataType::Int32:
            return ScalarValue::int32(static_cast<std::int32_t>(-70000 * n));
        case DataType::Int64:
            // Puts the row number above bit 40 so that both 32-bit halves matter: row 0 gives -1
            // and row 1 gives -(2^40) - 1. A writer that dropped the high half would fail the
            // comparison.
            return ScalarValue::int64(-(n << 40) - 1);
        case DataType::UInt8:
            // Starts near the top of the range, so a reader that treated the byte as signed would
            // be caught. Row 69 still gives 181, far from wrapping.
            return ScalarValue::uint8(static_cast<std::uint8_t>(250 - i));
        case DataType::UInt16:
            return ScalarValue::uint16(static_cast<std::uint16_t>(65000 - i));
        case DataType::UInt32:
            return ScalarValue::uint32(static_cast<std::uint32_t>(4000000000u - i));
        case DataType::UInt64:
            return ScalarValue::uint64(~std::uint64_t{0} - i);
        case DataType::Float32:
            return ScalarValue::float32(1.5f * static_cast<float>(n) - 0.25f);
        case DataType::Float64:
            return ScalarValue::float64(-2.75 * static_cast<double>(n));
        case DataType::Decimal:
            return ScalarValue::decimal(123456 - n);
        case DataType::Date:
            return ScalarValue::date(static_cast<std::int32_t>(19000 + n));
        case DataType::Time:
            return ScalarValue::time(3600000000 + n);
        case DataType::Timestamp:
            return ScalarValue::timestamp(1700000000000000 + n);
        case DataType::Interval:
            return ScalarValue::interval(-n * 1000);
        // Lengths on both sides of the short-value copy of the raw writer (32 bytes).
        case DataType::VarChar:
            // The length is 2 to 46 bytes: row 0 holds just the two-byte UTF-8 character, row 4
            // has 28 + 2 = 30 bytes and row 5 has 35 + 2 = 37. A column therefore needs at least
            // six rows to cross the 32-byte boundary.
            return ScalarValue::varchar(std::string((i * 7) % 45, 'x') + "\xC3\xA9");
        case DataType::Blob:
            // Lengths cycle through multiples of 5 below 40, so rows 0 and 8 are empty blobs while
            // row 7 has 35 bytes. Empty but non-NULL values must stay distinguishable from NULL.
            return ScalarValue::blob(Bytes((i * 5) % 40, static_cast<std::uint8_t>(i)));
        case DataType::Vector: {
            std::vector<float> v;
            // Row 0 and every eleventh row after it give a vector with no elements; row 10 gives
            // the longest, ten floats or 40 bytes.
            for (std::size_t k = 0; k < i % 11; ++k) v.push_back(static_cast<float>(k) + 0.5f);
            return ScalarValue::vector(v);
        }
    }
    // Reached only when `t` matches none of the cases above. A type added without a case here
    // would yield NULL cells and so lose its value comparison.
    return ScalarValue::null(t);
}

// The column is taken by value and moved into a vector through push_back, since a braced
// initializer list would copy it.
RecordBatch one_column(const ColumnDef& def, ColumnArray col) {
    std::vector<ColumnArray> cols;
    cols.push_back(std::move(col));
    return RecordBatch::try_new(types::Schema{{def}}, std::move(cols));
}

// Values come from the row index and not from a running count, so marking a row NULL leaves the
// values of its neighbours unchanged. Indices in `null_rows` at or beyond `rows` have no effect.
ColumnArray column_of(DataType t, std::size_t rows, const std::vector<std::size_t>& null_rows) {
    ColumnArray col = ColumnArray::new_empty(t);
    for (std::size_t i = 0; i < rows; ++i) {
        if (std::find(null_rows.begin(), null_rows.end(), i) != null_rows.end()) {
            col.push_null();
        } else {
            col.push_scalar(value_for(t, i));
        }
    }
    return col;
}

// Parses the bytes as the bulk loader does and checks every row against `batch`.
void expect_reads_back(const Bytes& bytes, std::string_view name, const RecordBatch& batch) {
    const storage::bulk_payload::BulkPayload parsed = protocol::bulk_batch::parse(bytes);
    EXPECT_EQ(parsed.table, name);
    // The row and column counts are fatal checks because the loops below index the parsed and
    // decoded columns by the source batch's sizes. A fatal failure leaves this helper only; the
    // calling test carries on.
    ASSERT_EQ(parsed.rows, batch.num_rows());
    ASSERT_EQ(parsed.columns.size(), batch.columns().size());
    const auto& defs = batch.schema().columns;
    for (std::size_t c = 0; c < defs.size(); ++c) {
        EXPECT_EQ(parsed.columns[c].name, defs[c].name);
        EXPECT_EQ(parsed.columns[c].data_type, defs[c].data_type);
        EXPECT_EQ(parsed.columns[c].scale, defs[c].scale);
        EXPECT_EQ(parsed.columns[c].precision, defs[c].precision);
        const bool any_null = batch.columns()[c].null_bitmap().any_set();
        // The bitmap is written in whole 64-bit words and left out entirely when no row is NULL:
        // 64 rows with a NULL take 8 bytes, 65 rows take 16, and a column without NULLs takes 0.
        EXPECT_EQ(parsed.columns[c].null_bitmap.size(), any_null ? 8 * ((batch.num_rows() + 63) / 64) : 0);
    }
    const RecordBatch decoded = storage::segment_manager::helpers::decode_bulk_payload(parsed, defs);
    for (std::size_t c = 0; c < defs.size(); ++c) {
        for (std::size_t r = 0; r < batch.num_rows(); ++r) {
            SCOPED_TRACE(fmt::format("column {} row {}", c, r));
            EXPECT_EQ(decoded.columns()[c].is_null(r), batch.columns()[c].is_null(r));
            // NULL rows are compared by their flag alone, since the filler stored in a NULL slot
            // is not part of the value.
            if (!batch.columns()[c].is_null(r)) {
                EXPECT_EQ(decoded.columns()[c].scalar(r), batch.columns()[c].scalar(r));
            }
        }
    }
}

TEST(BulkBatch, WritesTheAgreedBytesForAnInt32ColumnWithANull) {
    ColumnArray col = ColumnArray::new_empty(DataType::Int32);
    col.push_scalar(ScalarValue::int32(7));
    col.push_null();
    const RecordBatch batch = one_column(ColumnDef::make("a", DataType::Int32), std::move(col));
    // The literal bytes read as the table name behind a u16 length, then the row count 2 and the
    // column count 1 as u32. The column's name, type tag, scale and precision bytes and two u32
    // words follow. Then come the values, with the NULL slot written as zero, and last a bitmap
    // word where bit 1 marks row 1, giving 02.
    const Bytes bytes = bulk_batch::encode("t", batch);
    EXPECT_EQ(to_hex(bytes), to_hex(hex("0100 74 02000000 01000000 0100 61 04 00 00 02000000 08000000 "
                                        "07000000 00000000 0200000000000000")));
    expect_reads_back(bytes, "t", batch);
}

TEST(BulkBatch, RoundTripsEveryTypeThroughTheBulkReader) {
    struct Shape {
        const char* name;
        std::size_t rows;
        std::vector<std::size_t> nulls;
    };
    const std::vector<Shape> shapes = {
        {"no rows", 0, {}},
        {"no NULL", 5, {}},
        {"NULLs", 5, {0, 3}},
        {"65 rows, one NULL", 65, {64}},
    };
    // Tags 1 to 19 match the nineteen types handled by value_for. A new type needs a higher bound
    // here as well as a case there, or it goes untested.
    for (std::uint8_t tag = 1; tag <= 19; ++tag) {
        const DataType t = types::data_type_from_u8(tag);
        for (const Shape& shape : shapes) {
            SCOPED_TRACE(fmt::format("type {} {}", tag, shape.name));
            ColumnDef def = ColumnDef::make("c\xC3\xA9", t);
            // Decimal gets a non-zero scale and precision so that losing or swapping the two
            // metadata bytes shows up; the other types keep what ColumnDef::make sets.
            if (t == DataType::Decimal) {
                def.scale = 3;
                def.precision = 18;
            }
            const RecordBatch batch = one_column(def, column_of(t, shape.rows, shape.nulls));
            const Bytes bytes = bulk_batch::encode("tbl", batch);
            expect_reads_back(bytes, "tbl", batch);
            if (shape.rows == 0) {
                // With no rows only headers remain: 2 + 3 for the table name, 8 for the two
                // counts, 2 + 3 for the column name, whose last character takes two bytes, 3 for
                // tag, scale and precision, and 8 for two u32 words, 29 in total.
                EXPECT_EQ(bytes.size(), 2 + 3 + 8 + 2 + 3 + 3 + 8u);
            }
            // Row 64 is the first bit of the second word, so the first eight bytes are zero and
            // the ninth is 01. This pins the bit order, which the round trip alone would not.
            if (shape.rows == 65) {
                const auto parsed = protocol::bulk_batch::parse(bytes);
                EXPECT_EQ(
                    to_hex(Bytes(parsed.columns[0].null_bitmap.begin(), parsed.columns[0].null_bitmap.end())),
                    "00000000000000000100000000000000");
            }
        }
    }
}

TEST(BulkBatch, RoundTripsViewsAndSeveralColumns) {
    std::vector<ColumnDef> defs = {ColumnDef::make("id", DataType::Int64),
                                   ColumnDef::make("s", DataType::VarChar),
                                   ColumnDef::make("v", DataType::Vector)};
    std::vector<ColumnArray> cols;
    cols.push_back(column_of(DataType::Int64, 70, {2, 69}));
    cols.push_back(column_of(DataType::VarChar, 70, {5}));
    cols.push_back(column_of(DataType::Vector, 70, {}));
    const RecordBatch plain = RecordBatch::try_new(types::Schema{defs}, std::move(cols));
    auto rows = std::make_shared<std::vector<std::uint32_t>>();
    // Picks the odd rows 1 to 69, 35 in all, so view positions differ from source rows. The NULL
    // of `s` at row 5 moves to position 2 and that of `id` at row 69 to position 34, while the
    // NULL at row 2 drops out. The view's bitmap then needs one word where the plain batch needs
    // two.
    for (std::uint32_t r = 1; r < 70; r += 2) rows->push_back(r);
    const RecordBatch viewed = plain.take_shared(rows);
    for (const RecordBatch* b : {&plain, &viewed}) {
        SCOPED_TRACE(b == &plain ? "plain" : "views");
        expect_reads_back(bulk_batch::encode("t", *b), "t", *b);
    }
}

TEST(BulkBatch, ABitmapShorterThanItsColumnStillCoversEveryRow) {
    // 70 rows whose bitmap stops after row 0: the rows it does not reach are not NULL.
    types::Int32Array arr;
    arr.values.assign(70, 5);
    // One word with bit 0 set and a length of one bit: row 0 is NULL and rows 1 to 69 lie past the
    // end of the bitmap.
    arr.nulls = types::Bitmap::from_words({1}, 1);
    const RecordBatch batch = one_column(ColumnDef::make("a", DataType::Int32), ColumnArray(std::move(arr)));
    const Bytes bytes = bulk_batch::encode("t", batch);
    const auto parsed = protocol::bulk_batch::parse(bytes);
    // The size follows the 70 rows of the column, not the one-bit source bitmap: two words, 16
    // bytes.
    EXPECT_EQ(parsed.columns[0].null_bitmap.size(), 16u);
    expect_reads_back(bytes, "t", batch);
}

TEST(BulkBatch, RefusesMetadataBeyondAByte) {
    struct Case {
        const char* name;
        std::int32_t scale;
        std::int32_t precision;
        std::string error;
    };
    // Scale and precision each have one byte in the format. The first case breaks both limits and
    // expects the scale message, which fixes the order of the checks. The -1 case must be refused
    // and not wrapped to 255, and 255 itself still encodes.
    const std::vector<Case> cases = {
        {"scale first", 300, 300, "column 'd' scale 300 exceeds u8 bulk metadata range"},
        {"precision", 2, 256, "column 'd' precision 256 exceeds u8 bulk metadata range"},
        {"negative scale", -1, 10, "column 'd' scale -1 exceeds u8 bulk metadata range"},
        {"at the limit", 255, 255, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ColumnDef def = ColumnDef::make("d", DataType::Decimal);
        def.scale = c.scale;
        def.precision = c.precision;
        const RecordBatch batch = one_column(def, column_of(DataType::Decimal, 1, {}));
        // An empty `error` means the encode must succeed, which error_of reports as "no error".
        EXPECT_EQ(error_of([&] { bulk_batch::encode("t", batch); }),
                  c.error.empty() ? "no error" : "Protocol: " + c.error);
    }
    const RecordBatch batch =
        one_column(ColumnDef::make("a", DataType::Int8), column_of(DataType::Int8, 1, {}));
    // One byte more than a u16 length can express; without the check the stored length would wrap
    // to 0.
    EXPECT_EQ(error_of([&] { bulk_batch::encode(std::string(65536, 'n'), batch); }),
              "Protocol: bulk batch name of 65536 bytes exceeds the bulk name limit of 65535");
}

TEST(ReliableFrames, SequenceGapIsSeventySixBytesWithTheFixedText) {
    const Bytes payload = encode_sequence_gap(5, kGapCode, 9, kGapText);
    // The size is 8 for the subscription id, 1 for the code, 8 for the sequence and 4 for the text
    // length, so 21 bytes, plus 55 (hex 37) bytes of text.
    ASSERT_EQ(payload.size(), 76u);
    EXPECT_EQ(Bytes(payload.begin(), payload.begin() + 21),
              hex("0500000000000000 01 0900000000000000 37000000"));
    EXPECT_EQ(std::string(payload.begin() + 21, payload.end()),
              "committed sequence gap detected; resubscribe from floor");

    // The delivery path must give the same payload as the direct call above. The database and
    // table names in the Gap do not appear in it, so the receiver has the subscription id to go
    // by.
    const codec::Frame frame = encode_reliable_delivery(Gap{"main", "t", 5, 9});
    EXPECT_EQ(frame.msg_type, codec::message_type::SEQUENCE_GAP);
    const auto span = frame.payload.span();
    EXPECT_EQ(Bytes(span.begin(), span.end()), payload);
}

TEST(ReliableFrames, SubscribedIsFourLittleEndianWords) {
    EXPECT_EQ(to_hex(encode_reliable_subscribed({3, 1700000000123, 41, 7})),
              "0300000000000000"
              "7B68E5CF8B010000"
              "2900000000000000"
              "0700000000000000");
}

TEST(ReliableFrames, ChangeBatchCarriesEachBatchNamedByTheTable) {
    const auto first = std::make_shared<const RecordBatch>(
        one_column(ColumnDef::make("a", DataType::Int32), column_of(DataType::Int32, 2, {1})));
    const auto second = std::make_shared<const RecordBatch>(
        one_column(ColumnDef::make("a", DataType::Int32), column_of(DataType::Int32, 3, {})));
    const codec::Frame frame =
        encode_reliable_delivery(ChangeBatch{"main", "orders", 12, 40, 42, {first, second}});
    EXPECT_EQ(frame.msg_type, codec::message_type::CHANGE_BATCH);
    const auto p = frame.payload.span();
    ASSERT_GE(p.size(), 28u);
    // The fixed header is three u64 values, 12, 40 and 42, followed by a u32 batch count of 2: 3 *
    // 8 + 4 = 28 bytes.
    EXPECT_EQ(Bytes(p.begin(), p.begin() + 28),
              hex("0C00000000000000 2800000000000000 2A00000000000000 02000000"));
    std::size_t at = 28;
    // Walks the length-prefixed batches in order. Each size is checked before the bytes are read,
    // so a short payload fails the test instead of reading past the end of the span.
    for (const auto& batch : {first, second}) {
        ASSERT_GE(p.size() - at, 4u);
        const std::uint32_t len = p[at] | p[at + 1] << 8 | p[at + 2] << 16 | p[at + 3] << 24;
        ASSERT_GE(p.size() - at - 4, len);
        const Bytes bulk(p.begin() + at + 4, p.begin() + at + 4 + len);
        // The embedded bytes equal a standalone bulk encoding under the table name alone; the
        // database name "main" is not part of it.
        EXPECT_EQ(bulk, bulk_batch::encode("orders", *batch));
        expect_reads_back(bulk, "orders", *batch);
        at += 4 + len;
    }
    // The last batch must end exactly at the end of the payload, so nothing may follow it.
    EXPECT_EQ(at, p.size());
}

TEST(ReliableFrames, OneBatchThatCannotBeEncodedFailsTheWholeItem) {
    const auto good = std::make_shared<const RecordBatch>(
        one_column(ColumnDef::make("a", DataType::Int32), column_of(DataType::Int32, 1, {})));
    ColumnDef wide = ColumnDef::make("d", DataType::Decimal);
    wide.scale = 300;
    const auto bad =
        std::make_shared<const RecordBatch>(one_column(wide, column_of(DataType::Decimal, 1, {})));
    EXPECT_EQ(error_of([&] {
                  // The good batch comes first, so the failure arises after one batch could
                  // already have been written. The call must still throw and not return a frame
                  // holding only part of the change.
                  encode_reliable_delivery(ChangeBatch{"main", "t", 1, 1, 2, {good, bad}});
              }),
              "Protocol: column 'd' scale 300 exceeds u8 bulk metadata range");
}

TEST(ReliableRequests, DecodesSubscribeAndNamesWhatIsWrong) {
    // Every case shares this valid database and table prefix, so `tail` starts at the mode byte.
    // After that come a u64 sequence, the bookmark string and, optionally, a filter flag with a
    // column, a u32 count and that many strings.
    const Bytes head = concat({str("main"), str("t")});
    struct Case {
        const char* name;
        Bytes tail;
        std::string error;  // empty: decodes
        bool from_sequence = false;
        std::uint64_t sequence = 0;
        std::optional<std::string> bookmark;
        std::optional<std::string> column;
        std::vector<std::string> values;
    };
    // Only mode 1 sets `from_sequence`; modes 0 and 2 leave it false, yet the sequence is still
    // reported, as with the 5 for mode 2. An empty bookmark decodes to no name. Likewise only flag
    // 1 introduces a filter, so 7 acts like 0, and bytes after such a flag are an error. A filter
    // with a count of 0 is still a filter, with an empty value set, which differs from having
    // none.
    const std::vector<Case> cases = {
        {"resume after 41", concat({hex("01 2900000000000000"), str("")}), "", true, 41},
        {"tip, nothing more", concat({hex("00 0000000000000000"), str("")}), "", false, 0},
        {"mode 2 is the tip", concat({hex("02 0500000000000000"), str("bm")}), "", false, 5, "bm"},
        {"filter flag 0", concat({hex("00 0000000000000000"), str(""), hex("00")}), "", false, 0},
        {"filter flag 7 is no filter", concat({hex("00 0000000000000000"), str(""), hex("07")}), "", false,
         0},
        {"filter values collapse",
         concat({hex("01 0300000000000000"), str("bm"), hex("01"), str("c"), hex("02000000"), str("a"),
                 str("a")}),
         "",
         true,
         3,
         "bm",
         "c",
         {"a"}},
        {"filter of no values",
         concat({hex("00 0000000000000000"), str(""), hex("01"), str("c"), hex("00000000")}),
         "",
         false,
         0,
         std::nullopt,
         "c",
         {}},
        {"ends after the table", {}, "unexpected end of payload"},
        {"one byte", hex("01"), "insufficient data for u64 field"},
        {"eight bytes", hex("01 29000000000000"), "insufficient data for u64 field"},
        {"no bookmark", hex("01 2900000000000000"), "insufficient data for length prefix"},
        {"trailing after flag 0", concat({hex("01 2900000000000000"), str(""), hex("00 FF")}),
         "trailing bytes in SUBSCRIBE payload"},
        {"count without room",
         concat({hex("00 0000000000000000"), str(""), hex("01"), str("c"), hex("0200")}),
         "insufficient data for u32 field"},
        {"count beyond the values",
         concat({hex("01 2900000000000000"), str(""), hex("01"), str("c"), hex("FFFFFFFF")}),
         "insufficient data for length prefix"},
        {"trailing after the values",
         concat({hex("00 0000000000000000"), str(""), hex("01"), str("c"), hex("01000000"), str("x"),
                 hex("00")}),
         "trailing bytes in SUBSCRIBE payload"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Joined before the probe is created, so building the input does not count towards the
        // largest allocation measured below.
        const Bytes payload = concat({head, c.tail});
        if (!c.error.empty()) {
            korvel::test::AllocationProbe probe;
            EXPECT_EQ(error_of([&] { decode_reliable_subscribe(payload); }), "Protocol: " + c.error);
            // No count reserves room ahead of its values.
            EXPECT_LT(probe.largest(), 1024u);
            continue;
        }
        const ReliableSubscribeRequest r = decode_reliable_subscribe(payload);
        EXPECT_EQ(r.db, "main");
        EXPECT_EQ(r.table, "t");
        EXPECT_EQ(r.from_sequence, c.from_sequence);
        EXPECT_EQ(r.sequence, c.sequence);
        EXPECT_EQ(r.name, c.bookmark);
        EXPECT_EQ(r.filter_column, c.column);
        if (c.column) {
            ASSERT_TRUE(r.filter_values);
            // The cases expect at most one distinct value, so this comparison does not depend on
            // the order in which the decoded set is iterated.
            EXPECT_EQ(std::vector<std::string>(r.filter_values->begin(), r.filter_values->end()), c.values);
        } else {
            EXPECT_FALSE(r.filter_values);
        }
    }
    // The database name has length 1 and its single byte FF can never occur in UTF-8, so decoding
    // stops there, before the missing table name is noticed.
    EXPECT_EQ(error_of([] { decode_reliable_subscribe(hex("01000000 FF")); }),
              "Protocol: invalid UTF-8 in string: invalid utf-8 sequence of 1 bytes from index 0");
}

TEST(ReliableRequests, AckAndUnsubscribeReadTheirWordsAndIgnoreTheRest) {
    const Bytes head = concat({str("db"), str("tb")});
    // Two u64 words, 5 and 9, followed by four extra bytes. Unlike subscribe, which rejects
    // trailing bytes, ack and unsubscribe must accept them.
    const Bytes words = hex("0500000000000000 0900000000000000 AABBCCDD");
    EXPECT_EQ(error_of([&] {
                  // Fifteen bytes hold the whole subscription id but leave the sequence one byte
                  // short.
                  decode_reliable_ack(concat({head, Bytes(words.begin(), words.begin() + 15)}));
              }),
              "Protocol: insufficient data for u64 field");
    const ReliableAckRequest ack = decode_reliable_ack(concat({head, words}));
    EXPECT_EQ(ack.database, "db");
    EXPECT_EQ(ack.table, "tb");
    EXPECT_EQ(ack.sub_id, 5u);
    EXPECT_EQ(ack.sequence, 9u);

    EXPECT_EQ(error_of([&] {
                  decode_reliable_unsubscribe(concat({head, Bytes(words.begin(), words.begin() + 7)}));
              }),
              "Protocol: insufficient data for u64 field");
    // Unsubscribe takes only the first word, so the 9 and the four extra bytes are all ignored.
    const ReliableUnsubscribeRequest unsub = decode_reliable_unsubscribe(concat({head, words}));
    EXPECT_EQ(unsub.database, "db");
    EXPECT_EQ(unsub.table, "tb");
    EXPECT_EQ(unsub.sub_id, 5u);
    // A complete two-byte database name with nothing after it, so the failure comes from the table
    // name's length prefix.
    EXPECT_EQ(error_of([] { decode_reliable_ack(hex("02000000 6162")); }),
              "Protocol: insufficient data for length prefix");
}

}  // namespace
}  // namespace korvel::protocol::reliable_payload
