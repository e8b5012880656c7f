#pragma once
// Per-chunk bloom filters over the non-NULL values of a column chunk. The size, the key bytes of a value,
// the hash (SipHash-1-3, zero key) and the bit positions are part of the file format: a filter written
// today is probed by every later reader. A filter belongs to the job that builds it; stored filters are
// read-only and may be probed from any thread.

#include <bit>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "types/scalar_value.h"

namespace korvel::storage::segment {

struct BloomFilter {
    std::vector<std::uint8_t> bits;  // ceil(num_bits / 8) bytes, position i = bit i % 8 of byte i / 8
    std::uint64_t num_bits = 0;
    std::uint64_t num_hashes = 0;

    // 78521 positions, 7 hashes, 9816 clear bytes, whatever the chunk's size.
    static BloomFilter with_default_size();
    // The stored body (u64 num_bits, u64 num_hashes, bits); none when it is outside the accepted bounds.
    static std::optional<BloomFilter> from_footer_bytes(std::span<const std::uint8_t> body);

    // Inserts a fixed-width value: `tag` is the value's scalar tag, `payload` its low `width` bytes
    // (1, 2, 4 or 8) written little-endian. Inline: the writer's statistics pass calls it per value.
    [[gnu::always_inline]] inline void insert_fixed(std::uint8_t tag, std::uint64_t payload, unsigned width);
    // Sets the positions of the double hash (h1, h2).
    [[gnu::always_inline]] inline void insert_hashes(std::uint64_t h1, std::uint64_t h2);
    // True when every position of (h1, h2) is set; a position past the end of `bits` reads as clear.
    bool contains_hashes(std::uint64_t h1, std::uint64_t h2) const;
    // False for a filter into which nothing was inserted.
    bool any_bit_set() const;

    friend bool operator==(const BloomFilter&, const BloomFilter&) = default;
};

namespace bloom {

inline constexpr std::uint64_t kDefaultNumBits = 78521;
inline constexpr std::uint64_t kDefaultNumHashes = 7;
inline constexpr std::uint64_t kDefaultNumBytes = (kDefaultNumBits + 7) / 8;
// Bytes of a stored body before the bits.
inline constexpr std::uint64_t kBodyHeaderSize = 16;
inline constexpr std::uint8_t kVectorTag = 18;

// H(seed, v) for the payload kinds. The two hashes of a value are h1 = H(0, v) and h2 = H(h1, v).
std::uint64_t key_hash_fixed(std::uint8_t tag, std::uint64_t payload, unsigned width, std::uint64_t seed);
std::uint64_t key_hash_str(std::uint8_t tag, std::span<const std::uint8_t> bytes, std::uint64_t seed);
std::uint64_t key_hash_bytes(std::uint8_t tag, std::span<const std::uint8_t> bytes, std::uint64_t seed);
std::uint64_t key_hash_vector(std::span<const float> vector, std::uint64_t seed);

// The scalar tag of a type: its DataType tag less one.
std::uint8_t scalar_tag(types::DataType t);

// Probe for an equality constant of the column's type. False only when the value certainly does not
// occur. Equality holds 0.0 = -0.0 while the stored keys tell the two bit patterns apart, so a zero is
// probed under both, and a vector under every sign of its zero elements (past `kMaxProbedVectorZeros`
// zeros it is not ruled out); NULL and NaN constants, and vectors with a NaN element, never rule a
// chunk out.
inline constexpr std::size_t kMaxProbedVectorZeros = 6;
bool might_contain(const BloomFilter& filter, const types::ScalarValue& constant);


namespace detail {

// SipHash-1-3 under the zero key of the 9 + width key bytes (seed, tag, payload) of a fixed-width value,
// with the blocks formed in registers: the streaming hasher's byte loop was most of an insert's cost.
struct SipState {
    std::uint64_t v0 = 0x736f6d6570736575ull, v1 = 0x646f72616e646f6dull;
    std::uint64_t v2 = 0x6c7967656e657261ull, v3 = 0x7465646279746573ull;

