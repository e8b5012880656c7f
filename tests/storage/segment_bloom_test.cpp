/*
 * Checks the Bloom filter's key hashing, bit positions, probes and footer parsing against values
 * worked out here by hand. A key is hashed twice, first with seed 0 to give h1, then with h1 as
 * the seed to give h2, and the two together yield the bit positions. The helpers rebuild the key
 * bytes and read single bits without the filter's own code, so a change to the stored format shows
 * up as a mismatch. Later tests build on that hashing to check which probes may rule a value out.
 */
#include "storage/segment/bloom.h"

#include <bit>
#include <random>
#include <vector>

#include <gtest/gtest.h>

#include "common/siphash.h"

namespace korvel::storage::segment {
namespace {

using types::ScalarValue;

// H(seed, v) built from the key bytes as the format defines them, independent of the filter's code.
std::uint64_t reference_hash(std::uint64_t seed, std::uint8_t tag, std::vector<std::uint8_t> payload) {
    std::vector<std::uint8_t> key;
    // Shifting writes the lowest byte first whatever the host's byte order; seed 5 becomes 5
    // followed by seven zero bytes.
    for (int i = 0; i < 8; ++i) key.push_back(static_cast<std::uint8_t>(seed >> (8 * i)));
    key.push_back(tag);
    key.insert(key.end(), payload.begin(), payload.end());
    return common::siphash::siphash13(key);
}

std::vector<std::uint8_t> le64(std::uint64_t v) {
    std::vector<std::uint8_t> b;
    for (int i = 0; i < 8; ++i) b.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
    return b;
}

// Bits count from the lowest bit of each byte: position 10 is bit 2 of byte 1.
bool bit(const BloomFilter& f, std::uint64_t p) {
    return (f.bits[p / 8] >> (p % 8)) & 1;
}

TEST(SegmentBloom, DefaultFilterHasFixedSize) {
    auto f = BloomFilter::with_default_size();
    EXPECT_EQ(f.num_bits, 78521u);
    EXPECT_EQ(f.num_hashes, 7u);
    // 78521 bits round up to (78521 + 7) / 8 = 9816 bytes, and the last byte holds a single used
    // bit.
    EXPECT_EQ(f.bits.size(), 9816u);
    EXPECT_FALSE(f.any_bit_set());
}

TEST(SegmentBloom, Int64SetsDoubleHashPositions) {
    const std::int64_t v = -123456789;
    auto f = BloomFilter::with_default_size();
    f.insert_fixed(4, static_cast<std::uint64_t>(v), 8);
    const std::uint64_t h1 = reference_hash(0, 4, le64(static_cast<std::uint64_t>(v)));
    // The second hash covers the same key bytes, seeded with the first hash.
    const std::uint64_t h2 = reference_hash(h1, 4, le64(static_cast<std::uint64_t>(v)));
    std::vector<std::uint64_t> want;
    for (std::uint64_t j = 0; j < 7; ++j) want.push_back((h1 + j * h2) % 78521);
    std::uint64_t set = 0;
    // Walking the whole filter catches stray bits as well as missing ones.
    for (std::uint64_t p = 0; p < 78521; ++p) {
        bool expected = std::find(want.begin(), want.end(), p) != want.end();
        EXPECT_EQ(bit(f, p), expected) << p;
        set += bit(f, p);
    }
    // Only a lower bound, because several of the seven positions may coincide.
    EXPECT_GE(set, 1u);
}

TEST(SegmentBloom, FixedWidthKeysHashAsTheirKeyBytes) {
    std::mt19937_64 rng(7);
    for (unsigned width = 0; width <= 8; ++width) {
        for (int k = 0; k < 200; ++k) {
            // The first two rounds pin the all-zero and all-one payloads; the rest are random.
            const std::uint64_t payload = k < 2 ? (k == 0 ? 0 : ~0ull) : rng();
            const std::uint64_t seed = k % 3 == 0 ? 0 : rng();
            const auto tag = static_cast<std::uint8_t>(rng());
            std::vector<std::uint8_t> bytes = le64(payload);
            // The bytes are little-endian, so this keeps the low ones: width 2 of 0x0102 03040506
            // 0708 keeps 08 and 07, and width 0 leaves no payload. The random bits above the width
            // must not affect key_hash_fixed.
            bytes.resize(width);
            EXPECT_EQ(bloom::key_hash_fixed(tag, payload, width, seed), reference_hash(seed, tag, bytes))
                << "width " << width << " payload " << payload;
        }
    }
}

// Positions are (h1 + i * h2) mod num_bits on wrapping 64-bit sums, for any filter size.
TEST(SegmentBloom, PositionsFollowTheModuloForEverySize) {
    std::mt19937_64 rng(11);
    // Covers a size of 1, where each position is 0, as well as sizes just above 32 bits, above
    // 2^63 and at the 64-bit maximum.
    const std::uint64_t sizes[] = {1, 2, 7, 64, 78521, 4096 * 8 - 1, (1ull << 32) + 15, (1ull << 63) + 5, ~0ull};
    for (std::uint64_t size : sizes) {
        BloomFilter f;
        f.num_bits = size;
        f.num_hashes = 5;
        // The array is capped at 4096 bytes, since a filter of 2^63 bits could not be allocated.
        // Positions beyond the array are expected to be dropped, and the reference loop below
        // drops them too.
        f.bits.assign(static_cast<std::size_t>(std::min<std::uint64_t>(4096, (size + 7) / 8)), 0);
        BloomFilter want = f;
        for (int k = 0; k < 300; ++k) {
            // The growing shifts vary the magnitude of the hashes, and the all-ones values push
            // the sums past 64 bits.
            const std::uint64_t h1 = k == 0 ? ~0ull : rng() >> (k % 64);
            const std::uint64_t h2 = k == 1 ? ~0ull : rng() >> (k % 61);
            // Each size follows another in this thread: a reciprocal kept from the previous one would show.
            f.insert_hashes(h1, h2);
            for (std::uint64_t i = 0; i < 5; ++i) {
                const std::uint64_t p = (h1 + i * h2) % size;
                if (p / 8 < want.bits.size()) want.bits[p / 8] |= static_cast<std::uint8_t>(1u << (p % 8));
            }
        }
        EXPECT_EQ(f.bits, want.bits) << "num_bits " << size;
    }
}

TEST(SegmentBloom, EmptyVarCharKeyIsSeedTagAndTerminator) {
    // 8 zero bytes, the tag 16, 0xFF.
    EXPECT_EQ(bloom::key_hash_str(16, {}, 0), 0x346232c3d6102270ull);
    // String keys carry no length and end in 0xFF, so even an empty string adds one byte after the
    // tag.
    EXPECT_EQ(bloom::key_hash_str(16, {}, 0), reference_hash(0, 16, {0xFF}));
    const std::uint8_t ab[] = {'a', 'b'};
    // Byte keys put their length first as eight little-endian bytes, here 2, and have no
    // terminator.
    EXPECT_EQ(bloom::key_hash_bytes(17, ab, 5), reference_hash(5, 17, {2, 0, 0, 0, 0, 0, 0, 0, 'a', 'b'}));
    const float vec[] = {1.0f};
    auto one = std::bit_cast<std::uint32_t>(1.0f);
    // Vector keys begin with the element count, followed by the four little-endian bytes of each
    // float.
    std::vector<std::uint8_t> payload = le64(1);
    for (int i = 0; i < 4; ++i) payload.push_back(static_cast<std::uint8_t>(one >> (8 * i)));
    EXPECT_EQ(bloom::key_hash_vector(vec, 0), reference_hash(0, 18, payload));
}

TEST(SegmentBloom, NoFalseNegativesOnRandomValues) {
    std::mt19937_64 rng(42);
    auto f = BloomFilter::with_default_size();
    std::vector<std::int64_t> values(100000);
    for (auto& v : values) {
        v = static_cast<std::int64_t>(rng());
        f.insert_fixed(4, static_cast<std::uint64_t>(v), 8);
    }
    // The probe derives tag and width from the ScalarValue, so this also checks that they agree
    // with the 4 and 8 used on insertion.
    for (auto v : values) ASSERT_TRUE(bloom::might_contain(f, ScalarValue::int64(v))) << v;
}

// Inserts a value as the statistics pass keys it.
void insert(BloomFilter& into, const ScalarValue& v) {
    const std::uint8_t tag = bloom::scalar_tag(v.data_type());
    // Strings and blobs need their own key builders because one ends in a terminator and the other
    // starts with a length. The last branch suits only types whose value fits in as_u64; vectors
    // are not handled here.
    if (v.data_type() == types::DataType::VarChar) {
        std::span<const std::uint8_t> b(reinterpret_cast<const std::uint8_t*>(v.as_string().data()),
                                        v.as_string().size());
        auto h1 = bloom::key_hash_str(tag, b, 0);
        into.insert_hashes(h1, bloom::key_hash_str(tag, b, h1));
    } else if (v.data_type() == types::DataType::Blob) {
        auto h1 = bloom::key_hash_bytes(tag, v.as_bytes(), 0);
        into.insert_hashes(h1, bloom::key_hash_bytes(tag, v.as_bytes(), h1));
    } else {
        into.insert_fixed(tag, v.as_u64(),
                          static_cast<unsigned>(types::data_type_fixed_width(v.data_type())));
    }
}

TEST(SegmentBloom, TagAndLengthSeparateEqualPayloads) {
    struct Case {
        const char* name;
        ScalarValue inserted;
        ScalarValue probe;
    };
    const Case cases[] = {
        {"bool true vs int8 1", ScalarValue::boolean(true), ScalarValue::int8(1)},
        {"int32 5 vs int64 5", ScalarValue::int32(5), ScalarValue::int64(5)},
        {"varchar vs blob of same bytes", ScalarValue::varchar("ab"),
         ScalarValue::blob(ScalarValue::Bytes{'a', 'b'})},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto f = BloomFilter::with_default_size();
        auto g = BloomFilter::with_default_size();
        insert(f, c.inserted);
        insert(g, c.probe);
        // Identical keys would set identical bits, so differing filters prove that the keys
        // differ.
        EXPECT_NE(f.bits, g.bits);
        EXPECT_TRUE(bloom::might_contain(f, c.inserted));
        EXPECT_TRUE(bloom::might_contain(g, c.probe));
    }
}

// Stored filters key 0.0 and -0.0 apart, but equality holds them equal: a probe must find either.
TEST(SegmentBloom, ZeroProbesFindBothSignsAndNaNNeverPrunes) {
    for (double stored : {0.0, -0.0}) {
        SCOPED_TRACE(stored);
        auto f = BloomFilter::with_default_size();
        // The two zeros differ only in the sign bit, 0 against 0x8000000000000000, and so hash to
        // unrelated positions.
        f.insert_fixed(10, std::bit_cast<std::uint64_t>(stored), 8);
        EXPECT_TRUE(bloom::might_contain(f, ScalarValue::float64(0.0)));
        EXPECT_TRUE(bloom::might_contain(f, ScalarValue::float64(-0.0)));
        // Shows that the filter can still say no, so the positive answers around it carry meaning.
        EXPECT_FALSE(bloom::might_contain(f, ScalarValue::float64(1.0)));
        EXPECT_TRUE(bloom::might_contain(f, ScalarValue::float64(std::nan(""))));
        EXPECT_TRUE(bloom::might_contain(f, ScalarValue::null(types::DataType::Float64)));
    }
    auto g = BloomFilter::with_default_size();
    // The 32-bit pattern is widened to the 64-bit payload, but only its four low bytes enter the
    // key.
    g.insert_fixed(9, std::bit_cast<std::uint32_t>(-0.0f), 4);
    EXPECT_TRUE(bloom::might_contain(g, ScalarValue::float32(0.0f)));
}

// Vectors are keyed by their elements' bit patterns, as filters written before keyed them: a probe finds
// a stored vector under every sign of its zeros, and one with more zeros than it spells out, or a NaN, is
// never ruled out.
TEST(SegmentBloom, VectorProbesFindEverySignOfTheirZeros) {
    using V = std::vector<float>;
    struct Case {
        const char* name;
        V stored, probe;
        bool found;
    };
    // One zero over the limit. The limit applies to the probe: three zeros already mean 8 sign
    // patterns to try, and past the limit the probe answers true without a match. A stored vector
    // with this many zeros does not stop a zero-free probe from being ruled out.
    const V many_zeros(bloom::kMaxProbedVectorZeros + 1, -0.0f);
    const Case cases[] = {
        {"one zero", {-0.0f}, {0.0f}, true},
        {"mixed signs", {0.0f, 2.0f, -0.0f, 0.0f}, {-0.0f, 2.0f, 0.0f, -0.0f}, true},
        {"same bits", {1.0f, -0.0f}, {1.0f, -0.0f}, true},
        {"another value", {1.0f, -0.0f}, {2.0f, 0.0f}, false},
        {"zero against a small number", {0.0f}, {1e-30f}, false},
        {"more zeros than spelled", many_zeros, V(many_zeros.size(), 1.0f), false},
        {"more zeros than spelled, probed", V(many_zeros.size(), 1.0f), many_zeros, true},
        {"NaN element", {1.0f}, {1.0f, std::bit_cast<float>(0x7FC00000u)}, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto f = BloomFilter::with_default_size();
        // Vectors go in by their hash pair, with the same seed chaining as other keys.
        const std::uint64_t h1 = bloom::key_hash_vector(c.stored, 0);
        f.insert_hashes(h1, bloom::key_hash_vector(c.stored, h1));
        EXPECT_EQ(bloom::might_contain(f, ScalarValue::vector(c.probe)), c.found);
    }
}

TEST(SegmentBloom, LastPositionIsBitZeroOfLastByte) {
    auto f = BloomFilter::with_default_size();
    // A zero second hash puts all seven positions on 78520, which is byte 9815, bit 0.
    f.insert_hashes(78520, 0);
    EXPECT_EQ(f.bits[9815], 1);
    EXPECT_TRUE(f.contains_hashes(78520, 0));
}

TEST(SegmentBloom, FooterBodyAcceptanceRules) {
    // The bit count and the byte length are separate arguments so that a case can make them
    // disagree.
    auto body = [](std::uint64_t bits, std::uint64_t hashes, std::size_t bytes) {
        std::vector<std::uint8_t> b = le64(bits);
        auto h = le64(hashes);
        b.insert(b.end(), h.begin(), h.end());
        // The two counts take 16 bytes; the filler after them stands for the filter's bits.
        b.resize(16 + bytes, 0xAB);
        return b;
    };
    struct Case {
        const char* name;
        std::vector<std::uint8_t> body;
        bool accepted;
    };
    // 65 bits need 9 bytes, so 8 are refused, while surplus bytes are accepted. For the huge
    // count, rounding up as (bits + 7) / 8 would wrap round to 0 bytes, and the body must still be
    // refused.
    const Case cases[] = {
        {"default size", body(78521, 7, 9816), true},
        {"shorter than the header", std::vector<std::uint8_t>(10, 0), false},
        {"zero bits", body(0, 7, 0), false},
        {"zero hashes", body(64, 0, 8), false},
        {"33 hashes", body(64, 33, 8), false},
        {"32 hashes", body(64, 32, 8), true},
        {"bits short by one byte", body(65, 3, 8), false},
        {"extra bytes", body(8, 1, 5), true},
        {"huge bit count", body(~0ull, 1, 8), false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto f = BloomFilter::from_footer_bytes(c.body);
        ASSERT_EQ(f.has_value(), c.accepted);
        if (f) {
            // Surplus bytes are cut off: 8 bits with 5 bytes supplied leave 1 byte.
            EXPECT_EQ(f->bits.size(), (f->num_bits + 7) / 8);
        }
    }
}

}  // namespace
}  // namespace korvel::storage::segment
