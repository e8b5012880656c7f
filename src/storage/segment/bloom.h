#pragma once
// Per-chunk bloom filters over the non-NULL values of a column chunk. The size, the key bytes of a value,
// the hash (SipHash-1-3, zero key) and the bit positions are part of the file format: a filter written
// today is probed by every later reader. A filter belongs to the job that builds it; stored filters are
// read-only and may be probed from any thread.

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
    // (1, 2, 4 or 8) written little-endian.
    void insert_fixed(std::uint8_t tag, std::uint64_t payload, unsigned width);
    // Sets the positions of the double hash (h1, h2).
    void insert_hashes(std::uint64_t h1, std::uint64_t h2);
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
// probed under both; NULL and NaN constants never rule a chunk out.
bool might_contain(const BloomFilter& filter, const types::ScalarValue& constant);

}  // namespace bloom
}  // namespace korvel::storage::segment