    [[gnu::always_inline]] void round() {
        v0 += v1;
        v1 = std::rotl(v1, 13);
        v1 ^= v0;
        v0 = std::rotl(v0, 32);
        v2 += v3;
        v3 = std::rotl(v3, 16);
        v3 ^= v2;
        v0 += v3;
        v3 = std::rotl(v3, 21);
        v3 ^= v0;
        v2 += v1;
        v1 = std::rotl(v1, 17);
        v1 ^= v2;
        v2 = std::rotl(v2, 32);
    }
    [[gnu::always_inline]] void compress(std::uint64_t m) {
        v3 ^= m;
        round();
        v0 ^= m;
    }
};

[[gnu::always_inline]] inline std::uint64_t fixed_key_hash(std::uint64_t seed, std::uint8_t tag,
                                                           std::uint64_t payload, unsigned width) {
    SipState s;
    s.compress(seed);
    if (width < 8) payload &= (std::uint64_t{1} << (8 * width)) - 1;
    const std::uint64_t total = static_cast<std::uint64_t>(9 + width) << 56;
    if (width >= 7) {
        // The tag and seven payload bytes fill the second block.
        s.compress(tag | payload << 8);
        s.compress(total | payload >> 56);
    } else {
        s.compress(total | tag | payload << 8);
    }
    s.v2 ^= 0xff;
    s.round();
    s.round();
    s.round();
    return s.v0 ^ s.v1 ^ s.v2 ^ s.v3;
}

// x mod d by two multiplications instead of a 64-bit division: with M = floor((2^64 - 1) / d) >= 2^64/d - 1,
// the quotient estimate floor(x * M / 2^64) is short by at most one, so one conditional subtraction
// leaves the exact remainder for every 64-bit x and d.
struct Reciprocal {
    std::uint64_t d;
    std::uint64_t m;
    constexpr explicit Reciprocal(std::uint64_t divisor) : d(divisor), m(~std::uint64_t{0} / divisor) {}
    [[gnu::always_inline]] std::uint64_t mod(std::uint64_t x) const {
        const auto q = static_cast<std::uint64_t>((static_cast<unsigned __int128>(x) * m) >> 64);
        const std::uint64_t r = x - q * d;
        return r >= d ? r - d : r;
    }
};

[[gnu::always_inline]] inline void set_positions(std::uint8_t* bits, std::uint64_t len, std::uint64_t num_hashes,
                                                 const Reciprocal& r, std::uint64_t h1, std::uint64_t h2) {
    std::uint64_t h = h1;
    for (std::uint64_t i = 0; i < num_hashes; ++i, h += h2) {
        const std::uint64_t p = r.mod(h);
        if (p / 8 < len) bits[p / 8] |= static_cast<std::uint8_t>(1u << (p % 8));
    }
}

}  // namespace detail
}  // namespace bloom

void BloomFilter::insert_fixed(std::uint8_t tag, std::uint64_t payload, unsigned width) {
    const std::uint64_t h1 = bloom::detail::fixed_key_hash(0, tag, payload, width);
    insert_hashes(h1, bloom::detail::fixed_key_hash(h1, tag, payload, width));
}

void BloomFilter::insert_hashes(std::uint64_t h1, std::uint64_t h2) {
    if (num_bits == 0) return;
    // The writer's filters all have the default size, whose reciprocal is a constant.
    if (num_bits == bloom::kDefaultNumBits && num_hashes == bloom::kDefaultNumHashes) {
        constexpr bloom::detail::Reciprocal kDefault(bloom::kDefaultNumBits);
        bloom::detail::set_positions(bits.data(), bits.size(), bloom::kDefaultNumHashes, kDefault, h1, h2);
    } else {
        bloom::detail::set_positions(bits.data(), bits.size(), num_hashes, bloom::detail::Reciprocal(num_bits), h1, h2);
    }
}

}  // namespace korvel::storage::segment
