// Integer payloads: layouts, decoders' checks and messages.

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <limits>
#include <string>
#include <vector>

#include "codec_test_util.h"
#include "base/error.h"
#include "storage/column_encoding/integer.h"
#include "storage/column_encoding/varint.h"

namespace korvel::storage::column_encoding {
namespace {

using test::put_u32;
using test::put_u64;

// Checks integer column codecs against exact byte sequences, sizes and error messages, then
// against round trips over many bit widths. A failing call is reduced to a comparable kind and
// message, so tables of damaged payloads can be checked in one loop. Valid payloads are written by
// hand or by the encoders. For bit packing, a plain bit-by-bit reader first has to reproduce the
// source values, and only then serves as the yardstick for decoding into columns of 1, 2, 4 and 8
// bytes.
struct Failure {
    ErrorKind kind;
    std::string message;
    friend bool operator==(const Failure&, const Failure&) = default;
};

// A call that does not throw yields an Internal failure, which matches none of the expected Io or
// Storage ones, so a missing error fails the comparison. Exceptions other than DbError pass
// through to the test framework.
Failure failure_of(const std::function<void()>& f) {
    try {
        f();
    } catch (const DbError& e) {
        return {e.kind(), e.message()};
    }
    return {ErrorKind::Internal, "no error"};
}

const Failure kEof{ErrorKind::Io, "failed to fill whole buffer"};
Failure storage(std::string m) { return {ErrorKind::Storage, std::move(m)}; }

// Builds the 12-byte start shared by the delta, delta-of-delta and bit-packed payloads: count,
// then first value in two's complement. Bit packing needs a 4-byte block size after it, which
// callers append.
Bytes header(std::uint32_t n, std::int64_t first) {
    Bytes b;
    put_u32(b, n);
    put_u64(b, static_cast<std::uint64_t>(first));
    return b;
}

TEST(Varint, ReadsUpToTenBytes) {
    struct Case {
        Bytes bytes;
        // An empty value means the read must fail with the error text beside it.
        std::optional<std::uint64_t> value;
        std::string error;
    };
    // Each byte gives seven bits, lowest group first: E8 07 is 104 + 7 * 128 = 1000. Nine bytes
    // cover 63 bits, so the tenth can supply only bit 63, and a continuation flag on it is
    // rejected as too long.
    const std::vector<Case> cases = {
        {{0x00}, 0, ""},
        {{0xE8, 0x07}, 1000, ""},
        {{0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x01}, std::uint64_t{1} << 63, ""},
        {{0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x01}, ~std::uint64_t{0}, ""},
        {{0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x81}, std::nullopt, "varint too long"},
        {{0x80, 0x80}, std::nullopt, "varint read error: failed to fill whole buffer"},
        {{}, std::nullopt, "varint read error: failed to fill whole buffer"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::PrintToString(c.bytes));
        Cursor cur{c.bytes.data(), c.bytes.data() + c.bytes.size()};
        if (c.value) {
            EXPECT_EQ(read_varint(cur), *c.value);
            // The cursor must stop right behind the varint, because payload decoders read the next
            // field from there.
            EXPECT_EQ(cur.pos, cur.end);
        } else {
            EXPECT_EQ(failure_of([&] { read_varint(cur); }), storage(c.error));
        }
    }
    // Both ends of the range are included because doubling them does not fit in 64 signed bits.
    for (std::int64_t v : {std::int64_t{0}, std::int64_t{-1}, std::int64_t{5}, std::numeric_limits<std::int64_t>::min(),
                           std::numeric_limits<std::int64_t>::max()}) {
        EXPECT_EQ(unzigzag(zigzag(v)), v);
    }
    // Non-negative v maps to 2v and negative v to -2v - 1, so small magnitudes of either sign stay
    // short as varints.
    EXPECT_EQ(zigzag(-2), 3u);
    EXPECT_EQ(zigzag(5), 10u);
}

TEST(IntegerPayloads, DocumentedExamplesDecode) {
    // DeltaRle: runs (5, 2) and (3, 1).
    const Bytes drle = {0x02, 0x00, 0x00, 0x00, 0x0A, 0x02, 0x03, 0x01};
    // Run values are zigzag differences from the previous run, starting at 0: 0x0A is +5 giving 5,
    // then 0x03 is -2 giving 3. The byte after each is the run length.
    EXPECT_EQ(expand_delta_rle(drle, 3), (std::vector<std::int64_t>{5, 5, 3}));
    EXPECT_EQ(read_delta_rle_runs(drle), (std::vector<types::RunEntry>{{5, 2}, {3, 1}}));
    Bytes delta = header(3, 10);
    // The bytes decode to the steps +2 and +3, taken from 10.
    delta.insert(delta.end(), {0x04, 0x06});
    EXPECT_EQ(decode_delta(delta, 3), (std::vector<std::int64_t>{10, 12, 15}));
    Bytes dod = header(3, 10);
    // These are changes of the step, which starts at 0: +2 makes the step 2, then +1 makes it 3.
    // The values match the delta example.
    dod.insert(dod.end(), {0x04, 0x02});
    EXPECT_EQ(decode_delta_of_delta(dod, 3), (std::vector<std::int64_t>{10, 12, 15}));
    // A count of 0 needs nothing after it.
    const Bytes zero = {0, 0, 0, 0};
    EXPECT_TRUE(decode_delta(zero, 0).empty());
    EXPECT_TRUE(decode_delta_of_delta(zero, 0).empty());
    EXPECT_TRUE(decode_bitpacked(zero, 0).empty());
    // A run of length 0 expands to nothing but stays in the run list.
    Bytes rle;
    put_u32(rle, 2);
    put_u64(rle, 9);
    put_u32(rle, 0);
    put_u64(rle, 4);
    put_u32(rle, 2);
    EXPECT_EQ(expand_rle(rle, 2), (std::vector<std::int64_t>{4, 4}));
    EXPECT_EQ(read_rle_runs(rle), (std::vector<types::RunEntry>{{9, 0}, {4, 2}}));
}

TEST(IntegerPayloads, EncodersProduceTheDocumentedLayouts) {
    const std::vector<std::int64_t> sevens(1000, 7);
    // 0x0E is the zigzag form of 7 and E8 07 is the run length 1000.
    EXPECT_EQ(encode_delta_rle(sevens), (Bytes{0x01, 0x00, 0x00, 0x00, 0x0E, 0xE8, 0x07}));
    EXPECT_EQ(encode_rle(sevens).size(), 16u);
    // The 999 differences fill seven blocks of 128 and part of an eighth. At width 0 a block is
    // just its width byte and 8-byte base, so 16 + 8 * 9 = 88.
    EXPECT_EQ(encode_bitpacked(sevens)->size(), 88u);  // header + 8 blocks of width 0
    // Each of the 999 zero differences costs one byte after the 12-byte header.
    EXPECT_EQ(encode_delta(sevens)->size(), 1011u);
    EXPECT_EQ(encode_delta_of_delta(sevens).size(), 1011u);

    // n = 1: the header only; n = 129: one block; n = 130: a second block of one difference.
    EXPECT_EQ(encode_bitpacked(std::vector<std::int64_t>{3})->size(), 16u);
    std::vector<std::int64_t> ramp(130);
    // Squares have steadily growing differences, so the first block needs a real width while the
    // lone difference in the second needs none.
    for (std::size_t i = 0; i < ramp.size(); ++i) ramp[i] = static_cast<std::int64_t>(i * i);
    const auto bp129 = *encode_bitpacked(std::span(ramp).first(129));
    const auto bp130 = *encode_bitpacked(ramp);
    EXPECT_EQ(bp130.size(), bp129.size() + 9);  // one equal difference: width 0
    EXPECT_EQ(decode_bitpacked(bp130, 130), ramp);

    // A block spanning exactly 2^56 - 1 packs at width 56; one more gives up.
    std::vector<std::int64_t> wide(129, (std::int64_t{1} << 56) - 1);
    wide[0] = 0;
    const auto packed = encode_bitpacked(wide);
    ASSERT_TRUE(packed.has_value());
    // Offset 16 is the first block's width byte, right after count, first value and block size.
    EXPECT_EQ((*packed)[16], 56);
    EXPECT_EQ(decode_bitpacked(*packed, 129), wide);
    // The largest offset is now 2^56, which takes 57 bits. The size estimate must refuse it too,
    // or it would promise a payload the encoder cannot produce.
    std::fill(wide.begin() + 1, wide.end(), std::int64_t{1} << 56);
    EXPECT_FALSE(encode_bitpacked(wide).has_value());
    EXPECT_FALSE(bitpacked_size(wide).has_value());

    // Delta gives up on a step beyond the signed range.
    const std::vector<std::int64_t> extreme = {std::numeric_limits<std::int64_t>::min(),
                                               std::numeric_limits<std::int64_t>::max()};
    EXPECT_FALSE(encode_delta(extreme).has_value());
}

TEST(IntegerPayloads, BitPackedDecodesEveryWidthAndBlockSize) {
    std::uint64_t seed = 42;
    auto next = [&] {
        // The low bits of such a multiply-and-add generator repeat quickly, so the shift keeps
        // only the upper ones.
        seed = seed * 6364136223846793005ull + 1442695040888963407ull;
        return seed >> 11;
    };
    for (unsigned w = 0; w <= 56; ++w) {
        SCOPED_TRACE(w);
        std::vector<std::int64_t> x(300);
        std::int64_t v = -5;
        for (auto& e : x) {
            // At width 0 a constant step of 3 is used, so the block base has to carry a non-zero
            // difference by itself.
            const std::uint64_t d = w == 0 ? 3 : (next() & ((std::uint64_t{1} << w) - 1));
            v = static_cast<std::int64_t>(static_cast<std::uint64_t>(v) + d);
            e = v;
        }
        const auto p = encode_bitpacked(x);
        ASSERT_TRUE(p.has_value());
        // The estimate must equal the real length exactly; being close is not enough.
        EXPECT_EQ(p->size(), *bitpacked_size(x));
        EXPECT_EQ(decode_bitpacked(*p, x.size()), x);
    }
    // A block size other than 128 (here 300 differences in one block) is accepted.
    std::vector<std::int64_t> x(301);
    // Differences run from 3 to 9. Less the base of 3 they become 0 to 6, which fits the 3-bit
    // width written below.
    for (std::size_t i = 1; i < x.size(); ++i) x[i] = x[i - 1] + 3 + static_cast<std::int64_t>(i % 7);
    Bytes p = header(301, x[0]);
    put_u32(p, 300);
    p.push_back(3);
    put_u64(p, 3);
    std::uint64_t acc = 0;
    unsigned bits = 0;
    for (std::size_t i = 1; i < x.size(); ++i) {
        // New fields go in above the bits still waiting, and full bytes leave from the bottom, so
        // fields may straddle bytes.
        acc |= static_cast<std::uint64_t>(x[i] - x[i - 1] - 3) << bits;
        bits += 3;
        while (bits >= 8) {
            p.push_back(static_cast<std::uint8_t>(acc));
            acc >>= 8;
            bits -= 8;
        }
    }
    // 300 fields of 3 bits are 900 bits, or 112 bytes and 4 bits. Without this the last field and
    // part of the data would be lost.
    if (bits) p.push_back(static_cast<std::uint8_t>(acc));
    EXPECT_EQ(decode_bitpacked(p, 301), x);
}

// The BitPacked layout read one bit at a time, with none of the decoder's grouping or padding.
std::vector<std::uint64_t> reference_unpack(const Bytes& p) {
    // Little-endian, `bytes` wide: the count and the block size are 4 bytes, and a header-only payload
    // ends right after the block size.
    auto le_at = [&](std::size_t at, std::size_t bytes = 8) {
        std::uint64_t v = 0;
        // Going from the highest byte down lets each shift make room for the next lower one.
        for (std::size_t i = bytes; i-- > 0;) v = v << 8 | p.at(at + i);
        return v;
    };
    const auto n = static_cast<std::uint32_t>(le_at(0, 4));
    // A zero count may be the whole payload, so this must return before the block size at offset
    // 12 is read.
    if (n == 0) return {};
    const auto block = static_cast<std::uint32_t>(le_at(12, 4));
    std::vector<std::uint64_t> out{le_at(4)};
    std::size_t at = 16;
    while (out.size() < n) {
        // The last block holds only what is left: with 130 values, the second block has a single
        // difference.
        const std::size_t m = std::min<std::size_t>(block, n - out.size());
        const unsigned w = p[at];
        const std::uint64_t base = le_at(at + 1);
        at += 9;
        for (std::size_t j = 0; j < m; ++j) {
            std::uint64_t field = 0;
            for (unsigned b = 0; b < w; ++b) {
                // Field j starts at bit j * w of the block data, low bit first, with no padding
                // between fields.
                const std::size_t bit = j * w + b;
                field |= static_cast<std::uint64_t>((p.at(at + bit / 8) >> (bit % 8)) & 1) << b;
            }
            // Unsigned addition lets the running value wrap around the 64-bit range as the encoded
            // column may.
            out.push_back(out.back() + base + field);
        }
        // Padding comes only at the end of a block: 2 fields of 9 bits are 18 bits and take 3
        // bytes.
        at += (m * w + 7) / 8;
    }
    return out;
}

// Decodes into elements of type U and expects the low bits of each full value, so -1000 in a
// one-byte column reads as 0x18. A failed ASSERT here leaves only this helper, and the calling
// test goes on.
template <class U>
void expect_decodes_into(const Bytes& p, const std::vector<std::uint64_t>& want) {
    SCOPED_TRACE(sizeof(U));
    // One spare slot past the count: a decoder that writes beyond its values changes it.
    std::vector<U> got(want.size() + 1, U{0x5a});
    ASSERT_EQ(decode_integers_into(codec::ColumnEncoding::BitPacked, p, want.size(), got.data(), sizeof(U)),
              want.size());
    for (std::size_t i = 0; i < want.size(); ++i) {
        ASSERT_EQ(got[i], static_cast<U>(want[i])) << "value " << i;
    }
    EXPECT_EQ(got.back(), U{0x5a});
}

// Every field width into every column width, at counts off the groups of 8 and the blocks of 128, with
// differences of both signs and running values that wrap around the 64-bit range.
TEST(IntegerPayloads, BitPackedDecodesIntoEachColumnWidth) {
    std::uint64_t seed = 7;
    auto next = [&] {
        seed = seed * 6364136223846793005ull + 1442695040888963407ull;
        // The shift leaves 57 random bits, so the mask for a 56-bit field can still be filled.
        return seed >> 7;
    };
    struct Start {
        const char* name;
        std::int64_t first;
        std::int64_t low;  // smallest difference
    };
    const Start starts[] = {
        {"small, rising", 3, 0},
        {"below zero, both signs", -1000, -(std::int64_t{1} << 40)},
        {"near the top, wraps", std::numeric_limits<std::int64_t>::max() - 5, 1},
        {"near the bottom, falls and wraps", std::numeric_limits<std::int64_t>::min() + 5, -(std::int64_t{1} << 54)},
    };
    for (const auto& start : starts) {
        for (unsigned w = 0; w <= kMaxBitWidth; ++w) {
            // One value has no block, 9 values give exactly 8 differences, and 129 give one full
            // block. 130 starts a second block, while 263 and 1031 end with a partial block of 6
            // differences.
            for (const std::size_t n : {1u, 2u, 8u, 9u, 15u, 129u, 130u, 263u, 1031u}) {
                SCOPED_TRACE(testing::Message() << start.name << ", width " << w << ", " << n << " values");
                std::vector<std::int64_t> x(n);
                x[0] = start.first;
                const std::uint64_t mask = (std::uint64_t{1} << w) - 1;
                for (std::size_t i = 1; i < n; ++i) {
                    const std::uint64_t d = static_cast<std::uint64_t>(start.low) + (next() & mask);
                    // The sum is formed unsigned because two of the starts are meant to cross the
                    // signed limits, where signed addition would be undefined.
                    x[i] = static_cast<std::int64_t>(static_cast<std::uint64_t>(x[i - 1]) + d);
                }
                const auto p = encode_bitpacked(x);
                ASSERT_TRUE(p.has_value());
                const auto want = reference_unpack(*p);
                ASSERT_EQ(want.size(), n);
                // The reference has to match the source values before it is used to judge the
                // decoder.
                for (std::size_t i = 0; i < n; ++i) ASSERT_EQ(want[i], static_cast<std::uint64_t>(x[i]));
                expect_decodes_into<std::uint8_t>(*p, want);
                expect_decodes_into<std::uint16_t>(*p, want);
                expect_decodes_into<std::uint32_t>(*p, want);
                expect_decodes_into<std::uint64_t>(*p, want);
            }
        }
    }
}

TEST(IntegerPayloads, DecodersRejectDamagedPayloads) {
    // Count 3, first value and block size are valid but no block follows. The variants below each
    // add or change one part to reach a later check.
    Bytes bp = header(3, 1);
    put_u32(bp, 128);
    Bytes bp_zero_block = header(3, 1);
    put_u32(bp_zero_block, 0);
    Bytes bp_wide = bp;
    // The base is written as well, so the block header is complete and the width itself must
    // trigger the error.
    bp_wide.push_back(57);
    put_u64(bp_wide, 0);
    Bytes bp_cut = bp;
    bp_cut.push_back(9);
    put_u64(bp_cut, 0);
    bp_cut.push_back(0xFF);  // needs 3 bytes for 2 fields of 9 bits
    Bytes rle;
    // Two runs are claimed but only one is present. Expansion fails on reading the second, while
    // the run list compares 2 * 12 bytes with the 12 available and refuses at once.
    put_u32(rle, 2);
    put_u64(rle, 1);
    put_u32(rle, 3);
    Bytes rle_big;
    put_u32(rle_big, 1);
    put_u64(rle_big, 1);
    put_u32(rle_big, 11);
    Bytes delta_overflow = header(2, std::numeric_limits<std::int64_t>::max());
    delta_overflow.push_back(0x02);  // +1
    // One run of value 1 (zigzag 0x02) and length 11, one more than the limit of 10 used below.
    const Bytes drle_big = {0x01, 0x00, 0x00, 0x00, 0x02, 0x0B};

    struct Case {
        const char* name;
        std::function<void()> run;
        Failure expected;
    };
    // The number passed to each decoder is the row limit. The over-bound cases also lack their
    // data, so their messages show that the count is checked before anything behind it is read.
    const std::vector<Case> cases = {
        {"delta short count", [] { decode_delta(Bytes{1, 0}, 10); }, kEof},
        {"delta short first", [] { decode_delta(Bytes{1, 0, 0, 0, 5}, 10); }, kEof},
        {"delta over bound", [] { decode_delta(header(11, 0), 10); },
         storage("delta value count 11 exceeds the row group's 10")},
        {"delta overflow", [&] { decode_delta(delta_overflow, 10); }, storage("delta decoded value overflowed i64")},
        {"delta varint", [] { decode_delta(header(2, 0), 10); },
         storage("varint read error: failed to fill whole buffer")},
        {"dod over bound", [] { decode_delta_of_delta(header(11, 0), 10); },
         storage("delta-of-delta value count 11 exceeds the row group's 10")},
        {"bitpacked short header", [] { decode_bitpacked(header(2, 0), 10); }, kEof},
        {"bitpacked block 0", [&] { decode_bitpacked(bp_zero_block, 10); },
         storage("bitpacked block size must be positive")},
        {"bitpacked over bound", [&] { decode_bitpacked(bp, 2); },
         storage("bitpacked value count 3 exceeds the row group's 2")},
        {"bitpacked header cut", [&] { decode_bitpacked(bp, 10); }, storage("bitpacked block header truncated")},
        {"bitpacked width", [&] { decode_bitpacked(bp_wide, 10); },
         storage("bitpacked width exceeds decoder capability")},
        {"bitpacked data cut", [&] { decode_bitpacked(bp_cut, 10); }, storage("bitpacked block truncated")},
        {"rle run cut", [&] { expand_rle(rle, 10); }, kEof},
        {"rle expansion", [&] { expand_rle(rle_big, 10); },
         storage("RLE run expansion reaches 11 values, exceeding the row group's 10")},
        {"rle runs count", [&] { read_rle_runs(rle); }, storage("RLE run count exceeds payload size")},
        {"delta-rle expansion", [&] { expand_delta_rle(drle_big, 10); },
         storage("delta-RLE run expansion reaches 11 values, exceeding the row group's 10")},
        {"delta-rle runs count", [] { read_delta_rle_runs(Bytes{3, 0, 0, 0, 1, 1}); },
         storage("delta-RLE run count exceeds payload size")},
        {"run total", [] { run_length_column({{1, 2}}, 4, types::DataType::Int32, types::Bitmap::new_cleared(4)); },
         storage("run-length value count mismatch: got 2, expected 4")},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(failure_of(c.run), c.expected);
    }
}

TEST(IntegerPayloads, HugeCountsFailBeforeAllocating) {
    // A payload that claims 2^32 - 1 runs of 12 bytes in 16 bytes is refused without reserving them.
    Bytes rle;
    put_u32(rle, 0xFFFFFFFFu);
    put_u64(rle, 1);
    put_u32(rle, 1);
    EXPECT_EQ(failure_of([&] { read_rle_runs(rle); }), storage("RLE run count exceeds payload size"));
    // The first run of length 1 just fits the limit of 1, so the failure comes from the missing
    // second run and not from the expansion check.
    EXPECT_EQ(failure_of([&] { expand_rle(rle, 1); }), kEof);
    // Limit and count are equal, so the bound check passes and the first missing difference has to
    // stop the decoder.
    EXPECT_EQ(failure_of([&] { decode_delta(header(0xFFFFFFFFu, 0), 0xFFFFFFFFu); }),
              storage("varint read error: failed to fill whole buffer"));
}

}  // namespace
}  // namespace korvel::storage::column_encoding
