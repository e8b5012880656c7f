// Encoded keys, the index varint and the progress file.

#include <bit>
#include <cmath>
#include <limits>
#include <random>

#include <gtest/gtest.h>

#include "index_test_util.h"
#include "types/value_order.h"

namespace korvel::storage::index {
namespace {

using namespace testing;
using types::DataType;
using types::ScalarValue;

// Copies the encoded key into Bytes so that EXPECT_EQ can set it against what hex() gives.
Bytes key_bytes(const KeyTuple& values) {
    const EncodedKey k = index_codec::encode_key(values);
    return Bytes(k.begin(), k.end());
}

// Reads one scalar from the front of the bytes and drops the cursor, so bytes left unread go
// unnoticed here; FailedCursorReadMovesToTheEnd looks at the cursor's position itself.
ScalarValue decoded(const Bytes& bytes) {
    index_codec::Cursor in(bytes);
    return index_codec::decode_scalar(in);
}

// Pins the exact bytes as well as the round trip: if encoder and decoder changed together, the
// round trip alone would still pass while keys already written became unreadable.
TEST(IndexKeys, EncodeToTheirDocumentedBytes) {
    struct Case {
        const char* name;
        KeyTuple key;
        const char* bytes;
    };
    // In the first row 03 00 00 00 is the number of values, low byte first. int32(5) follows as
    // tag 04, presence 01 and eight payload bytes; "ab" as tag 11, presence 01, a four-byte length
    // of 2 and the text 61 62; the null bool as tag 01 and presence 00 with no payload.
    // Fixed-width numbers are widened to eight bytes, but a bool takes one.
    const Case cases[] = {
        {"int32, text, null bool",
         {ScalarValue::int32(5), ScalarValue::varchar("ab"), ScalarValue::null(DataType::Bool)},
         "03 00 00 00 | 04 01 05 00 00 00 00 00 00 00 | 11 01 02 00 00 00 61 62 | 01 00"},
        {"float32 1.0", {ScalarValue::float32(1.0f)}, "01 00 00 00 | 0A 01 00 00 80 3F 00 00 00 00"},
        {"int8 -1", {ScalarValue::int8(-1)}, "01 00 00 00 | 02 01 FF FF FF FF FF FF FF FF"},
        {"vector", {ScalarValue::vector(std::vector<float>{1.0f, -2.0f})},
         "01 00 00 00 | 13 01 02 00 00 00 00 00 80 3F 00 00 00 C0"},
        {"no values", {}, "00 00 00 00"},
        {"uint8 255 is zero-extended", {ScalarValue::uint8(255)}, "01 00 00 00 | 06 01 FF 00 00 00 00 00 00 00"},
        {"date -1 is sign-extended", {ScalarValue::date(-1)}, "01 00 00 00 | 0D 01 FF FF FF FF FF FF FF FF"},
        {"bool true", {ScalarValue::boolean(true)}, "01 00 00 00 | 01 01 01"},
        {"null int64", {ScalarValue::null(DataType::Int64)}, "01 00 00 00 | 05 00"},
        {"empty blob", {ScalarValue::blob(ScalarValue::Bytes{})}, "01 00 00 00 | 12 01 00 00 00 00"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(key_bytes(c.key), hex(c.bytes));
        EXPECT_EQ(index_codec::decode_key(index_codec::encode_key(c.key)), c.key);
    }
    // 4 for the count, 10 for the int32, 8 for the text and 2 for the null make 24.
    EXPECT_EQ(key_bytes({ScalarValue::int32(5), ScalarValue::varchar("ab"), ScalarValue::null(DataType::Bool)})
                  .size(),
              24u);
}

// Keys are equal bytes exactly when their values are key-equal: types apart, float spellings together.
TEST(IndexKeys, DistinguishTypesAndFoldFloatSpellings) {
    // Encodes a key of a single value, so any difference between two results comes from that
    // value's tag, presence byte or payload.
    const auto k = [](ScalarValue v) { return index_codec::encode_key(KeyTuple{std::move(v)}); };
    // Both payloads are 05 followed by seven zero bytes; only the tags, 04 and 05, keep the keys
    // apart.
    EXPECT_NE(k(ScalarValue::int32(5)), k(ScalarValue::int64(5)));
    // A null still carries its type's tag, 04 00 against 05 00, so nulls of different types are
    // different keys.
    EXPECT_NE(k(ScalarValue::null(DataType::Int32)), k(ScalarValue::null(DataType::Int64)));
    EXPECT_EQ(k(ScalarValue::null(DataType::Int32)), k(ScalarValue::null(DataType::Int32)));
    // Folding joins only the two zeros. A tiny value such as 1e-300 must keep its own key, which
    // it would lose if it were narrowed to float and became 0.
    EXPECT_NE(k(ScalarValue::float64(0.0)), k(ScalarValue::float64(1e-300)));
    struct Case {
        const char* name;
        ScalarValue a, b;
        const char* bytes;  // the key both give
    };
    // Building from bits gives an exact sign and NaN payload, which a literal or arithmetic would
    // not pin down.
    const auto f64 = [](std::uint64_t bits) { return ScalarValue::float64(std::bit_cast<double>(bits)); };
    const auto f32 = [](std::uint32_t bits) { return ScalarValue::float32(std::bit_cast<float>(bits)); };
    // Every NaN, whatever its sign, payload or signalling bit, is written as the positive quiet
    // one: 0x7FF8000000000000 for float64, ending in F8 7F, and 0x7FC00000 for float32, ending in
    // C0 7F. Vector elements are folded one by one in the same way.
    const Case cases[] = {
        {"float64 zeros", ScalarValue::float64(-0.0), ScalarValue::float64(0.0),
         "01 00 00 00 | 0B 01 00 00 00 00 00 00 00 00"},
        {"float64 NaN payloads", f64(0x7FF8000000000001ull), f64(0xFFF8000000000000ull),
         "01 00 00 00 | 0B 01 00 00 00 00 00 00 F8 7F"},
        {"float64 signalling NaN", f64(0x7FF0000000000001ull), f64(0x7FF8000000000000ull),
         "01 00 00 00 | 0B 01 00 00 00 00 00 00 F8 7F"},
        {"float32 zeros", ScalarValue::float32(-0.0f), ScalarValue::float32(0.0f),
         "01 00 00 00 | 0A 01 00 00 00 00 00 00 00 00"},
        {"float32 NaN payloads", f32(0xFFC00001u), f32(0x7FC00000u),
         "01 00 00 00 | 0A 01 00 00 C0 7F 00 00 00 00"},
        {"vector elements", ScalarValue::vector(std::vector<float>{-0.0f, std::bit_cast<float>(0xFF800001u)}),
         ScalarValue::vector(std::vector<float>{0.0f, std::bit_cast<float>(0x7FC00000u)}),
         "01 00 00 00 | 13 01 02 00 00 00 00 00 00 00 00 00 C0 7F"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Ties the encoder to value_order: a pair that key_equal no longer joins stops the test
        // here, before its bytes are compared.
        ASSERT_TRUE(types::value_order::key_equal(c.a, c.b));
        // Both sides are held to the same literal, which shows that they agree and also which
        // spelling is stored.
        EXPECT_EQ(key_bytes({c.a}), hex(c.bytes));
        EXPECT_EQ(key_bytes({c.b}), hex(c.bytes));
    }
}

TEST(IndexKeys, SortAsUnsignedBytesNotAsValues) {
    // The low byte comes first, so 256 has payload 00 01 ... and 1 has 01 00 ...; they already
    // differ at the first payload byte, and 256 sorts before 1. Code that walks keys in order must
    // not expect numeric order.
    EXPECT_LT(index_codec::encode_key(KeyTuple{ScalarValue::int64(256)}),
              index_codec::encode_key(KeyTuple{ScalarValue::int64(1)}));
    // A byte above 0x7F sorts after one below it, whatever the sign of char.
    EXPECT_LT(index_codec::encode_key(KeyTuple{ScalarValue::int64(1)}),
              index_codec::encode_key(KeyTuple{ScalarValue::int64(0x80)}));
}

// Covers what decode_scalar accepts beyond the encoder's own output, and the exact message for
// each kind of bad input.
TEST(IndexKeys, DecodingRules) {
    struct Case {
        const char* name;
        const char* bytes;
        std::string error;  // empty: decodes to `value`
        // Rows with an error leave this default in place, and it is not compared for them.
        ScalarValue value = ScalarValue::null(DataType::Int64);
    };
    // Narrow types are cut from the low end of the eight-byte field: 34 12 gives int16 0x1234 and
    // the other six bytes are dropped without an error. Lengths are checked against the remaining
    // input before the contents are looked at, so a text of claimed length 5 with one byte left
    // reports truncation although that byte, FF, is also invalid UTF-8.
    const Case cases[] = {
        {"tag 20", "14 01 00", "Storage: unknown scalar tag 20"},
        {"tag 0", "00 00", "Storage: unknown scalar tag 0"},
        {"tag without presence byte", "14", std::string(kTruncated)},
        {"presence 2 reads a value", "05 02 07 00 00 00 00 00 00 00", "", ScalarValue::int64(7)},
        {"null reads nothing more", "11 00", "", ScalarValue::null(DataType::VarChar)},
        {"int16 keeps its low two bytes", "03 01 34 12 AA BB CC DD EE FF", "", ScalarValue::int16(0x1234)},
        {"uint32 keeps its low four bytes", "08 01 FF FF FF FF 01 02 03 04", "", ScalarValue::uint32(0xFFFFFFFFu)},
        {"float32 ignores the high half", "0A 01 00 00 80 3F 12 34 56 78", "", ScalarValue::float32(1.0f)},
        {"bool any non-zero byte", "01 01 07", "", ScalarValue::boolean(true)},
        {"short fixed field", "05 01 07 00 00", std::string(kTruncated)},
        {"invalid utf-8", "11 01 01 00 00 00 FF",
         "Storage: decode unique index string: invalid utf-8 sequence of 1 bytes from index 0"},
        {"text length past the end is truncation, not utf-8", "11 01 05 00 00 00 FF", std::string(kTruncated)},
        {"vector count past the end", "13 01 FF FF FF FF 00 00 80 3F", std::string(kTruncated)},
        {"blob length past the end", "12 01 00 00 00 80", std::string(kTruncated)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const Bytes in = hex(c.bytes);
        if (c.error.empty()) {
            EXPECT_EQ(decoded(in), c.value) << decoded(in).debug();
        } else {
            EXPECT_EQ(error_of([&] { decoded(in); }), c.error);
        }
    }
}

// The count promises three values. With two present the key is truncated; appending 01 00, a null
// bool, completes it, and the DE AD after that is not read.
TEST(IndexKeys, DecodeKeyNeedsEveryCountedValueAndIgnoresTheRest) {
    const Bytes two_values = hex("03 00 00 00 | 05 01 01 00 00 00 00 00 00 00 | 05 00");
    EXPECT_EQ(error_of([&] { index_codec::decode_key(two_values); }), kTruncated);
    const Bytes three_and_extra = concat({two_values, hex("01 00 | DE AD")});
    const KeyTuple key = index_codec::decode_key(three_and_extra);
    EXPECT_EQ(key, (KeyTuple{ScalarValue::int64(1), ScalarValue::null(DataType::Int64),
                             ScalarValue::null(DataType::Bool)}));
    // A huge count over a few bytes fails at the end of the input instead of reserving for it.
    EXPECT_EQ(error_of([&] { index_codec::decode_key(hex("FF FF FF FF 05 00")); }), kTruncated);
}

// The field is an int64 with two of its eight payload bytes. After the throw the cursor stands at
// the end, so a caller that catches the error cannot go on reading from the middle of a broken
// value.
TEST(IndexKeys, FailedCursorReadMovesToTheEnd) {
    const Bytes in = hex("05 01 07 00");
    index_codec::Cursor c(in);
    EXPECT_THROW(index_codec::decode_scalar(c), DbError);
    EXPECT_TRUE(c.at_end());
}

// Draws a value of type t, null about one time in seven. The result depends only on the
// generator's state, so adding or reordering rng() calls changes every value drawn after them.
ScalarValue random_value(std::mt19937_64& rng, DataType t) {
    const std::uint64_t r = rng();
    if (r % 7 == 0) return ScalarValue::null(t);
    // Each integer type takes its limits now and then.
    const int pick = static_cast<int>(rng() % 4);
    // pick 0 gives the lower limit, 1 the upper, and 2 or 3 the random value, so about half of the
    // non-null draws sit on a limit.
    auto limit = [&](auto lo, auto hi, auto any) { return pick == 0 ? lo : pick == 1 ? hi : any; };
    using L8 = std::numeric_limits<std::int8_t>;
    using L16 = std::numeric_limits<std::int16_t>;
    using L32 = std::numeric_limits<std::int32_t>;
    using L64 = std::numeric_limits<std::int64_t>;
    switch (t) {
        case DataType::Bool: return ScalarValue::boolean(r & 1);
        case DataType::Int8: return ScalarValue::int8(limit(L8::min(), L8::max(), static_cast<std::int8_t>(r)));
        case DataType::Int16: return ScalarValue::int16(limit(L16::min(), L16::max(), static_cast<std::int16_t>(r)));
        case DataType::Int32: return ScalarValue::int32(limit(L32::min(), L32::max(), static_cast<std::int32_t>(r)));
        case DataType::Int64: return ScalarValue::int64(limit(L64::min(), L64::max(), static_cast<std::int64_t>(r)));
        case DataType::UInt8: return ScalarValue::uint8(limit(std::uint8_t{0}, std::uint8_t{255}, static_cast<std::uint8_t>(r)));
        case DataType::UInt16: return ScalarValue::uint16(limit(std::uint16_t{0}, std::uint16_t{65535}, static_cast<std::uint16_t>(r)));
        case DataType::UInt32: return ScalarValue::uint32(limit(0u, ~0u, static_cast<std::uint32_t>(r)));
        case DataType::UInt64: return ScalarValue::uint64(limit(0ull, ~0ull, r));
        case DataType::Float32: {
            const float special[] = {0.0f, -0.0f, std::numeric_limits<float>::infinity(),
                                     std::numeric_limits<float>::quiet_NaN(), std::numeric_limits<float>::denorm_min(),
                                     std::numeric_limits<float>::max()};
            // Dividing an int32 by 7 stays finite; infinity and NaN come only from the table.
            return ScalarValue::float32(pick == 0 ? special[r % 6] : static_cast<float>(static_cast<std::int32_t>(r)) / 7.0f);
        }
        case DataType::Float64: {
            const double special[] = {0.0, -0.0, -std::numeric_limits<double>::infinity(),
                                      std::bit_cast<double>(0x7FF8000000000123ull), std::numeric_limits<double>::lowest()};
            // The mask clears the sign and the lowest exponent bit, so the exponent is never all
            // ones and random bits give a finite, non-negative double. Negative zero, infinity and
            // NaN are left to the table.
            return ScalarValue::float64(pick == 0 ? special[r % 5] : std::bit_cast<double>(r & 0x7FEFFFFFFFFFFFFFull));
        }
        case DataType::Decimal: return ScalarValue::decimal(limit(L64::min(), L64::max(), static_cast<std::int64_t>(r)));
        case DataType::Date: return ScalarValue::date(limit(L32::min(), L32::max(), static_cast<std::int32_t>(r)));
        case DataType::Time: return ScalarValue::time(static_cast<std::int64_t>(r));
        case DataType::Timestamp: return ScalarValue::timestamp(limit(L64::min(), L64::max(), static_cast<std::int64_t>(r)));
        case DataType::Interval: return ScalarValue::interval(static_cast<std::int64_t>(r));
        case DataType::VarChar: {
            // Each piece is empty or whole UTF-8 characters of one to four bytes, so any
            // concatenation stays valid; decoding refuses text that is not.
            const std::string pieces[] = {"", "a", "\xC3\xA9", "\xE2\x82\xAC", "\xF0\x9F\x98\x80", "\x00", "z"};
            std::string s;
            for (std::uint64_t i = 0, n = rng() % 12; i < n; ++i) s += pieces[rng() % 7];
            return ScalarValue::varchar(s);
        }
        case DataType::Blob: {
            // Zero to 19 bytes, so empty blobs are drawn too.
            ScalarValue::Bytes b(rng() % 20);
            for (auto& x : b) x = static_cast<std::uint8_t>(rng());
            return ScalarValue::blob(b);
        }
        case DataType::Vector: {
            std::vector<float> f(rng() % 6);
            for (auto& x : f) x = static_cast<float>(static_cast<std::int32_t>(rng())) / 3.0f;
            return ScalarValue::vector(f);
        }
    }
    // Reached only by a type without a case above; such a type would be tested with nulls alone
    // until it gets one.
    return ScalarValue::null(t);
}

TEST(IndexKeys, EveryTypeRoundTripsWithNullsAndLimits) {
    // A fixed seed makes a failure reported as "round N" repeat on the next run.
    std::mt19937_64 rng(12);
    for (int round = 0; round < 2000; ++round) {
        KeyTuple key;
        // Zero to four values, so the empty key is covered as well.
        for (std::uint64_t i = 0, n = rng() % 5; i < n; ++i) {
            // Relies on the DataType values running from 1 to kDataTypeCount without gaps; a type
            // numbered outside that range would not be drawn.
            key.push_back(random_value(rng, static_cast<DataType>(1 + rng() % types::kDataTypeCount)));
        }
        const EncodedKey bytes = index_codec::encode_key(key);
        const KeyTuple back = index_codec::decode_key(bytes);
        // -0.0 comes back as 0.0 and a NaN as the one NaN: the same key, spelled once.
        ASSERT_TRUE(KeyTupleEq{}(back, key)) << "round " << round;
        // Encoding the decoded key must give the same bytes, or a key that was read and written
        // again would no longer match its stored form.
        ASSERT_EQ(index_codec::encode_key(back), bytes);
    }
}

// The prefix is four bytes wide, so 4294967295 is the largest length it can hold and 4294967296
// would wrap to 0. Calling length_prefix directly tests this without allocating such a value.
TEST(IndexKeys, LengthsFromFourGibibytesAreRefused) {
    EXPECT_EQ(index_codec::length_prefix(0xFFFFFFFFull, "VARCHAR"), 0xFFFFFFFFu);
    EXPECT_EQ(error_of([] { index_codec::length_prefix(0x100000000ull, "VARCHAR"); }),
              "Storage: unique index value too long: VARCHAR of 4294967296 bytes");
    EXPECT_EQ(error_of([] { index_codec::length_prefix(0x100000000ull, "VECTOR", "elements"); }),
              "Storage: unique index value too long: VECTOR of 4294967296 elements");
}

// Each byte carries seven bits, lowest group first, and its high bit says that another follows: 80
// 01 is 0 + (1 << 7) = 128.
TEST(IndexVarint, ReadsAtMostTenBytes) {
    struct Case {
        const char* bytes;
        std::uint64_t value;
        std::string error;
    };
    // Nine bytes fill bits 0 to 62, so only the lowest bit of the tenth fits, at bit 63. That is
    // why a tenth byte of 03 reads the same as 01, its second bit being dropped, while 81 asks for
    // an eleventh byte and is an error.
    const Case cases[] = {
        {"00", 0, ""},
        {"7F", 127, ""},
        {"80 01", 128, ""},
        {"FF FF FF FF FF FF FF FF FF 01", ~0ull, ""},
        {"80 80 80 80 80 80 80 80 80 01", 1ull << 63, ""},
        {"80 80 80 80 80 80 80 80 80 03", 1ull << 63, ""},
        {"80 80 80 80 80 80 80 80 80 81", 0, "Storage: invalid varint in unique index"},
        {"80 80", 0, std::string(kTruncated)},
        {"", 0, std::string(kTruncated)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.bytes);
        const Bytes in = hex(c.bytes);
        index_codec::Cursor cur(in);
        if (c.error.empty()) {
            EXPECT_EQ(index_codec::read_varint(cur), c.value);
            EXPECT_TRUE(cur.at_end());
        } else {
            EXPECT_EQ(error_of([&] { index_codec::read_varint(cur); }), c.error);
        }
    }
}

// The image is an eight-byte magic, a flag byte, an eight-byte epoch and a four-byte path count,
// then for each path a four-byte length, the text and an eight-byte row count: 8 + 1 + 8 + 4 + (4
// + 6 + 8) = 39.
TEST(IndexProgress, EncodesItsDocumentedBytes) {
    IndexWatermark w;
    w.flush_epoch = 3;
    w.segment_rows["s1.dat"] = 2;
    const Bytes expected = hex(
        "4B 56 49 55 4B 50 31 00 | 01 | 03 00 00 00 00 00 00 00 | 01 00 00 00 | 06 00 00 00 73 31 2E 64 61 74 | "
        "02 00 00 00 00 00 00 00");
    EXPECT_EQ(index_codec::encode_progress(w), expected);
    EXPECT_EQ(expected.size(), 39u);
    EXPECT_EQ(index_codec::decode_progress(expected), w);
    // Without an epoch the flag is 0 and the eight epoch bytes are still written as zeros, so the
    // paths start at byte 21 either way.
    EXPECT_EQ(index_codec::encode_progress({}),
              hex("4B 56 49 55 4B 50 31 00 | 00 | 00 00 00 00 00 00 00 00 | 00 00 00 00"));
}

// decode_progress answers damage with the default watermark instead of an error, and it gives up
// the whole image: no entry read before the damage is kept.
TEST(IndexProgress, UnreadableImagesMeanNothingCovered) {
    IndexWatermark two;
    two.flush_epoch = 9;
    two.segment_rows = {{"a.dat", 1}, {"b.dat", 2}};
    const Bytes whole = index_codec::encode_progress(two);
    // Loses only the last byte of the second row count, yet a.dat, which is intact, must not
    // survive either.
    const Bytes cut(whole.begin(), whole.end() - 1);
    Bytes bad_text = whole;
    // 21 bytes of header and 4 of length come before the path. FF never occurs in UTF-8, so the
    // path is unreadable.
    bad_text[21 + 4] = 0xFF;  // first byte of the first path
    Bytes delta_magic = whole;
    std::copy(index_codec::kDeltaMagic.begin(), index_codec::kDeltaMagic.end(), delta_magic.begin());
    const Bytes magic_only(index_codec::kProgressMagic.begin(), index_codec::kProgressMagic.end());
    for (const Bytes& image : {cut, bad_text, delta_magic, magic_only, Bytes{}, hex("FF FF FF FF FF FF FF FF FF")}) {
        SCOPED_TRACE(::testing::PrintToString(image.size()));
        EXPECT_EQ(index_codec::decode_progress(image), IndexWatermark{});
    }
    // Bytes after the last counted path are ignored, unlike missing ones.
    EXPECT_EQ(index_codec::decode_progress(concat({whole, hex("AA BB")})), two);
}

TEST(IndexProgress, OnlyFlagOneCarriesTheEpoch) {
    IndexWatermark w;
    w.flush_epoch = 7;
    w.segment_rows = {{"s.dat", 5}};
    Bytes image = index_codec::encode_progress(w);
    // Byte 8 is the flag, right after the magic. With 2 there the stored epoch 7 is skipped, not
    // reported, and the paths behind it are still read.
    image[8] = 2;
    const IndexWatermark back = index_codec::decode_progress(image);
    EXPECT_EQ(back.flush_epoch, std::nullopt);
    EXPECT_EQ(back.segment_rows, w.segment_rows);
    // A repeated path keeps its later count.
    const Bytes repeated = hex(
        "4B 56 49 55 4B 50 31 00 | 00 | 00 00 00 00 00 00 00 00 | 02 00 00 00 | 01 00 00 00 61 | "
        "01 00 00 00 00 00 00 00 | 01 00 00 00 61 | 04 00 00 00 00 00 00 00");
    EXPECT_EQ(index_codec::decode_progress(repeated).segment_rows, (std::map<std::string, std::uint64_t>{{"a", 4}}));
}

}  // namespace
}  // namespace korvel::storage::index
