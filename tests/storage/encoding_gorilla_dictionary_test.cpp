// GorillaXor and Dictionary payloads.

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <functional>
#include <limits>
#include <optional>
#include <vector>

#include "codec_test_util.h"
#include "base/error.h"
#include "storage/column_encoding/dictionary.h"
#include "storage/column_encoding/gorilla.h"
#include "types/column_views.h"

namespace korvel::storage::column_encoding {
namespace {

using test::Bytes;
using test::put_u32;
using test::put_u64;
using types::Bitmap;
using types::ColumnArray;
using types::DataType;

// Pins the byte layouts and error texts of two column codecs by comparing them with hand-built
// payloads and a second, slower reader. The XOR tests work on bit patterns, since floating-point
// equality cannot tell -0.0 from 0.0 or match a NaN with itself. For random payloads the bitwise
// reader decides whether decoding must succeed or run out of bits, and the decoder has to agree.
// The dictionary tests lay out a payload field by field, then check the encoder and both decoded
// forms against it. Failures are compared as kind plus message, so changed wording breaks a test.
std::string storage_error(const std::function<void()>& f) {
    try {
        f();
    } catch (const DbError& e) {
        return std::string(error_kind_name(e.kind())) + ": " + e.message();
    }
    return "no error";
}

std::uint64_t bits64(double d) { return std::bit_cast<std::uint64_t>(d); }
std::uint64_t bits32(float f) { return std::bit_cast<std::uint32_t>(f); }

TEST(GorillaXor, RoundTripsSpecialPatternsBitForBit) {
    // The low mantissa bits must survive, so a decoder that turned this into the default NaN would
    // fail.
    const double nan_payload = std::bit_cast<double>(std::uint64_t{0x7FF8000000000123});
    const std::vector<std::uint64_t> p64 = {bits64(1.5),  bits64(1.5),   bits64(-0.0), bits64(0.0),
                                            bits64(nan_payload), bits64(INFINITY), bits64(-INFINITY),
                                            bits64(1e-300), 1, ~std::uint64_t{0}, 0};
    EXPECT_EQ(decode_gorilla_bits(encode_gorilla(p64, 64), 64, p64.size()), p64);
    // A FLOAT32 XOR with more than 31 leading zeros opens a window with L = 31.
    const std::vector<std::uint64_t> p32 = {bits32(1.0f), bits32(1.0f) ^ 1u, 0, bits32(-0.0f), bits32(NAN),
                                            0xFFFFFFFFu, 1u};
    EXPECT_EQ(decode_gorilla_bits(encode_gorilla(p32, 32), 32, p32.size()), p32);
}

TEST(GorillaXor, EqualValuesCostOneBitEach) {
    const std::vector<std::uint64_t> same(200, bits64(3.25));
    // The first value sits whole in the 12-byte header, so 200 equal values leave 199 one-bit
    // repeats, rounded up to 25 bytes. A single value, as below, has no bit stream at all.
    EXPECT_EQ(encode_gorilla(same, 64).size(), 12u + (199 + 7) / 8);
    EXPECT_EQ(encode_gorilla(std::vector<std::uint64_t>{7}, 32).size(), 8u);
    EXPECT_EQ(encode_gorilla(std::vector<std::uint64_t>{7}, 64).size(), 12u);
}

TEST(GorillaXor, DecoderChecks) {
    Bytes reuse_first;  // a reuse record before any window reads no bits and repeats the value
    put_u32(reuse_first, 2);
    put_u64(reuse_first, 99);
    // Bits are consumed from the low end of the byte: the 1 says this is not a plain repeat, and
    // the 0 after it picks the window already in force.
    reuse_first.push_back(0b01);
    EXPECT_EQ(decode_gorilla_bits(reuse_first, 64, 2), (std::vector<std::uint64_t>{99, 99}));

    Bytes cut;
    put_u32(cut, 2);
    put_u64(cut, 99);
    cut.push_back(0b11);  // a new window whose fields are missing
    // After the two control bits six remain, enough for the 5-bit leading-zero field but not for
    // the 6-bit length that follows.
    EXPECT_EQ(storage_error([&] { decode_gorilla_bits(cut, 64, 2); }), "Storage: bit reader exhausted");
    // The same damaged bytes now report the count, which shows that the bound is checked before
    // the bit stream is read.
    EXPECT_EQ(storage_error([&] { decode_gorilla_bits(cut, 64, 1); }),
              "Storage: gorilla xor value count 2 exceeds the row group's 1");
    // With a count of 0 the decoder must not ask for the first value, because these four bytes are
    // the whole payload.
    EXPECT_TRUE(decode_gorilla_bits(Bytes{0, 0, 0, 0}, 64, 0).empty());
    EXPECT_EQ(storage_error([] { decode_gorilla_bits(Bytes{1, 0}, 64, 0); }), "Io: failed to fill whole buffer");
    // The count is complete here, but only four of the eight bytes of a 64-bit first value follow.
    EXPECT_EQ(storage_error([] { decode_gorilla_bits(Bytes{1, 0, 0, 0, 1, 2, 3, 4}, 64, 1); }),
              "Io: failed to fill whole buffer");
    // Too few patterns for the rows fails in materialisation.
    EXPECT_EQ(storage_error([] { materialize_gorilla({1}, 3, DataType::Float64, Bitmap::new_cleared(3)); }),
              "Storage: gorilla xor value count mismatch: got 1, expected 3");
    // One pattern for one row matches, so the column type alone causes this refusal.
    EXPECT_EQ(storage_error([] { materialize_gorilla({1}, 1, DataType::Int64, Bitmap::new_cleared(1)); }),
              "Storage: gorilla xor encoding cannot decode INT64");
}

// The records of a payload read one bit at a time, as the format defines them; nullopt where the bits run
// out. The decoder reads most records a word at a time and only the last bytes bit by bit.
std::optional<std::vector<std::uint64_t>> gorilla_by_bits(const Bytes& payload, unsigned width) {
    // The header is the 4-byte count plus one full value of the given width. It is read without a
    // length check, so callers must pass at least 8 or 12 bytes.
    const std::size_t header = width == 32 ? 8 : 12;
    // The top byte is widened before the shift because a promoted int could overflow into its sign
    // bit at 24.
    const std::uint32_t c = payload[0] | payload[1] << 8 | payload[2] << 16 | std::uint32_t{payload[3]} << 24;
    std::uint64_t prev = 0;
    for (std::size_t b = 0; b < header - 4; ++b) prev |= std::uint64_t{payload[4 + b]} << (8 * b);
    std::size_t pos = header * 8;
    // Takes n bits from the shared position, the first one becoming bit 0 of the result. Bits 1,
    // 0, 1 in stream order therefore give 5.
    const auto bits = [&](int n) -> std::optional<std::uint64_t> {
        std::uint64_t v = 0;
        for (int k = 0; k < n; ++k, ++pos) {
            if (pos >= payload.size() * 8) return std::nullopt;
            v |= std::uint64_t{(payload[pos / 8] >> (pos % 8)) & 1u} << k;
        }
        return v;
    };
    // The header value counts as the first output, so the payload's count must be at least 1 for
    // the result to have the right length.
    std::vector<std::uint64_t> out{prev};
    const int w = static_cast<int>(width);
    // Starting both at the full width makes the reused length negative (64 - 64 - 64 = -64), which
    // marks that no window has been opened yet.
    int lead = w, trail = w;
    while (out.size() < c) {
        const auto first = bits(1);
        if (!first) return std::nullopt;
        if (*first == 1) {
            const auto second = bits(1);
            if (!second) return std::nullopt;
            // A reused window derives its length from the stored edges, not from the last length
            // field. With width 64, lead 31 and a length field giving 64, trail is clamped to 0
            // and the next reuse reads 33 bits, not 64.
            int n = w - lead - trail;
            if (*second == 1) {
                const auto l = bits(5);
                const auto m = bits(6);
                if (!l || !m) return std::nullopt;
                lead = static_cast<int>(*l);
                n = static_cast<int>(*m) + 1;
                trail = std::max(0, w - lead - n);
            }
            // Once a window exists the length is at least 1, so this skips only a reuse before the
            // first window. Skipping also avoids a shift by the full width, which is undefined for
            // 64.
            if (n > 0) {
                const auto x = bits(n);
                if (!x) return std::nullopt;
                prev ^= *x << trail;
            }
        }
        out.push_back(prev);
    }
    return out;
}

TEST(GorillaXor, AnyPayloadDecodesAsReadBitByBit) {
    // A fixed seed keeps every round reproducible. It must not be zero, since these shifts and
    // XORs would then yield zero for ever.
    std::uint64_t seed = 0x9e3779b97f4a7c15ULL;
    const auto next = [&] {
        seed ^= seed << 13;
        seed ^= seed >> 7;
        seed ^= seed << 17;
        return seed;
    };
    for (int round = 0; round < 400; ++round) {
        // Width alternates with period 2 and sparseness below with period 3, so both widths meet
        // both kinds of body.
        const unsigned width = round % 2 == 0 ? 64 : 32;
        const std::size_t body = next() % 200;
        Bytes payload;
        // Counts past what the bits hold as well as within it, so both the exhausted and the whole runs occur.
        put_u32(payload, static_cast<std::uint32_t>(1 + next() % (body * 4 + 2)));
        if (width == 32) {
            put_u32(payload, static_cast<std::uint32_t>(next()));
        } else {
            put_u64(payload, next());
        }
        // Sparse set bits too, for long stretches of repeats and reused windows.
        const bool sparse = round % 3 == 0;
        for (std::size_t b = 0; b < body; ++b) {
            const auto byte = static_cast<std::uint8_t>(next());
            // ANDing three random bytes leaves each bit set about one time in eight, so most
            // records start with a 0 bit.
            payload.push_back(sparse ? static_cast<std::uint8_t>(byte & next() & next()) : byte);
        }
        SCOPED_TRACE(testing::Message() << "round " << round);
        // The payload's own count is passed as the limit, so the count check cannot fire and hide
        // what the bit stream does.
        const std::uint32_t count = payload[0] | payload[1] << 8 | payload[2] << 16 | std::uint32_t{payload[3]} << 24;
        const auto want = gorilla_by_bits(payload, width);
        if (want) {
            EXPECT_EQ(decode_gorilla_bits(payload, width, count), *want);
        } else {
            // The reference ran out of bits, so the decoder must throw instead of returning the
            // values it had so far. An empty body with a count of 2 is the smallest such case.
            EXPECT_EQ(storage_error([&] { decode_gorilla_bits(payload, width, count); }),
                      "Storage: bit reader exhausted");
        }
    }
    // Encoded values with every window shape, long enough for the word-at-a-time reads.
    std::vector<std::uint64_t> values(5000);
    for (std::size_t i = 0; i < values.size(); ++i) {
        // Every seventh value copies its predecessor to produce repeats, and the others get eight
        // noisy low bits. Index 0 copies itself and stays 0.
        values[i] = i % 7 == 0 ? values[i == 0 ? 0 : i - 1] : bits64(std::sin(static_cast<double>(i)) * 1e3) ^ (next() & 0xFF);
    }
    const std::vector<std::uint8_t> encoded = encode_gorilla(values, 64);
    // Reading the encoder's output with the reference first catches a mistake that the encoder and
    // decoder share.
    EXPECT_EQ(gorilla_by_bits(encoded, 64), values);
    EXPECT_EQ(decode_gorilla_bits(encoded, 64, values.size()), values);
}

TEST(GorillaXor, MaterialisesOnTheNonNullRows) {
    Bitmap nulls = Bitmap::from_bool_bytes(std::vector<std::uint8_t>{0, 1, 0});
    // Two patterns serve three rows because the middle one is NULL. They go to rows 0 and 2 in
    // order, and the gap is filled with 0.0.
    const ColumnArray c = materialize_gorilla({bits32(2.5f), bits32(-1.0f)}, 3, DataType::Float32, nulls);
    const auto& a = c.as<types::Float32Array>();
    EXPECT_EQ(a.values, (std::vector<float>{2.5f, 0.0f, -1.0f}));
    EXPECT_EQ(a.nulls, nulls);
}

TEST(Dictionary, ThresholdsFollowFirstAppearance) {
    auto column_with = [](std::size_t rows, std::size_t distinct) {
        std::vector<std::optional<std::string>> v;
        for (std::size_t i = 0; i < rows; ++i) v.push_back("value-" + std::to_string(i % distinct));
        return test::varchar_column(v);
    };
    // The dictionary must have fewer entries than half the rows: 99 of 200 and 63 of 128 are
    // taken, while exactly half is refused in both sizes.
    const auto c99 = column_with(200, 99);
    const auto c100 = column_with(200, 100);
    EXPECT_TRUE(encode_dictionary(c99.as<types::VarCharArray>(), 0, 200).has_value());
    EXPECT_FALSE(encode_dictionary(c100.as<types::VarCharArray>(), 0, 200).has_value());
    const auto c63 = column_with(128, 63);
    const auto c64 = column_with(128, 64);
    EXPECT_TRUE(encode_dictionary(c63.as<types::VarCharArray>(), 0, 128).has_value());
    EXPECT_FALSE(encode_dictionary(c64.as<types::VarCharArray>(), 0, 128).has_value());

    // Codes in order of first appearance; NULL rows get no code.
    std::vector<std::optional<std::string>> rows;
    // Row 0 makes "a" code 0 and row 1 makes "b" code 1, so below a row's code equals its index
    // modulo 2.
    for (int i = 0; i < 130; ++i) rows.push_back(i == 3 ? std::nullopt : std::optional<std::string>(i % 2 ? "b" : "a"));
    const auto col = test::varchar_column(rows);
    const auto cand = encode_dictionary(col.as<types::VarCharArray>(), 0, 130);
    ASSERT_TRUE(cand.has_value());
    Bytes expected;
    put_u32(expected, 2);
    put_u32(expected, 1);
    expected.push_back('a');
    put_u32(expected, 1);
    expected.push_back('b');
    // The code count covers non-null rows only: 130 rows less the NULL at row 3.
    put_u32(expected, 129);
    for (int i = 0; i < 130; ++i) {
        if (i != 3) put_u32(expected, i % 2);
    }
    EXPECT_EQ(cand->payload, expected);
    // The NULL row adds nothing to the plain size either, which comes to 645 bytes.
    EXPECT_EQ(cand->plain_size, 129u * 5);

    // The last argument selects the result: false expands the strings into a plain array, true
    // keeps codes and dictionary apart.
    const auto plain = decode_dictionary(expected, 130, col.null_bitmap(), false);
    EXPECT_EQ(plain.as<types::VarCharArray>().data, col.as<types::VarCharArray>().data);
    const auto dict = decode_dictionary(expected, 130, col.null_bitmap(), true);
    const auto& d = dict.as<types::DictionaryVarChar>();
    EXPECT_EQ(d.codes[3], 0u);  // NULL row: code 0, told apart only by the bitmap
    EXPECT_EQ(d.codes[1], 1u);
    EXPECT_EQ(d.dictionary.len(), 2u);
    EXPECT_EQ(d.nulls, col.null_bitmap());
}

TEST(Dictionary, DecoderChecks) {
    // Writes whatever it is given without checking codes against entries, which lets the cases
    // below build out-of-range indexes.
    auto payload = [](std::vector<std::string> entries, std::vector<std::uint32_t> codes) {
        Bytes b;
        put_u32(b, static_cast<std::uint32_t>(entries.size()));
        for (const auto& e : entries) {
            put_u32(b, static_cast<std::uint32_t>(e.size()));
            b.insert(b.end(), e.begin(), e.end());
        }
        put_u32(b, static_cast<std::uint32_t>(codes.size()));
        for (auto c : codes) put_u32(b, c);
        return b;
    };
    const Bitmap none = Bitmap::new_cleared(2);
    // 0xFF can never occur in UTF-8. Decoding replaces it with the three-byte replacement
    // character instead of failing, so the string grows from 3 to 5 bytes.
    Bytes invalid = payload({std::string("\x66\xFF\x6F")}, {0, 0});
    const auto lossy = decode_dictionary(invalid, 2, none, false);
    EXPECT_EQ(lossy.as<types::VarCharArray>().data.string_at(0), "\x66\xEF\xBF\xBD\x6F");

    Bytes huge_count;
    put_u32(huge_count, 1000);
    Bytes cut_entry;
    put_u32(cut_entry, 1);
    put_u32(cut_entry, 10);
    Bytes short_codes = payload({"a"}, {0, 0});
    // Dropping two bytes leaves the entry and the first code whole and cuts the second code in
    // half.
    short_codes.resize(short_codes.size() - 2);
    struct Case {
        const char* name;
        std::function<void()> run;
        std::string expected;
    };
    // Index and code errors are run through both result forms. The plain form names the bad index
    // in its message and the dictionary form does not.
    const std::vector<Case> cases = {
        {"short", [] { decode_dictionary(Bytes{1}, 2, Bitmap::new_cleared(2), false); },
         "Io: failed to fill whole buffer"},
        {"count", [&] { decode_dictionary(huge_count, 2, none, false); },
         "Storage: dictionary varchar decode: dictionary count exceeds payload"},
        {"entry", [&] { decode_dictionary(cut_entry, 2, none, false); },
         "Storage: dictionary varchar decode: truncated entry"},
        {"mismatch", [&] { decode_dictionary(payload({"a"}, {0}), 2, none, false); },
         "Storage: adaptive varchar value count mismatch: got 1, expected 2"},
        {"index plain", [&] { decode_dictionary(payload({"a"}, {0, 1}), 2, none, false); },
         "Storage: dictionary index 1 out of bounds"},
        {"index dictionary", [&] { decode_dictionary(payload({"a"}, {0, 1}), 2, none, true); },
         "Storage: dictionary index out of bounds"},
        {"codes plain", [&] { decode_dictionary(short_codes, 2, none, false); },
         "Storage: dictionary varchar decode: truncated index"},
        {"codes dictionary", [&] { decode_dictionary(short_codes, 2, none, true); },
         "Storage: dictionary varchar decode: truncated index"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(storage_error(c.run), c.expected);
    }
}

}  // namespace
}  // namespace korvel::storage::column_encoding
