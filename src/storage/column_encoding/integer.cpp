/*
 * Turns a sequence of 64-bit integers into one of five compact payloads and back: runs, packed
 * differences, runs with differenced values, differences, and differences of differences. The size
 * functions walk the values just as their encoders do, so a caller can compare encodings without
 * building them, and the encoders use them to size their output. Decoders take a bound on the
 * value count and write through the unsigned type of the column's width. They are reached through
 * `decode_integers_into` for a caller's buffer or through the functions that return 64-bit
 * vectors. Run payloads can also stay as runs and become a column without expansion.
 */
#include "storage/column_encoding/integer.h"

#include <algorithm>
#include <array>
#include <bit>
#include <cstring>
#include <limits>
#include <utility>

#include <fmt/format.h>

#include "base/error.h"
#include "storage/codec/block_format.h"
#include "storage/column_encoding/varint.h"

namespace korvel::storage::column_encoding {

using codec::append_u32;
using codec::append_u64;
using codec::load_u32;
using codec::load_u64;
using codec::unexpected_eof;

namespace {

// Subtracts modulo 2^64, since signed overflow is undefined. The largest int64 minus -1 gives 2^63
// here, and `wrap_add` of that to -1 returns the largest int64 again.
std::uint64_t wrap_sub(std::int64_t a, std::int64_t b) {
    return static_cast<std::uint64_t>(a) - static_cast<std::uint64_t>(b);
}

std::int64_t wrap_add(std::int64_t a, std::uint64_t b) {
    return static_cast<std::int64_t>(static_cast<std::uint64_t>(a) + b);
}

// 0 for a range of 0, 3 for 7 and 4 for 8: the bits needed to hold every offset from 0 to `range`.
unsigned bit_width_of(std::uint64_t range) { return static_cast<unsigned>(std::bit_width(range)); }

// Calls f(start, len) for each run of equal values; Rle passes its cut length, DeltaRle none.
template <class F>
void for_each_run(Values x, std::uint64_t max_run, F&& f) {
    std::size_t i = 0;
    const std::size_t n = x.size();
    while (i < n) {
        // A run has at least one value, so the loop always moves forward. A run cut at `max_run`
        // goes on as a new run with the same value.
        std::size_t j = i + 1;
        const std::int64_t v = x[i];
        while (j < n && x[j] == v && j - i < max_run) ++j;
        f(i, j - i);
        i = j;
    }
}

// Smallest and largest difference of the block starting at difference k (1-based), or none when the
// range is too wide to pack.
struct BlockRange {
    // Smallest difference, as a signed number; the fields hold the offsets from it.
    std::int64_t base;
    // Bits per field; 0 when all differences of the block are equal.
    unsigned width;
};

// Needs k >= 1 and m >= 1, because difference k is x[k] - x[k - 1]. Differences -2, 0 and 5 give
// base -2, range 7 and width 3.
std::optional<BlockRange> block_range(Values x, std::size_t k, std::size_t m) {
    std::int64_t lo = static_cast<std::int64_t>(wrap_sub(x[k], x[k - 1]));
    std::int64_t hi = lo;
    for (std::size_t i = k + 1; i < k + m; ++i) {
        const auto d = static_cast<std::int64_t>(wrap_sub(x[i], x[i - 1]));
        lo = d < lo ? d : lo;
        hi = d > hi ? d : hi;
    }
    const std::uint64_t range = wrap_sub(hi, lo);
    // The decoder has unpackers only for widths up to `kMaxBitWidth`, so a wider block rules out
    // this encoding for the whole sequence.
    if (range >= (std::uint64_t{1} << kMaxBitWidth)) return std::nullopt;
    return BlockRange{lo, bit_width_of(range)};
}

}  // namespace

// ---------------------------------------------------------------- sizes

std::size_t rle_size(Values x) {
    // A u32 run count, then 12 bytes per run, 8 for the value and 4 for the length: 7, 7, 7, 2
    // makes two runs and 28 bytes.
    std::size_t runs = 0;
    for_each_run(x, kMaxRleRun, [&](std::size_t, std::size_t) { ++runs; });
    return 4 + 12 * runs;
}

std::optional<std::size_t> bitpacked_size(Values x) {
    // The fixed header: value count (4), first value (8) and block size (4).
    std::size_t size = 16;
    for (std::size_t k = 1; k < x.size(); k += kBitPackedBlock) {
        const std::size_t m = std::min<std::size_t>(kBitPackedBlock, x.size() - k);
        const auto r = block_range(x, k, m);
        if (!r) return std::nullopt;
        // One width byte and an 8-byte base, then the fields rounded up to whole bytes. Values 10,
        // 13, 15, 20 have differences 3, 2, 5, so base 2 and width 2; 6 bits round up to 1 byte
        // and the payload takes 16 + 9 + 1 = 26.
        size += 9 + (r->width * m + 7) / 8;
    }
    return size;
}

std::size_t delta_rle_size(Values x) {
    std::size_t size = 4;
    // The first run is differenced against 0, as the decoder also starts from 0, so no separate
    // first value is stored.
    std::int64_t prev = 0;
    for_each_run(x, std::numeric_limits<std::uint64_t>::max(), [&](std::size_t i, std::size_t len) {
        size += varint_len(zigzag(static_cast<std::int64_t>(wrap_sub(x[i], prev)))) + varint_len(len);
        prev = x[i];
    });
    return size;
}

std::optional<std::size_t> delta_size(Values x) {
    std::size_t size = 12;
    for (std::size_t i = 1; i < x.size(); ++i) {
        std::int64_t d;
        // `delta_into` rejects a sum that leaves int64, so a difference that does not fit makes
        // this encoding unavailable. Going from the smallest int64 to 0 is such a case.
        if (__builtin_sub_overflow(x[i], x[i - 1], &d)) return std::nullopt;
        size += varint_len(zigzag(d));
    }
    return size;
}

std::size_t delta_of_delta_size(Values x) {
    // Count and first value, which are written even for an empty sequence.
    std::size_t size = 12;
    if (x.size() < 2) return size;
    // Differences wrap here instead of being refused: the decoder adds modulo 2^64 too, so every
    // sequence comes back exactly and this size always exists.
    std::uint64_t prev_d = wrap_sub(x[1], x[0]);
    size += varint_len(zigzag(static_cast<std::int64_t>(prev_d)));
    for (std::size_t i = 2; i < x.size(); ++i) {
        const std::uint64_t d = wrap_sub(x[i], x[i - 1]);
        size += varint_len(zigzag(static_cast<std::int64_t>(d - prev_d)));
        prev_d = d;
    }
    return size;
}

// ---------------------------------------------------------------- encoders

Bytes encode_rle(Values x) {
    Bytes out;
    out.reserve(rle_size(x));
    // Holds the place of the run count, which is known only after the walk and is copied in at the
    // end.
    append_u32(out, 0);
    std::uint32_t runs = 0;
    for_each_run(x, kMaxRleRun, [&](std::size_t i, std::size_t len) {
        append_u64(out, static_cast<std::uint64_t>(x[i]));
        append_u32(out, static_cast<std::uint32_t>(len));
        ++runs;
    });
    std::memcpy(out.data(), &runs, 4);
    return out;
}

std::optional<Bytes> encode_bitpacked(Values x) {
    const auto size = bitpacked_size(x);
    if (!size) return std::nullopt;
    // Sized exactly, then filled through a bare pointer with no bounds checks. This holds only
    // while `bitpacked_size` and the loop below cut the same blocks and get the same widths from
    // `block_range`.
    Bytes out(*size, 0);
    std::uint8_t* p = out.data();
    const auto n = static_cast<std::uint32_t>(x.size());
    const std::uint64_t first = x.empty() ? 0 : static_cast<std::uint64_t>(x[0]);
    std::memcpy(p, &n, 4);
    std::memcpy(p + 4, &first, 8);
    std::memcpy(p + 12, &kBitPackedBlock, 4);
    p += 16;
    for (std::size_t k = 1; k < x.size(); k += kBitPackedBlock) {
        const std::size_t m = std::min<std::size_t>(kBitPackedBlock, x.size() - k);
        const BlockRange r = *block_range(x, k, m);
        *p++ = static_cast<std::uint8_t>(r.width);
        std::memcpy(p, &r.base, 8);
        p += 8;
        // A block of equal differences has no field bytes; its base alone describes it.
        if (r.width == 0) continue;
        std::uint64_t acc = 0;
        unsigned bits = 0;
        for (std::size_t i = k; i < k + m; ++i) {
            // Offsets from the base are non-negative, so they pack without a sign. For differences
            // 3, 2, 5 with base 2 the offsets 1, 0, 3 go in at bits 0, 2 and 4, giving the byte
            // 0x31.
            acc |= (wrap_sub(x[i], x[i - 1]) - static_cast<std::uint64_t>(r.base)) << bits;
            bits += r.width;
            while (bits >= 8) {
                *p++ = static_cast<std::uint8_t>(acc);
                acc >>= 8;
                bits -= 8;
            }
        }
        // Each block ends on a whole byte, so the next header is byte-aligned. This is the byte
        // that the rounding up in `bitpacked_size` accounts for.
        if (bits > 0) *p++ = static_cast<std::uint8_t>(acc);
    }
    return out;
}

Bytes encode_delta_rle(Values x) {
    Bytes out;
    out.reserve(delta_rle_size(x));
    append_u32(out, 0);
    std::uint32_t runs = 0;
    std::int64_t prev = 0;
    for_each_run(x, std::numeric_limits<std::uint64_t>::max(), [&](std::size_t i, std::size_t len) {
        // Values 5, 5, 5, 9 are written as the pairs (5, 3) and (4, 1): the step from the previous
        // run's value, then the length.
        put_varint(out, zigzag(static_cast<std::int64_t>(wrap_sub(x[i], prev))));
        put_varint(out, len);
        prev = x[i];
        ++runs;
    });
    std::memcpy(out.data(), &runs, 4);
    return out;
}

std::optional<Bytes> encode_delta(Values x) {
    // Also proves that no difference overflows, which is what allows the plain signed subtraction
    // in the loop below.
    const auto size = delta_size(x);
    if (!size) return std::nullopt;
    Bytes out;
    out.reserve(*size);
    append_u32(out, static_cast<std::uint32_t>(x.size()));
    append_u64(out, x.empty() ? 0 : static_cast<std::uint64_t>(x[0]));
    for (std::size_t i = 1; i < x.size(); ++i) put_varint(out, zigzag(x[i] - x[i - 1]));
    return out;
}

Bytes encode_delta_of_delta(Values x) {
    Bytes out;
    out.reserve(delta_of_delta_size(x));
    append_u32(out, static_cast<std::uint32_t>(x.size()));
    append_u64(out, x.empty() ? 0 : static_cast<std::uint64_t>(x[0]));
    if (x.size() < 2) return out;
    std::uint64_t prev_d = wrap_sub(x[1], x[0]);
    // The first difference is stored as it is and later ones as their change: 100, 110, 120, 131
    // stores 100, then 10, 0, 1. Evenly spaced values thus become a row of zeros.
    put_varint(out, zigzag(static_cast<std::int64_t>(prev_d)));
    for (std::size_t i = 2; i < x.size(); ++i) {
        const std::uint64_t d = wrap_sub(x[i], x[i - 1]);
        put_varint(out, zigzag(static_cast<std::int64_t>(d - prev_d)));
        prev_d = d;
    }
    return out;
}

// ---------------------------------------------------------------- decoders

namespace {

// Every decoder writes its values through `U*` as their low bits: U is the unsigned type of the column's
// width, which may alias the column's own signed or unsigned values.
template <class U>
std::size_t delta_into(ByteView payload, std::uint64_t bound, U* dst) {
    if (payload.size() < 4) throw unexpected_eof();
    const std::uint32_t n = load_u32(payload.data());
    if (n == 0) return 0;
    if (payload.size() < 12) throw unexpected_eof();
    // Checked before the first write, since `dst` is only known to have room for `bound` values.
    if (n > bound) throw DbError::storage(fmt::format("delta value count {} exceeds the row group's {}", n, bound));
    std::int64_t v = static_cast<std::int64_t>(load_u64(payload.data() + 4));
    dst[0] = static_cast<U>(v);
    Cursor c{payload.data() + 12, payload.data() + payload.size()};
    for (std::uint32_t i = 1; i < n; ++i) {
        const std::int64_t d = unzigzag(read_varint(c));
        // An overflow here means the payload did not come from `encode_delta`, which declines such
        // input. Values before the failing one have already been written.
        if (__builtin_add_overflow(v, d, &v)) throw DbError::storage("delta decoded value overflowed i64");
        dst[i] = static_cast<U>(v);
    }
    return n;
}

template <class U>
std::size_t delta_of_delta_into(ByteView payload, std::uint64_t bound, U* dst) {
    if (payload.size() < 4) throw unexpected_eof();
    const std::uint32_t n = load_u32(payload.data());
    if (n == 0) return 0;
    if (payload.size() < 12) throw unexpected_eof();
    if (n > bound) {
        throw DbError::storage(fmt::format("delta-of-delta value count {} exceeds the row group's {}", n, bound));
    }
    std::int64_t v = static_cast<std::int64_t>(load_u64(payload.data() + 4));
    dst[0] = static_cast<U>(v);
    // A single value has no difference after it, so no varint may be read.
    if (n == 1) return 1;
    Cursor c{payload.data() + 12, payload.data() + payload.size()};
    std::uint64_t d = static_cast<std::uint64_t>(unzigzag(read_varint(c)));
    v = wrap_add(v, d);
    dst[1] = static_cast<U>(v);
    for (std::uint32_t i = 2; i < n; ++i) {
        // `d` is kept unsigned so that both running sums wrap, matching the encoder's subtraction.
        d += static_cast<std::uint64_t>(unzigzag(read_varint(c)));
        v = wrap_add(v, d);
        dst[i] = static_cast<U>(v);
    }
    return n;
}

// Unpacks `m` w-bit fields (least significant bit first) and adds each, with `base`, to the running value,
// writing the values' low bits to `dst`; returns the last value. The fields are taken first, free of the
// running value, so only the adds of the prefix sum wait on each other. The input must have 8 readable
// bytes past the last byte that holds a field.
template <unsigned W, class U, std::size_t... K>
inline std::uint64_t unpack_group(const std::uint8_t* p, std::uint64_t base, std::uint64_t prev, U* dst,
                                  std::index_sequence<K...>) {
    constexpr std::uint64_t mask = (std::uint64_t{1} << W) - 1;
    // Field K starts at bit W * K. For W = 3, field 5 starts at bit 15, so it is read from byte 1
    // with a shift of 7.
    std::uint64_t f[sizeof...(K)];
    ((f[K] = ((load_u64(p + (W * K) / 8) >> ((W * K) % 8)) & mask) + base), ...);
    ((dst[K] = static_cast<U>(prev += f[K])), ...);
    return prev;
}

template <unsigned W, class U>
std::uint64_t unpack_fields(const std::uint8_t* in, std::size_t m, std::uint64_t base, std::uint64_t prev, U* dst) {
    if constexpr (W == 0) {
        // With no stored offsets every step equals `base`, so each value follows directly from
        // `prev`: prev 10 and base 3 give 13, 16, 19.
        for (std::size_t j = 0; j < m; ++j) dst[j] = static_cast<U>(prev + base * (j + 1));
        return prev + base * m;
    } else {
        std::size_t j = 0;
        for (; j + 8 <= m; j += 8) {
            // A group fills one 64-byte line of 8-byte values; asking for the line 16 groups ahead takes about
            // a third off a column whose buffer is out of the caches. A prefetch never faults, even past the end.
            const std::uintptr_t ahead = reinterpret_cast<std::uintptr_t>(dst + j) + 128 * sizeof(U);
            __builtin_prefetch(reinterpret_cast<const void*>(ahead), 1);
            // Eight fields of W bits fill exactly W bytes, so every group starts on a byte
            // boundary and the same shifts serve all of them.
            prev = unpack_group<W>(in + (j / 8) * W, base, prev, dst + j, std::make_index_sequence<8>{});
        }
        constexpr std::uint64_t mask = (std::uint64_t{1} << W) - 1;
        // The last fewer than 8 fields, one at a time. `j` is still counted from the start of the
        // block, so the bit offset needs no adjustment.
        for (; j < m; ++j) {
            const std::size_t bit = W * j;
            prev += base + ((load_u64(in + bit / 8) >> (bit % 8)) & mask);
            dst[j] = static_cast<U>(prev);
        }
        return prev;
    }
}

template <class U>
using UnpackFn = std::uint64_t (*)(const std::uint8_t*, std::size_t, std::uint64_t, std::uint64_t, U*);

template <class U, std::size_t... W>
constexpr std::array<UnpackFn<U>, sizeof...(W)> make_unpackers(std::index_sequence<W...>) {
    // Entry w unpacks width w. The table has kMaxBitWidth + 1 entries, so a width read from a
    // payload must be checked before it is used as an index.
    return {&unpack_fields<static_cast<unsigned>(W), U>...};
}

// One unpacker per width and column width: narrow columns are written in place, not through 64-bit values.
template <class U>
constexpr auto kUnpackers = make_unpackers<U>(std::make_index_sequence<kMaxBitWidth + 1>{});

// The checks of the BitPacked header, in the decoder's order; the value count, 0 for an empty payload.
std::uint32_t bitpacked_count(ByteView payload, std::uint64_t bound) {
    if (payload.size() < 4) throw unexpected_eof();
    const std::uint32_t n = load_u32(payload.data());
    if (n == 0) return 0;
    if (payload.size() < 16) throw unexpected_eof();
    // A zero block size would leave the decode loop taking 0 values per block and getting no
    // nearer to `n`.
    if (load_u32(payload.data() + 12) == 0) throw DbError::storage("bitpacked block size must be positive");
    if (n > bound) {
        throw DbError::storage(fmt::format("bitpacked value count {} exceeds the row group's {}", n, bound));
    }
    return n;
}

template <class U>
std::size_t bitpacked_into(ByteView payload, std::uint64_t bound, U* dst) {
    const std::uint32_t n = bitpacked_count(payload, bound);
    if (n == 0) return 0;
    const std::uint32_t block = load_u32(payload.data() + 12);
    // Unsigned, so the prefix sum wraps as the encoder's subtraction did.
    std::uint64_t prev = load_u64(payload.data() + 4);
    dst[0] = static_cast<U>(prev);
    std::size_t done = 1;
    const std::uint8_t* p = payload.data() + 16;
    const std::uint8_t* end = payload.data() + payload.size();
    // Room for the widest full sub-block plus the 8 bytes that a load may reach past the last
    // field.
    alignas(8) std::uint8_t padded[kMaxBitWidth * kBitPackedBlock / 8 + 8];
    while (done < n) {
        // The block size comes from the payload and need not equal `kBitPackedBlock`; a larger
        // block is unpacked below in pieces that share one width and base.
        const std::size_t m = std::min<std::size_t>(block, n - done);
        if (static_cast<std::size_t>(end - p) < 9) throw DbError::storage("bitpacked block header truncated");
        const unsigned w = p[0];
        if (w > kMaxBitWidth) throw DbError::storage("bitpacked width exceeds decoder capability");
        const std::uint64_t base = load_u64(p + 1);
        p += 9;
        // Widened to 64 bits because `m` can be nearly 2^32, and its product with the width does
        // not fit in 32.
        const std::uint64_t data_len = (static_cast<std::uint64_t>(w) * m + 7) / 8;
        if (w > 0 && static_cast<std::uint64_t>(end - p) < data_len) {
            throw DbError::storage("bitpacked block truncated");
        }
        const UnpackFn<U> unpack = kUnpackers<U>[w];
        // Sub-blocks of 128 fields start on whole bytes (128 w bits = 16 w bytes).
        for (std::size_t s = 0; s < m; s += kBitPackedBlock) {
            const std::size_t mm = std::min<std::size_t>(kBitPackedBlock, m - s);
            const std::uint8_t* src = p + (s / 8) * w;
            const std::size_t src_len = (w * mm + 7) / 8;
            // Near the end of the payload an 8-byte load could run past it, so the fields are
            // first copied to a buffer followed by zeros. Earlier sub-blocks are read in place.
            if (static_cast<std::size_t>(end - src) < src_len + 8) {
                std::memset(padded, 0, sizeof padded);
                std::memcpy(padded, src, src_len);
                src = padded;
            }
            // `prev` passes from one sub-block, and one block, to the next, since each holds only
            // differences.
            prev = unpack(src, mm, base, prev, dst + done);
            done += mm;
        }
        p += data_len;
    }
    return n;
}

// Pass 1 of the Rle expansion: every check of the run loop, so that the output is sized once and only
// when sound. The number of values.
std::uint64_t rle_total(ByteView payload, std::uint64_t bound) {
    if (payload.size() < 4) throw unexpected_eof();
    const std::uint32_t r = load_u32(payload.data());
    const std::uint8_t* base = payload.data();
    std::uint64_t total = 0;
    for (std::uint64_t i = 0; i < r; ++i) {
        // Run i takes bytes 4 + 12 * i up to 16 + 12 * i, so the first run needs a payload of 16
        // bytes.
        if (payload.size() < 16 + 12 * i) throw unexpected_eof();
        const std::uint32_t len = load_u32(base + 12 + 12 * i);
        if (total + len > bound) {
            throw DbError::storage(fmt::format("RLE run expansion reaches {} values, exceeding the row group's {}",
                                               total + len, bound));
        }
        total += len;
    }
    return total;
}

// Pass 2, over a payload that passed `rle_total`.
template <class U>
void rle_fill(ByteView payload, U* dst) {
    // Reads with no bounds checks: `rle_total` must have accepted this same payload, and `dst`
    // must have room for the total it returned.
    const std::uint32_t r = load_u32(payload.data());
    const std::uint8_t* base = payload.data();
    for (std::uint64_t i = 0; i < r; ++i) {
        const auto v = static_cast<U>(load_u64(base + 4 + 12 * i));
        const std::uint32_t len = load_u32(base + 12 + 12 * i);
        dst = std::fill_n(dst, len, v);
    }
}

// First pass over the pairs: it reads past the values and adds up the lengths, so a run too long
// for `bound` is refused before anything is written.
std::uint64_t delta_rle_total(ByteView payload, std::uint64_t bound) {
    if (payload.size() < 4) throw unexpected_eof();
    const std::uint32_t r = load_u32(payload.data());
    Cursor c{payload.data() + 4, payload.data() + payload.size()};
    std::uint64_t total = 0;
    for (std::uint64_t i = 0; i < r; ++i) {
        read_varint(c);
        const std::uint64_t len = read_varint(c);
        // A length is a full 64-bit varint, so the sum can wrap: 5 plus 2^64 - 1 comes out as 4. A
        // sum below `total` shows this and is replaced by the largest value, which also goes into
        // the message.
        const std::uint64_t reach = total + len < total ? std::numeric_limits<std::uint64_t>::max() : total + len;
        if (reach > bound) {
            throw DbError::storage(fmt::format(
                "delta-RLE run expansion reaches {} values, exceeding the row group's {}", reach, bound));
        }
        total = reach;
    }
    return total;
}

template <class U>
void delta_rle_fill(ByteView payload, U* dst) {
    // Relies on `delta_rle_total` having accepted the payload and on `dst` having room for its
    // result. The steps are summed from 0 with wrapping, as the encoder took them.
    const std::uint32_t r = load_u32(payload.data());
    Cursor c{payload.data() + 4, payload.data() + payload.size()};
    std::int64_t v = 0;
    for (std::uint64_t i = 0; i < r; ++i) {
        v = wrap_add(v, static_cast<std::uint64_t>(unzigzag(read_varint(c))));
        const std::uint64_t len = read_varint(c);
        dst = std::fill_n(dst, len, static_cast<U>(v));
    }
}

template <class U>
std::size_t integer_into(codec::ColumnEncoding kind, ByteView payload, std::uint64_t bound, U* dst) {
    using codec::ColumnEncoding;
    switch (kind) {
        case ColumnEncoding::Delta: return delta_into(payload, bound, dst);
        case ColumnEncoding::DeltaOfDelta: return delta_of_delta_into(payload, bound, dst);
        case ColumnEncoding::BitPacked: return bitpacked_into(payload, bound, dst);
        case ColumnEncoding::Rle: {
            // The total must come first: it is the only check that keeps the fill inside `dst`.
            const std::uint64_t n = rle_total(payload, bound);
            rle_fill(payload, dst);
            return n;
        }
        case ColumnEncoding::DeltaRle: {
            const std::uint64_t n = delta_rle_total(payload, bound);
            delta_rle_fill(payload, dst);
            return n;
        }
        case ColumnEncoding::Plain:
        case ColumnEncoding::Dictionary:
        case ColumnEncoding::GorillaXor: break;
    }
    // Plain, Dictionary and GorillaXor end up here. Choosing one of them is the caller's mistake,
    // not damaged data, hence `InternalFault` and not a storage error.
    throw InternalFault("decode_integers_into: not an integer encoding");
}

std::uint64_t* as_u64(std::vector<std::int64_t>& v) { return reinterpret_cast<std::uint64_t*>(v.data()); }

}  // namespace

// `out` needs room for `bound` elements of `width` bytes and the alignment of that type. Signed
// columns work as well: -1 is cut to 0xFF at width 1, which is int8 -1. After an exception `out`
// may be partly written.
std::size_t decode_integers_into(codec::ColumnEncoding kind, ByteView payload, std::uint64_t bound, void* out,
                                 unsigned width) {
    switch (width) {
        case 1: return integer_into(kind, payload, bound, static_cast<std::uint8_t*>(out));
        case 2: return integer_into(kind, payload, bound, static_cast<std::uint16_t*>(out));
        case 4: return integer_into(kind, payload, bound, static_cast<std::uint32_t*>(out));
        case 8: return integer_into(kind, payload, bound, static_cast<std::uint64_t*>(out));
        default: break;
    }
    throw InternalFault(fmt::format("decode_integers_into: width {}", width));
}

std::vector<std::int64_t> decode_delta(ByteView payload, std::uint64_t bound) {
    // Every value after the first takes at least one byte, so the bytes bound the count.
    std::vector<std::int64_t> out(std::min<std::uint64_t>(bound, payload.size()));
    // Decodes into the upper estimate, then shrinks to the real count.
    out.resize(delta_into(payload, bound, as_u64(out)));
    return out;
}

std::vector<std::int64_t> decode_delta_of_delta(ByteView payload, std::uint64_t bound) {
    // The estimate of `decode_delta` holds here too: each value after the first has a varint of
    // its own.
    std::vector<std::int64_t> out(std::min<std::uint64_t>(bound, payload.size()));
    out.resize(delta_of_delta_into(payload, bound, as_u64(out)));
    return out;
}

std::vector<std::int64_t> decode_bitpacked(ByteView payload, std::uint64_t bound) {
    // The count has to come from the header, as the payload's size does not limit it: a zero-width
    // block describes any number of values in 9 bytes. `bitpacked_count` has checked it against
    // `bound` before the allocation.
    std::vector<std::int64_t> out(bitpacked_count(payload, bound));
    bitpacked_into(payload, bound, as_u64(out));
    return out;
}

std::vector<std::int64_t> expand_rle(ByteView payload, std::uint64_t bound) {
    // `rle_total` runs while the vector is being sized, so a bad payload throws before any memory
    // is taken for values.
    std::vector<std::int64_t> out(rle_total(payload, bound));
    rle_fill(payload, as_u64(out));
    return out;
}

std::vector<std::int64_t> expand_delta_rle(ByteView payload, std::uint64_t bound) {
    std::vector<std::int64_t> out(delta_rle_total(payload, bound));
    delta_rle_fill(payload, as_u64(out));
    return out;
}

std::vector<types::RunEntry> read_rle_runs(ByteView payload) {
    if (payload.size() < 4) throw unexpected_eof();
    const std::uint32_t r = load_u32(payload.data());
    // Comes before the allocation, so a large count in a short payload cannot ask for a huge
    // vector. It also covers every load in the loop, which has no checks of its own.
    if ((payload.size() - 4) / 12 < r) throw DbError::storage("RLE run count exceeds payload size");
    std::vector<types::RunEntry> runs(r);
    const std::uint8_t* p = payload.data() + 4;
    for (std::uint32_t i = 0; i < r; ++i, p += 12) {
        runs[i].value = static_cast<std::int64_t>(load_u64(p));
        runs[i].count = load_u32(p + 8);
    }
    return runs;
}

std::vector<types::RunEntry> read_delta_rle_runs(ByteView payload) {
    if (payload.size() < 4) throw unexpected_eof();
    const std::uint32_t r = load_u32(payload.data());
    // Each run is two varints of at least one byte, so `r` runs need at least 2 * r bytes. This
    // only limits the reservation; the varints may still turn out to be longer.
    if ((payload.size() - 4) / 2 < r) throw DbError::storage("delta-RLE run count exceeds payload size");
    std::vector<types::RunEntry> runs;
    runs.reserve(r);
    Cursor c{payload.data() + 4, payload.data() + payload.size()};
    // Turns the steps back into absolute values, so the runs look the same as those from
    // `read_rle_runs`.
    std::int64_t v = 0;
    for (std::uint32_t i = 0; i < r; ++i) {
        v = wrap_add(v, static_cast<std::uint64_t>(unzigzag(read_varint(c))));
        const std::uint64_t len = read_varint(c);
        // Only a chunk of 2^32 or more values could hold such a run; the run list cannot.
        if (len > std::numeric_limits<std::uint32_t>::max()) {
            throw DbError::storage(fmt::format("delta-RLE run length {} exceeds 4294967295", len));
        }
        runs.push_back(types::RunEntry{v, static_cast<std::uint32_t>(len)});
    }
    return runs;
}

types::ColumnArray run_length_column(std::vector<types::RunEntry> runs, std::uint64_t rows, types::DataType type,
                                     types::Bitmap nulls) {
    // Neither run reader takes a bound, so this is where run lengths are first compared with the
    // column. Their sum must match the non-NULL rows exactly: runs of 3 and 1 fit 5 rows with one
    // NULL.
    std::uint64_t sum = 0;
    for (const auto& run : runs) sum += run.count;
    // Must be taken before `nulls` is moved into the column below.
    const std::uint64_t expected = codec::nonnull_count(rows, nulls);
    if (sum != expected) {
        throw DbError::storage(fmt::format("run-length value count mismatch: got {}, expected {}", sum, expected));
    }
    return types::ColumnArray::new_run_length(std::move(runs), type, std::move(nulls), rows);
}

}  // namespace korvel::storage::column_encoding
