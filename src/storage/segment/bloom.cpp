#include "storage/segment/bloom.h"

#include <bit>
#include <cmath>

#include "base/error.h"
#include "common/siphash.h"

namespace korvel::storage::segment {

using common::siphash::SipHasher13;
using types::DataType;
using types::ScalarValue;

namespace {

std::uint64_t read_u64_le(const std::uint8_t* p) {
    std::uint64_t v = 0;
    for (int i = 0; i < 8; ++i) v |= static_cast<std::uint64_t>(p[i]) << (8 * i);
    return v;
}

SipHasher13 seeded(std::uint64_t seed, std::uint8_t tag) {
    SipHasher13 h;
    h.write_u64(seed);
    h.write_u8(tag);
    return h;
}

void write_le(SipHasher13& h, std::uint64_t v, unsigned width) {
    std::uint8_t b[8];
    for (unsigned i = 0; i < width; ++i) b[i] = static_cast<std::uint8_t>(v >> (8 * i));
    h.write(b, width);
}

// SipHash-1-3 under the zero key of the 9 + width key bytes (seed, tag, payload) of a fixed-width value,
// with the blocks formed in registers: the streaming hasher's byte loop was most of an insert's cost.
struct SipState {
    std::uint64_t v0 = 0x736f6d6570736575ull, v1 = 0x646f72616e646f6dull;
    std::uint64_t v2 = 0x6c7967656e657261ull, v3 = 0x7465646279746573ull;

    void round() {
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
    void compress(std::uint64_t m) {
        v3 ^= m;
        round();
        v0 ^= m;
    }
};

[[gnu::always_inline]] inline std::uint64_t fixed_key_hash(std::uint64_t seed, std::uint8_t tag, std::uint64_t payload, unsigned width) {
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
class Reciprocal {
  public:
    Reciprocal() = default;
    explicit Reciprocal(std::uint64_t d) : d_(d), m_(~std::uint64_t{0} / d) {}
    std::uint64_t divisor() const { return d_; }
    std::uint64_t mod(std::uint64_t x) const {
        const auto q = static_cast<std::uint64_t>((static_cast<unsigned __int128>(x) * m_) >> 64);
        const std::uint64_t r = x - q * d_;
        return r >= d_ ? r - d_ : r;
    }

  private:
    std::uint64_t d_ = 0;  // 0 until a size is set
    std::uint64_t m_ = 0;
};

// The reciprocal of the filter size a thread inserts into, computed again only when the size changes.
const Reciprocal& reciprocal_of(std::uint64_t d) {
    constinit thread_local Reciprocal r;
    if (r.divisor() != d) r = Reciprocal(d);
    return r;
}

}  // namespace

BloomFilter BloomFilter::with_default_size() {
    BloomFilter f;
    f.bits.assign(bloom::kDefaultNumBytes, 0);
    f.num_bits = bloom::kDefaultNumBits;
    f.num_hashes = bloom::kDefaultNumHashes;
    return f;
}

std::optional<BloomFilter> BloomFilter::from_footer_bytes(std::span<const std::uint8_t> body) {
    if (body.size() < bloom::kBodyHeaderSize) return std::nullopt;
    std::uint64_t num_bits = read_u64_le(body.data());
    std::uint64_t num_hashes = read_u64_le(body.data() + 8);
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

void BloomFilter::insert_fixed(std::uint8_t tag, std::uint64_t payload, unsigned width) {
    const std::uint64_t h1 = fixed_key_hash(0, tag, payload, width);
    insert_hashes(h1, fixed_key_hash(h1, tag, payload, width));
}

void BloomFilter::insert_hashes(std::uint64_t h1, std::uint64_t h2) {
    if (num_bits == 0) return;
    const Reciprocal& r = reciprocal_of(num_bits);
    std::uint8_t* const b = bits.data();
    const std::uint64_t n = bits.size();
    std::uint64_t h = h1;
    for (std::uint64_t i = 0; i < num_hashes; ++i, h += h2) {
        const std::uint64_t p = r.mod(h);
        if (p / 8 < n) b[p / 8] |= static_cast<std::uint8_t>(1u << (p % 8));
    }
}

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
    return fixed_key_hash(seed, tag, payload, width);
}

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
    common::unreachable("fixed_payload on a variable-length scalar");
}

bool contains_fixed(const BloomFilter& f, std::uint8_t tag, std::uint64_t payload, unsigned width) {
    std::uint64_t h1 = key_hash_fixed(tag, payload, width, 0);
    return f.contains_hashes(h1, key_hash_fixed(tag, payload, width, h1));
}

}  // namespace

bool might_contain(const BloomFilter& filter, const ScalarValue& constant) {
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
        case DataType::Vector: {
            const auto& v = constant.as_vector();
            std::uint64_t h1 = key_hash_vector(v, 0);
            return filter.contains_hashes(h1, key_hash_vector(v, h1));
        }
        case DataType::Float32:
            if (std::isnan(constant.as_f32())) return true;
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
