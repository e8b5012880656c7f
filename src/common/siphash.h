#pragma once
// SipHash with c compression rounds per 8-byte block and d finalisation rounds, 64-bit output.
// Stored bloom filters are probed with SipHash-1-3 over a zero key, so this must stay bit-exact.
// Hashers are small values; one per thread, nothing shared.

#include <cstddef>
#include <cstdint>
#include <span>

#include "base/little_endian.h"

namespace korvel::common::siphash {

// One SipRound over the four state words; the streaming hasher and the one-pass function share it.
inline __attribute__((always_inline)) void sip_round(std::uint64_t& v0, std::uint64_t& v1, std::uint64_t& v2,
                                                     std::uint64_t& v3) {
    auto rotl = [](std::uint64_t x, int b) { return (x << b) | (x >> (64 - b)); };
    v0 += v1;
    v1 = rotl(v1, 13);
    v1 ^= v0;
    v0 = rotl(v0, 32);
    v2 += v3;
    v3 = rotl(v3, 16);
    v3 ^= v2;
    v0 += v3;
    v3 = rotl(v3, 21);
    v3 ^= v0;
    v2 += v1;
    v1 = rotl(v1, 17);
    v1 ^= v2;
    v2 = rotl(v2, 32);
}

template <int C, int D>
class SipHasher {
  public:
    explicit SipHasher(std::uint64_t k0 = 0, std::uint64_t k1 = 0)
        : v0_(k0 ^ 0x736f6d6570736575ull),
          v1_(k1 ^ 0x646f72616e646f6dull),
          v2_(k0 ^ 0x6c7967656e657261ull),
          v3_(k1 ^ 0x7465646279746573ull) {}

    void write(const void* data, std::size_t n) {
        const auto* p = static_cast<const std::uint8_t*>(data);
        total_ += n;
        if (tail_len_ != 0) {
            while (n > 0 && tail_len_ < 8) {
                tail_ |= static_cast<std::uint64_t>(*p++) << (8 * tail_len_++);
                --n;
            }
            if (tail_len_ < 8) return;
            compress(tail_);
            tail_ = 0;
            tail_len_ = 0;
        }
        while (n >= 8) {
            compress(base::load_u64(p));
            p += 8;
            n -= 8;
        }
        tail_ |= base::load_le(p, n);
        tail_len_ = static_cast<unsigned>(n);
    }
    void write(std::span<const std::uint8_t> bytes) { write(bytes.data(), bytes.size()); }
    void write_u8(std::uint8_t v) { write(&v, 1); }
    // Little-endian, whatever the host order.
    void write_u64(std::uint64_t v) {
        std::uint8_t b[8];
        base::store_u64(b, v);
        write(b, 8);
    }

    // The hash of everything written so far; the hasher itself is left as it was.
    std::uint64_t finish() const {
        SipHasher s = *this;
        std::uint64_t b = (static_cast<std::uint64_t>(s.total_ & 0xff) << 56) | s.tail_;
        s.compress(b);
        s.v2_ ^= 0xff;
        for (int i = 0; i < D; ++i) s.round();
        return s.v0_ ^ s.v1_ ^ s.v2_ ^ s.v3_;
    }

  private:
    void round() { sip_round(v0_, v1_, v2_, v3_); }
    void compress(std::uint64_t m) {
        v3_ ^= m;
        for (int i = 0; i < C; ++i) round();
        v0_ ^= m;
    }

    std::uint64_t v0_, v1_, v2_, v3_;
    std::uint64_t tail_ = 0;
    unsigned tail_len_ = 0;
    std::uint64_t total_ = 0;
};

using SipHasher13 = SipHasher<1, 3>;
using SipHasher24 = SipHasher<2, 4>;

// The state of one SipHash-1-3 over whole words, without the streaming buffer: the one-pass hashes share it.
struct Sip13Words {
    std::uint64_t v0, v1, v2, v3;
    Sip13Words(std::uint64_t k0, std::uint64_t k1)
        : v0(k0 ^ 0x736f6d6570736575ull),
          v1(k1 ^ 0x646f72616e646f6dull),
          v2(k0 ^ 0x6c7967656e657261ull),
          v3(k1 ^ 0x7465646279746573ull) {}
    __attribute__((always_inline)) void absorb(std::uint64_t m) {
        v3 ^= m;
        sip_round(v0, v1, v2, v3);
        v0 ^= m;
    }
    // `last`: the length byte in the top bits over the tail bytes.
    __attribute__((always_inline)) std::uint64_t finish(std::uint64_t last) {
        absorb(last);
        v2 ^= 0xff;
        sip_round(v0, v1, v2, v3);
        sip_round(v0, v1, v2, v3);
        sip_round(v0, v1, v2, v3);
        return v0 ^ v1 ^ v2 ^ v3;
    }
};

// SipHash-1-3 of the 8 little-endian bytes of `v` under (k0, k1), inline: equal to `siphash13` of those
// bytes, for hash tables keyed by one fixed-width value per row.
inline std::uint64_t siphash13_u64(std::uint64_t v, std::uint64_t k0, std::uint64_t k1) {
    Sip13Words s(k0, k1);
    s.absorb(v);
    return s.finish(std::uint64_t{8} << 56);
}

// SipHash-1-3 of `bytes` under the key (k0, k1).
std::uint64_t siphash13(std::span<const std::uint8_t> bytes, std::uint64_t k0 = 0, std::uint64_t k1 = 0);
std::uint64_t siphash13(const void* data, std::size_t n, std::uint64_t k0, std::uint64_t k1);

}  // namespace korvel::common::siphash
