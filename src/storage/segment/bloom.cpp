/*
 * Builds and probes Bloom filters that tell whether a value may be present in a chunk. A probe
 * starts in `might_contain`, which picks the hash for the constant's type, hashes once with seed 0
 * and again with the first result as seed, and passes the pair to `contains_hashes`. Where equal
 * values can have different bit patterns, such as the two zeros, each spelling is probed or the
 * answer is simply true. The hashes must match those used when the filter was filled; a changed
 * tag, width or byte order would make present values look absent.
 */
#include "storage/segment/bloom.h"

#include <bit>
#include <cmath>
#include <vector>

#include "base/error.h"
#include "base/little_endian.h"
#include "common/siphash.h"

namespace korvel::storage::segment {

using common::siphash::SipHasher13;
using types::DataType;
using types::ScalarValue;

namespace {

// The seed goes in as hashed data ahead of the tag, so the same value hashes differently under
// another seed or another type's tag.
SipHasher13 seeded(std::uint64_t seed, std::uint8_t tag) {
    SipHasher13 h;
    h.write_u64(seed);
    h.write_u8(tag);
    return h;
}

// Hashes the low `width` bytes of `v`; the buffer limits the width to 8.
void write_le(SipHasher13& h, std::uint64_t v, unsigned width) {
    std::uint8_t b[8];
    base::store_le(b, v, width);
    h.write(b, width);
}

}  // namespace

BloomFilter BloomFilter::with_default_size() {
    BloomFilter f;
    f.bits.assign(bloom::kDefaultNumBytes, 0);
    f.num_bits = bloom::kDefaultNumBits;
    f.num_hashes = bloom::kDefaultNumHashes;
    return f;
}

// The body is the bit count, the hash count, then the bits. None comes back for a short body, a
// zero bit count or a hash count outside 1..32. Bytes beyond the needed ones are ignored: 13 bits
// take 2 bytes, whatever follows.
std::optional<BloomFilter> BloomFilter::from_footer_bytes(std::span<const std::uint8_t> body) {
    if (body.size() < bloom::kBodyHeaderSize) return std::nullopt;
    std::uint64_t num_bits = base::load_u64(body.data());
    std::uint64_t num_hashes = base::load_u64(body.data() + 8);
    if (num_bits == 0 || num_hashes < 1 || num_hashes > 32) return std::nullopt;
    // ceil without overflowing for num_bits near 2^64.
    std::uint64_t need = num_bits / 8 + (num_bits % 8 != 0 ? 1 : 0);
    if (body.size() - bloom::kBodyHeaderSize < need) return std::nullopt;
    BloomFilter f;
    f.num_bits = num_bits;
    f.num_hashes = num_hashes;
    auto bits = body.subspan(bloom::kBodyHeaderSize, static_cast<std::size_t>(need));
    f.bits.assign(bits.begin(), bits.end());
    return f;
}

// Derives the positions from two hashes, with the sum wrapping at 64 bits before the modulo. With
// h1 = 7, h2 = 5, 16 bits and 3 hashes the positions are 7, 12 and 1, that is byte 0 bit 7, byte 1
// bit 4 and byte 0 bit 1. One clear bit proves absence; all set means only "maybe".
bool BloomFilter::contains_hashes(std::uint64_t h1, std::uint64_t h2) const {
    if (num_bits == 0) return false;
    for (std::uint64_t i = 0; i < num_hashes; ++i) {
        std::uint64_t p = (h1 + i * h2) % num_bits;
        std::uint64_t byte = p / 8;
        if (byte >= bits.size() || (bits[byte] & (1u << (p % 8))) == 0) return false;
    }
    return true;
}

bool BloomFilter::any_bit_set() const {
    for (std::uint8_t b : bits) {
        if (b != 0) return true;
    }
    return false;
}

namespace bloom {

std::uint64_t key_hash_fixed(std::uint8_t tag, std::uint64_t payload, unsigned width, std::uint64_t seed) {
    return detail::fixed_key_hash(seed, tag, payload, width);
}

// The closing 0xFF can't occur in UTF-8 text, so it marks the end of the string. `key_hash_bytes`
// puts the length in front instead, because a blob may contain that byte.
std::uint64_t key_hash_str(std::uint8_t tag, std::span<const std::uint8_t> bytes, std::uint64_t seed) {
    SipHasher13 h = seeded(seed, tag);
    h.write(bytes);
    h.write_u8(0xFF);
    return h.finish();
}

std::uint64_t key_hash_bytes(std::uint8_t tag, std::span<const std::uint8_t> bytes, std::uint64_t seed) {
    SipHasher13 h = seeded(seed, tag);
    h.write_u64(bytes.size());
    h.write(bytes);
    return h.finish();
}

// Hashes the element count and then the bit pattern of each float, so 0.0 and -0.0 give different
// hashes although they compare equal.
std::uint64_t key_hash_vector(std::span<const float> vector, std::uint64_t seed) {
    SipHasher13 h = seeded(seed, kVectorTag);
    h.write_u64(vector.size());
    for (float f : vector) write_le(h, std::bit_cast<std::uint32_t>(f), 4);
    return h.finish();
}

std::uint8_t scalar_tag(DataType t) {
    return static_cast<std::uint8_t>(types::data_type_tag(t) - 1);
}

namespace {

// Payload bits and width of a fixed-width value as the writer keys it.
std::pair<std::uint64_t, unsigned> fixed_payload(const ScalarValue& v) {
    switch (v.data_type()) {
        case DataType::Bool:
            return {v.as_bool() ? 1u : 0u, 1};
        case DataType::Int8:
        case DataType::UInt8:
            return {v.as_u64(), 1};
        case DataType::Int16:
        case DataType::UInt16:
            return {v.as_u64(), 2};
        case DataType::Int32:
        case DataType::UInt32:
        case DataType::Date:
            return {v.as_u64(), 4};
        case DataType::Float32:
            return {std::bit_cast<std::uint32_t>(v.as_f32()), 4};
        case DataType::Float64:
            return {std::bit_cast<std::uint64_t>(v.as_f64()), 8};
        case DataType::Int64:
        case DataType::UInt64:
        case DataType::Decimal:
        case DataType::Time:
        case DataType::Timestamp:
        case DataType::Interval:
            return {v.as_u64(), 8};
        case DataType::VarChar:
        case DataType::Blob:
        case DataType::Vector:
            break;
    }
    // `might_contain` returns for these three types before it asks for a payload.
    common::unreachable("fixed_payload on a variable-length scalar");
}

bool contains_fixed(const BloomFilter& f, std::uint8_t tag, std::uint64_t payload, unsigned width) {
    std::uint64_t h1 = key_hash_fixed(tag, payload, width, 0);
    return f.contains_hashes(h1, key_hash_fixed(tag, payload, width, h1));
}

bool contains_vector(const BloomFilter& f, std::span<const float> v) {
    const std::uint64_t h1 = key_hash_vector(v, 0);
    return f.contains_hashes(h1, key_hash_vector(v, h1));
}

// Vector equality compares elements as numbers while the filter keys their bit patterns, so a vector is
// probed under every sign of its zero elements. A NaN element, or more zeros than spellings worth
// hashing, never rules a chunk out.
bool might_contain_vector(const BloomFilter& f, std::span<const float> v) {
    std::vector<std::size_t> zeros;
    for (std::size_t k = 0; k < v.size(); ++k) {
        if (v[k] != v[k]) return true;
        if (v[k] == 0.0f) {
            // The work doubles with each zero, so the cap bounds the loop below; past it the
            // answer is "maybe".
            if (zeros.size() == kMaxProbedVectorZeros) return true;
            zeros.push_back(k);
        }
    }
    if (zeros.empty()) return contains_vector(f, v);
    std::vector<float> spelling(v.begin(), v.end());
    // Bit z of `signs` gives the sign of the z-th zero. For [0, 1.5, 0] the zeros are at 0 and 2,
    // and signs = 2 probes [0, 1.5, -0]; four spellings are tried in all.
    for (std::uint32_t signs = 0; signs < (1u << zeros.size()); ++signs) {
        for (std::size_t z = 0; z < zeros.size(); ++z) spelling[zeros[z]] = (signs >> z) & 1 ? -0.0f : 0.0f;
        if (contains_vector(f, spelling)) return true;
    }
    return false;
}

}  // namespace

// False rules the value out, while true only means it may be there. The constant must have the
// type the keys were added under, since tag and width are part of the hash.
bool might_contain(const BloomFilter& filter, const ScalarValue& constant) {
    // A null has no payload to hash, so the filter can't rule it out.
    if (constant.is_null()) return true;
    const DataType t = constant.data_type();
    const std::uint8_t tag = scalar_tag(t);
    switch (t) {
        case DataType::VarChar: {
            const auto& s = constant.as_string();
            std::span<const std::uint8_t> b(reinterpret_cast<const std::uint8_t*>(s.data()), s.size());
            std::uint64_t h1 = key_hash_str(tag, b, 0);
            return filter.contains_hashes(h1, key_hash_str(tag, b, h1));
        }
        case DataType::Blob: {
            const auto& b = constant.as_bytes();
            std::uint64_t h1 = key_hash_bytes(tag, b, 0);
            return filter.contains_hashes(h1, key_hash_bytes(tag, b, h1));
        }
        case DataType::Vector:
            return might_contain_vector(filter, constant.as_vector());
        case DataType::Float32:
            // NaN has many bit patterns, and a miss on one would say nothing about the others.
            if (std::isnan(constant.as_f32())) return true;
            // The comparison holds for both zeros, whose bits differ in the sign, so a stored -0.0
            // is found by a search for 0.0 and the other way round.
            if (constant.as_f32() == 0.0f) {
                return contains_fixed(filter, tag, std::bit_cast<std::uint32_t>(0.0f), 4) ||
                       contains_fixed(filter, tag, std::bit_cast<std::uint32_t>(-0.0f), 4);
            }
            break;
        case DataType::Float64:
            if (std::isnan(constant.as_f64())) return true;
            if (constant.as_f64() == 0.0) {
                return contains_fixed(filter, tag, std::bit_cast<std::uint64_t>(0.0), 8) ||
                       contains_fixed(filter, tag, std::bit_cast<std::uint64_t>(-0.0), 8);
            }
            break;
        default:
            break;
    }
    auto [payload, width] = fixed_payload(constant);
    return contains_fixed(filter, tag, payload, width);
}

}  // namespace bloom
}  // namespace korvel::storage::segment
