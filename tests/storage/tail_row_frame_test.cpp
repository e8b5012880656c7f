// The row frame: byte layout, round trips of every type and column form, the envelope, and the decoder's
// refusals of short, false and hostile frames.

#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/error.h"
#include "storage/durable_tail/row_frame.h"
#include "support/alloc_probe.h"
#include "support/sweep.h"
#include "types/column_views.h"
#include "types/record_batch.h"

namespace korvel::storage::durable_tail::row_frame {
namespace {

using types::Bitmap;
using types::ColumnArray;
using types::ColumnDef;
using types::DataType;
using types::RecordBatch;
using types::ScalarValue;
using Bytes = std::vector<std::uint8_t>;

// Checks the row frame codec from both sides: batches built from scalars are encoded and compared
// byte by byte or decoded again, and hand-built frames are decoded to see which message refuses
// them. A frame starts with a 13-byte header, followed by one block per column with a type tag, a
// null bitmap and the data, the last two each behind a 32-bit length. A flag byte in the header
// says whether the blocks follow plainly or compressed in an envelope. Results are compared as
// scalars, so the physical form of a column does not matter.
ColumnArray column_of(DataType t, const std::vector<ScalarValue>& rows) {
    ColumnArray c = ColumnArray::new_empty(t);
    for (const auto& r : rows) c.push_scalar(r);
    return c;
}

RecordBatch batch_of(std::vector<ColumnDef> defs, std::vector<ColumnArray> columns) {
    return RecordBatch::try_new(types::Schema{std::move(defs)}, std::move(columns));
}

std::vector<std::vector<ScalarValue>> rows_of(const RecordBatch& b) {
    // Turns the columns into rows of scalars, so a dictionary or run-length column compares equal
    // to the plain column it decodes to.
    std::vector<std::vector<ScalarValue>> out(b.num_rows());
    for (std::size_t r = 0; r < b.num_rows(); ++r) {
        for (const ColumnArray& c : b.columns()) out[r].push_back(c.scalar(r));
    }
    return out;
}

// Bytes that do not decode are stored or received ones: a `Storage` error.
std::string refusal_text(const std::function<void()>& f) {
    // A call that does not throw gives a text no expected message equals, so a frame accepted by
    // mistake fails the comparison. Exceptions of other types pass through and fail the test.
    try {
        f();
    } catch (const DbError& e) {
        EXPECT_EQ(e.kind(), ErrorKind::Storage) << e.what();
        return e.message();
    }
    return "<no error>";
}

void put32(Bytes& b, std::uint32_t v) {
    // Lowest byte first, whatever the host: 0x01020304 is appended as 04 03 02 01.
    for (int i = 0; i < 4; ++i) b.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
}

// A plain frame header followed by raw column blocks.
Bytes frame_header(std::uint32_t columns, std::uint32_t rows) {
    // Four bytes of magic, the flag byte 0 for a plain frame, then the column and row counts: 4 +
    // 1 + 4 + 4 = 13 bytes. Offset 13 is therefore the first column's tag.
    Bytes b{0x58, 0x4E, 0x4F, 0x4D, 0x00};
    put32(b, columns);
    put32(b, rows);
    return b;
}

std::vector<ColumnDef> one(DataType t) { return {ColumnDef::make("c", t)}; }

TEST(RowFrame, OneInt32RowIsTwentySixBytes) {
    const Bytes frame = encode_row_frame(batch_of(one(DataType::Int32), {column_of(DataType::Int32, {ScalarValue::int32(-2)})}));
    // After the 13 header bytes come tag 4, a bitmap length of 0, a data length of 4 and the value
    // -2 as FE FF FF FF: 13 + 1 + 4 + 4 + 4 = 26.
    const Bytes expected{0x58, 0x4E, 0x4F, 0x4D, 0, 1, 0, 0, 0, 1, 0, 0, 0, 4, 0, 0, 0, 0, 4, 0, 0, 0, 0xFE, 0xFF, 0xFF, 0xFF};
    EXPECT_EQ(frame, expected);
}

TEST(RowFrame, TextAndNullMatchTheStoredLayout) {
    const RecordBatch b = batch_of(one(DataType::VarChar), {column_of(DataType::VarChar, {ScalarValue::varchar("hi"),
                                                                                         ScalarValue::varchar(std::nullopt)})});
    const Bytes frame = encode_row_frame(b);
    // The bitmap is one 8-byte word of value 2, which marks row 1 as NULL. The data length is 10:
    // a length and two letters for "hi" make 6, and the NULL row still takes a zero length of 4
    // bytes.
    const Bytes expected{0x58, 0x4E, 0x4F, 0x4D, 0x00, 0x01, 0x00, 0x00, 0x00, 0x02, 0x00, 0x00, 0x00, 0x11,
                         0x08, 0x00, 0x00, 0x00, 0x02, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x0A, 0x00,
                         0x00, 0x00, 0x02, 0x00, 0x00, 0x00, 0x68, 0x69, 0x00, 0x00, 0x00, 0x00};
    EXPECT_EQ(frame, expected);
    EXPECT_EQ(rows_of(decode_row_frame(frame, one(DataType::VarChar))), rows_of(b));
    EXPECT_EQ(refusal_text([&] { decode_row_frame(frame, std::vector<ColumnDef>{ColumnDef::make("a", DataType::VarChar), ColumnDef::make("b", DataType::Int64)}); }),
              "WAL column count mismatch: 1 vs 2");
}

TEST(RowFrame, BatchWithoutColumnsIsTheHeaderAlone) {
    // The row count comes from the columns, so without columns it is 0.
    const RecordBatch empty = RecordBatch::try_new(types::Schema{}, {});
    const Bytes frame = encode_row_frame(empty);
    EXPECT_EQ(frame, frame_header(0, 0));
    const RecordBatch back = decode_row_frame(frame, std::vector<ColumnDef>{});
    EXPECT_TRUE(back.columns().empty());
    EXPECT_EQ(back.num_rows(), 0u);
}

TEST(RowFrame, EveryTypeRoundTripsWithNulls) {
    // Each line must stand in the order of kAllDataTypes, because the loop below pairs line and
    // type by index. Every column has three rows with one NULL, at changing positions.
    const std::vector<std::vector<ScalarValue>> columns = {
        {ScalarValue::boolean(true), ScalarValue::boolean(std::nullopt), ScalarValue::boolean(false)},
        {ScalarValue::int8(-8), ScalarValue::int8(std::nullopt), ScalarValue::int8(127)},
        {ScalarValue::int16(-16), ScalarValue::int16(7), ScalarValue::int16(std::nullopt)},
        {ScalarValue::int32(std::nullopt), ScalarValue::int32(-32), ScalarValue::int32(1 << 30)},
        {ScalarValue::int64(-64), ScalarValue::int64(std::nullopt), ScalarValue::int64(1ll << 60)},
        {ScalarValue::uint8(255), ScalarValue::uint8(0), ScalarValue::uint8(std::nullopt)},
        {ScalarValue::uint16(65535), ScalarValue::uint16(std::nullopt), ScalarValue::uint16(1)},
        {ScalarValue::uint32(4000000000u), ScalarValue::uint32(std::nullopt), ScalarValue::uint32(2)},
        {ScalarValue::uint64(~0ull), ScalarValue::uint64(3), ScalarValue::uint64(std::nullopt)},
        {ScalarValue::float32(1.5f), ScalarValue::float32(std::nullopt), ScalarValue::float32(-0.25f)},
        {ScalarValue::float64(std::nullopt), ScalarValue::float64(2.5), ScalarValue::float64(-1e300)},
        {ScalarValue::decimal(-12345), ScalarValue::decimal(std::nullopt), ScalarValue::decimal(9)},
        {ScalarValue::date(19000), ScalarValue::date(-1), ScalarValue::date(std::nullopt)},
        {ScalarValue::time(std::nullopt), ScalarValue::time(86399999999), ScalarValue::time(0)},
        {ScalarValue::timestamp(1700000000000000), ScalarValue::timestamp(std::nullopt), ScalarValue::timestamp(-5)},
        {ScalarValue::interval(3), ScalarValue::interval(std::nullopt), ScalarValue::interval(-3)},
        {ScalarValue::varchar("gr\xC3\xBC\xC3\x9F"), ScalarValue::varchar(std::nullopt), ScalarValue::varchar("")},
        {ScalarValue::blob(ScalarValue::Bytes{0, 255, 7}), ScalarValue::blob(std::nullopt), ScalarValue::blob(ScalarValue::Bytes{})},
        {ScalarValue::vector(std::vector<float>{1, 2, 3}), ScalarValue::vector(std::nullopt), ScalarValue::vector(std::vector<float>{})},
    };
    std::vector<ColumnDef> defs;
    std::vector<ColumnArray> arrays;
    for (std::size_t i = 0; i < columns.size(); ++i) {
        const DataType t = types::kAllDataTypes[i];
        defs.push_back(ColumnDef::make("c" + std::to_string(i), t));
        arrays.push_back(column_of(t, columns[i]));
    }
    const RecordBatch b = batch_of(defs, std::move(arrays));
    const RecordBatch back = decode_row_frame(encode_row_frame(b), defs);
    // Besides NULLs this covers empty text, blob and vector values, which must not come back as
    // NULL.
    EXPECT_EQ(rows_of(back), rows_of(b));
    EXPECT_EQ(back.schema().columns, defs);
    // NULL rows come back holding the zero value, as appending a NULL leaves them.
    EXPECT_EQ(back.columns()[4].as<types::Int64Array>().values[1], 0);
}

TEST(RowFrame, ViewsAreWrittenAsTheirPlainColumn) {
    types::DictionaryVarChar d;
    d.dictionary.push_str("x");
    d.dictionary.push_str("yy");
    // The codes give "yy", "x", "yy", but row 2 is also marked NULL, so its code must not show up
    // as text.
    d.codes = {1, 0, 1};
    d.nulls = Bitmap::new_cleared(3);
    d.nulls.set(2);
    const ColumnArray dict(std::move(d));
    // Each pair is a value and its run length, so this reads as 5, 5, -1.
    const ColumnArray runs = ColumnArray::new_run_length({{5, 2}, {-1, 1}}, DataType::Int32, Bitmap(), 3);
    const RecordBatch b = batch_of({ColumnDef::make("d", DataType::VarChar), ColumnDef::make("r", DataType::Int32)},
                                   {dict, runs});
    const Bytes frame = encode_row_frame(b);
    EXPECT_EQ(frame[13], 17) << "a dictionary column is tagged VARCHAR";
    const RecordBatch back = decode_row_frame(frame, b.schema().columns);
    // The decoded columns are plain ones; equal rows show that both views were expanded correctly.
    EXPECT_EQ(rows_of(back), rows_of(b));
}

TEST(RowFrame, ColumnsWithoutNullsWriteNoBitmap) {
    Bitmap zeros = Bitmap::new_cleared(2);  // words present, all zero
    types::Int64Array a;
    a.values = {1, 2};
    a.nulls = zeros;
    const Bytes frame = encode_row_frame(batch_of(one(DataType::Int64), {ColumnArray(std::move(a))}));
    // 13 for the header, 1 for the tag, 4 and 4 for the two lengths and 16 for two values. A
    // bitmap written anyway would add 8.
    EXPECT_EQ(frame.size(), 13u + 1 + 4 + 4 + 16);
    // Offset 14 is the low byte of the bitmap length, right behind the tag.
    EXPECT_EQ(frame[14], 0);
}

TEST(RowFrame, StoredTagMustMatchTheSchema) {
    const Bytes int32s = encode_row_frame(batch_of(one(DataType::Int32),
                                                   {column_of(DataType::Int32, {ScalarValue::int32(1), ScalarValue::int32(2)})}));
    const Bytes texts = encode_row_frame(batch_of(one(DataType::VarChar), {column_of(DataType::VarChar, {ScalarValue::varchar("12345678")})}));
    const Bytes int64s = encode_row_frame(batch_of(one(DataType::Int64), {column_of(DataType::Int64, {ScalarValue::int64(7)})}));
    Bytes unknown = int64s;
    // Offset 13 holds the only column's tag, so the rest of the frame stays valid and just the tag
    // is refused.
    unknown[13] = 200;
    Bytes older_spelling = int64s;  // tag + 47, as older writers put it
    // INT64 has tag 5, so the older spelling is 52; it must decode to the same 7.
    older_spelling[13] = 5 + 47;
    struct Case {
        std::string name;
        Bytes frame;
        DataType schema;
        std::string message;  // empty: decodes
    };
    const std::vector<Case> cases = {
        // Read by the schema's type these gave one INT64 of both values, eight text bytes as a number, and
        // an integer's bits as a float.
        {"INT32 as INT64", int32s, DataType::Int64, "WAL column type mismatch: column 0 ('c') is stored as INT32, the schema has INT64"},
        {"VARCHAR as INT64", texts, DataType::Int64, "WAL column type mismatch: column 0 ('c') is stored as VARCHAR, the schema has INT64"},
        {"INT64 as FLOAT64", int64s, DataType::Float64, "WAL column type mismatch: column 0 ('c') is stored as INT64, the schema has FLOAT64"},
        {"unknown tag", unknown, DataType::Int64, "unknown DataType: 200"},
        {"older tag spelling", older_spelling, DataType::Int64, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        if (c.message.empty()) {
            EXPECT_EQ(decode_row_frame(c.frame, one(c.schema)).columns()[0].scalar(0), ScalarValue::int64(7));
        } else {
            EXPECT_EQ(refusal_text([&] { decode_row_frame(c.frame, one(c.schema)); }), c.message);
        }
    }
    const types::Schema schema{one(DataType::Int64)};
    // This entry point is told where the bytes came from and puts that path into the message.
    EXPECT_EQ(refusal_text([&] { decode_row_frame_columns(int32s, schema, "/d/t.tail"); }),
              "WAL column type mismatch in /d/t.tail: column 0 ('c') is stored as INT32, the schema has INT64");
}

TEST(RowFrame, RowCountIsReadFromTheHeaderOfEitherForm) {
    // Two thousand equal values compress well, which makes sure that the second form really is an
    // envelope.
    std::vector<ScalarValue> same(2000, ScalarValue::int64(42));
    const RecordBatch b = batch_of(one(DataType::Int64), {column_of(DataType::Int64, same)});
    const Bytes wrapped = encode_compressed_payload(b);
    ASSERT_EQ(wrapped[4], 1);
    EXPECT_EQ(row_frame_rows(encode_row_frame(b)), 2000u);
    // In an envelope, offset 9 holds the compressed length and not the row count, so the count has
    // to come out of the decompressed header.
    EXPECT_EQ(row_frame_rows(wrapped), 2000u);
    Bytes garbled = wrapped;
    // Starts behind the 13 envelope bytes, so the flag and both lengths stay right and only the
    // compressed stream is damaged.
    for (std::size_t i = 13; i < garbled.size(); ++i) garbled[i] ^= 0x5A;
    EXPECT_TRUE(refusal_text([&] { row_frame_rows(garbled); }).starts_with("WAL decompression failed: "));
    // Twelve bytes are one short of a header, and the length is checked before the magic.
    EXPECT_EQ(refusal_text([&] { row_frame_rows(Bytes(12, 0x58)); }), "WAL data too short");
}

TEST(RowFrame, BitmapWordsBeyondTheRowsAndShortBitmapsAreTolerated) {
    struct Case {
        std::string name;
        Bytes bitmap;
        std::vector<bool> nulls;
    };
    // A bitmap is read in whole 8-byte words. Seven bytes of FF make no word, so no row is NULL;
    // in the second case the word 2 marks row 1, and the next word would only cover rows from 64
    // on.
    const std::vector<Case> cases = {
        {"seven bytes: no whole word", {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}, {false, false}},
        {"two words, the second ignored", {0x02, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}, {false, true}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Bytes f = frame_header(1, 2);
        f.push_back(5);
        put32(f, static_cast<std::uint32_t>(c.bitmap.size()));
        f.insert(f.end(), c.bitmap.begin(), c.bitmap.end());
        // Sixteen bytes for two INT64 rows: the data is complete, so a failure could only come
        // from the bitmap.
        put32(f, 16);
        for (int i = 0; i < 16; ++i) f.push_back(static_cast<std::uint8_t>(i));
        const RecordBatch b = decode_row_frame(f, one(DataType::Int64));
        for (std::size_t r = 0; r < 2; ++r) EXPECT_EQ(b.columns()[0].is_null(r), c.nulls[r]) << r;
    }
}

TEST(RowFrame, MalformedFramesGiveTheirMessages) {
    // Takes the block as raw bytes, so it can stop in the middle of a length field.
    auto with_block = [](std::uint32_t rows, Bytes block) {
        Bytes f = frame_header(1, rows);
        f.insert(f.end(), block.begin(), block.end());
        return f;
    };
    // Writes lengths that match what is passed in, so the frame itself is well formed and the
    // fault lies inside the column data.
    auto block = [](DataType t, Bytes bitmap, Bytes data) {
        Bytes b{types::data_type_tag(t)};
        put32(b, static_cast<std::uint32_t>(bitmap.size()));
        b.insert(b.end(), bitmap.begin(), bitmap.end());
        put32(b, static_cast<std::uint32_t>(data.size()));
        b.insert(b.end(), data.begin(), data.end());
        return b;
    };
    // The length says two bytes and both are there, but C3 opens a two-byte sequence and 28 cannot
    // continue it.
    Bytes not_utf8 = {2, 0, 0, 0, 0xC3, 0x28};
    struct Case {
        std::string name;
        Bytes frame;
        DataType type;
        std::string message;
    };
    // Long enough to pass the length check, so the magic is the first thing to fail.
    Bytes bad_magic(13, 0);
    // The cases follow the decoder through a frame: header, tag, bitmap, data, then single values.
    // A NULL text or vector still has a slot with a length, so a cut there is refused too. The
    // short vector claims two floats and brings one.
    const std::vector<Case> cases = {
        {"12 bytes", Bytes(12, 0x58), DataType::Int64, "WAL data too short"},
        {"13 bytes without the magic", bad_magic, DataType::Int64, "WAL data: invalid magic"},
        {"no column header", frame_header(1, 1), DataType::Int64, "WAL data truncated at column header"},
        {"no bitmap length", with_block(1, {5, 0, 0}), DataType::Int64, "WAL data truncated at bitmap len"},
        {"short bitmap", with_block(1, {5, 8, 0, 0, 0, 1}), DataType::Int64, "WAL data truncated at bitmap data"},
        {"no data length", with_block(1, {5, 0, 0, 0, 0}), DataType::Int64, "WAL data truncated at data len"},
        {"short data", with_block(1, {5, 0, 0, 0, 0, 9, 0, 0, 0, 1}), DataType::Int64, "WAL data truncated at column data"},
        {"short fixed value", with_block(1, block(DataType::Int16, {}, {1})), DataType::Int16, "WAL data truncated for Int16"},
        {"no text length", with_block(1, block(DataType::VarChar, {}, {1, 0})), DataType::VarChar, "WAL data truncated for VarChar"},
        {"short text", with_block(1, block(DataType::VarChar, {}, {5, 0, 0, 0, 'a'})), DataType::VarChar,
         "WAL data truncated for VarChar payload"},
        {"short NULL text slot", with_block(1, block(DataType::VarChar, {1, 0, 0, 0, 0, 0, 0, 0}, {5, 0, 0, 0})),
         DataType::VarChar, "WAL data truncated reading NULL slot for VarChar"},
        {"short NULL vector slot", with_block(1, block(DataType::Vector, {1, 0, 0, 0, 0, 0, 0, 0}, {1, 0})),
         DataType::Vector, "WAL data truncated reading NULL slot for Vector"},
        {"short vector", with_block(1, block(DataType::Vector, {}, {2, 0, 0, 0, 0, 0, 0x80, 0x3F})), DataType::Vector,
         "WAL data truncated for Vector payload"},
        {"short blob", with_block(1, block(DataType::Blob, {}, {3, 0, 0, 0})), DataType::Blob, "WAL data truncated for Blob payload"},
        {"text not UTF-8", with_block(1, block(DataType::VarChar, {}, not_utf8)), DataType::VarChar, "invalid UTF-8 in WAL"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(refusal_text([&] { decode_row_frame(c.frame, one(c.type)); }), c.message);
    }
}

TEST(RowFrame, FalseRowCountReservesNothing) {
    // Four billion INT64 rows claimed, an all-zero 8-byte bitmap and no data.
    Bytes f = frame_header(1, 4000000000u);
    f.push_back(5);
    put32(f, 8);
    // The zero word says that none of the first 64 rows is NULL, so row 0 needs a value and
    // decoding stops there.
    f.insert(f.end(), 8, 0);
    put32(f, 0);
    test::AllocationProbe probe(std::size_t{1} << 20);
    EXPECT_EQ(refusal_text([&] { decode_row_frame(f, one(DataType::Int64)); }), "WAL data truncated for Int64");
    // Reserving for the claimed rows would take 4,000,000,000 times 8 bytes, some 32 GB. The frame
    // has 30 bytes, and the largest single allocation must stay in keeping with that.
    EXPECT_LT(probe.largest(), std::size_t{4096});
}

TEST(RowFrame, CompressibleFramesTravelInTheEnvelope) {
    std::vector<ScalarValue> same(2000, ScalarValue::int64(42));
    const RecordBatch b = batch_of(one(DataType::Int64), {column_of(DataType::Int64, same)});
    const Bytes plain = encode_row_frame(b);
    const Bytes wrapped = encode_compressed_payload(b);
    ASSERT_EQ(wrapped[4], 1);
    std::uint32_t plain_len = 0, compressed_len = 0;
    // The envelope keeps the plain length at offset 5 and the compressed length at offset 9, with
    // the compressed stream from offset 13 on.
    std::memcpy(&plain_len, wrapped.data() + 5, 4);
    std::memcpy(&compressed_len, wrapped.data() + 9, 4);
    // The plain frame is 13 + 1 + 4 + 4 + 16000 = 16022 bytes long, and the envelope must state
    // exactly that.
    EXPECT_EQ(plain_len, plain.size());
    EXPECT_EQ(wrapped.size(), 13u + compressed_len);
    EXPECT_EQ(rows_of(decode_row_frame(wrapped, one(DataType::Int64))), rows_of(b));

    // With one byte missing the stream is shorter than its stated length, which is noticed before
    // decompression is tried.
    Bytes cut(wrapped.begin(), wrapped.end() - 1);
    EXPECT_EQ(refusal_text([&] { decode_row_frame(cut, one(DataType::Int64)); }), "WAL compressed data truncated");
    Bytes small_capacity = wrapped;
    // Claims a plain length of 10 for a stream that holds 16022 bytes. The decompressor must fail
    // at that limit and not write past it or grow the buffer.
    small_capacity[5] = 10;
    small_capacity[6] = small_capacity[7] = small_capacity[8] = 0;
    EXPECT_TRUE(refusal_text([&] { decode_row_frame(small_capacity, one(DataType::Int64)); })
                    .starts_with("WAL decompression failed: "));
}

TEST(RowFrame, IncompressibleFramesStayPlain) {
    // One INT32 row makes a frame of 26 bytes, too little for an envelope to pay off.
    const RecordBatch b = batch_of(one(DataType::Int32), {column_of(DataType::Int32, {ScalarValue::int32(7)})});
    auto compressor = Compressor::create();
    ASSERT_TRUE(compressor);
    const Bytes plain = encode_row_frame(b);
    // Both ways in must hand back the plain frame unchanged, so a reader sees flag 0 and no
    // envelope.
    EXPECT_EQ(wrap_payload(*compressor, plain), plain);
    EXPECT_EQ(encode_compressed_payload(b), plain);
}

TEST(RowFrameSweep, HostileFramesGiveCleanErrors) {
    namespace sweep = test::sweep;
    const std::vector<ColumnDef> defs = {ColumnDef::make("i", DataType::Int64), ColumnDef::make("s", DataType::VarChar),
                                         ColumnDef::make("v", DataType::Vector)};
    std::vector<ScalarValue> ints, texts, vectors;
    // Seventy rows need a bitmap of two words, and the moduli mix NULLs, empty values and lengths
    // from 0 to 3 so that the value offsets are uneven.
    for (int i = 0; i < 70; ++i) {
        ints.push_back(i % 7 == 0 ? ScalarValue::int64(std::nullopt) : ScalarValue::int64(i));
        texts.push_back(i % 5 == 0 ? ScalarValue::varchar(std::nullopt) : ScalarValue::varchar(std::string(i % 4, 'a')));
        vectors.push_back(ScalarValue::vector(std::vector<float>(i % 3, 1.0f)));
    }
    const RecordBatch b = batch_of(defs, {column_of(DataType::Int64, ints), column_of(DataType::VarChar, texts),
                                          column_of(DataType::Vector, vectors)});
    const Bytes plain = encode_row_frame(b);
    const Bytes wrapped = encode_compressed_payload(b);
    // Without this an envelope that was never made would leave the second seed testing the plain
    // form again.
    ASSERT_EQ(wrapped[4], 1);
    // The offset 34 follows from the 70 rows: the first bitmap length is at 14, its two words fill
    // 18 to 33, and the data length comes next. Changing the row count or the first column moves
    // it.
    std::vector<sweep::Seed> seeds = {
        // column and row counts, the first block's bitmap and data lengths
        {"plain", plain, {{.offset = 5, .width = 4}, {.offset = 9, .width = 4}, {.offset = 14, .width = 4}, {.offset = 34, .width = 4}}},
        // plain and compressed lengths
        {"envelope", wrapped, {{.offset = 5, .width = 4}, {.offset = 9, .width = 4}}},
    };
    // An altered frame may decode or be refused with a storage error; an error of another kind
    // does not meet the condition.
    sweep::run<DbError>(
        seeds, [&](std::span<const std::uint8_t> in) { decode_row_frame(in, defs); },
        [](const DbError& e) { return e.kind() == ErrorKind::Storage; });
}

}  // namespace
}  // namespace korvel::storage::durable_tail::row_frame
