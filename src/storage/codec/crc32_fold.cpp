#include "storage/codec/crc32_fold.h"

#include <cstring>

#include <zlib.h>

#if defined(__x86_64__)
#include <immintrin.h>
#endif

namespace korvel::storage::codec {

#if defined(__x86_64__)

namespace {

// x^(4*128+32), x^(4*128-32), x^(128+32) and x^(128-32) modulo the polynomial, bit-reflected: the
// multipliers that move a 128-bit lane forward by 64 and by 16 bytes.
constexpr long long kCrcFold64Lo = 0x154442bd4LL, kCrcFold64Hi = 0x1c6e41596LL;
constexpr long long kCrcFold16Lo = 0x1751997d0LL, kCrcFold16Hi = 0x0ccaa009eLL;

__attribute__((target("pclmul,sse2"))) __m128i crc_fold_lane(__m128i x, __m128i k, __m128i next) {
    const __m128i lo = _mm_clmulepi64_si128(x, k, 0x00);
    const __m128i hi = _mm_clmulepi64_si128(x, k, 0x11);
    return _mm_xor_si128(_mm_xor_si128(lo, hi), next);
}

__attribute__((target("pclmul,sse2"))) __m128i crc_load_lane(const std::uint8_t* p) {
    return _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
}

__attribute__((target("pclmul,sse2"))) std::uint32_t crc_fold_bytes(std::uint32_t crc, const std::uint8_t* p,
                                                              std::size_t n) {
    // The running value enters as the message's first four bytes, inverted as the table code does.
    __m128i x0 = _mm_xor_si128(crc_load_lane(p), _mm_cvtsi32_si128(static_cast<int>(~crc)));
    __m128i x1 = crc_load_lane(p + 16), x2 = crc_load_lane(p + 32), x3 = crc_load_lane(p + 48);
    p += 64;
    n -= 64;
    const __m128i k64 = _mm_set_epi64x(kCrcFold64Hi, kCrcFold64Lo);
    while (n >= 64) {
        x0 = crc_fold_lane(x0, k64, crc_load_lane(p));
        x1 = crc_fold_lane(x1, k64, crc_load_lane(p + 16));
        x2 = crc_fold_lane(x2, k64, crc_load_lane(p + 32));
        x3 = crc_fold_lane(x3, k64, crc_load_lane(p + 48));
        p += 64;
        n -= 64;
    }
    const __m128i k16 = _mm_set_epi64x(kCrcFold16Hi, kCrcFold16Lo);
    __m128i x = crc_fold_lane(x0, k16, x1);
    x = crc_fold_lane(x, k16, x2);
    x = crc_fold_lane(x, k16, x3);
    while (n >= 16) {
        x = crc_fold_lane(x, k16, crc_load_lane(p));
        p += 16;
        n -= 16;
    }
    // The folded 16 bytes stand for everything before them: the table code finishes them and the tail,
    // starting from a zero register (the inversion already went in above).
    std::uint8_t rest[16];
    _mm_storeu_si128(reinterpret_cast<__m128i*>(rest), x);
    uLong c = ::crc32(0xFFFFFFFFUL, rest, 16);
    c = ::crc32(c, p, static_cast<uInt>(n));
    return static_cast<std::uint32_t>(c);
}

}  // namespace

bool crc32_fold_available() {
    static const bool ok = __builtin_cpu_supports("pclmul") && __builtin_cpu_supports("sse2");
    return ok;
}

std::uint32_t crc32_fold_update(std::uint32_t crc, std::span<const std::uint8_t> data) {
    return crc_fold_bytes(crc, data.data(), data.size());
}

#else

bool crc32_fold_available() { return false; }
std::uint32_t crc32_fold_update(std::uint32_t crc, std::span<const std::uint8_t> data) {
    return static_cast<std::uint32_t>(::crc32(crc, data.data(), static_cast<uInt>(data.size())));
}

#endif

}  // namespace korvel::storage::codec
