/*
 * Packs a run of 32-bit or 64-bit patterns into a stream of XORs between neighbours, and unpacks
 * it again. The payload holds a u32 count, the first pattern at full width, then one bit record
 * per later pattern. Encoder and decoder step through the same state, the previous pattern and the
 * current window of meaningful bits, so a record can be read only after those before it. Decoded
 * patterns either go as a vector to `materialize_gorilla`, which spreads them over the non-NULL
 * rows, or are written densely into a caller's buffer by `decode_gorilla_into`.
 */
#include "storage/column_encoding/gorilla.h"

#include <algorithm>
#include <bit>
#include <cstring>

#include <fmt/format.h>

#include "base/error.h"
#include "storage/codec/block_format.h"

namespace korvel::storage::column_encoding {

using codec::load_u32;
using codec::load_u64;

namespace {

// Keeps the n lowest bits: low_bits(0b1101, 3) is 0b101. Shifting a 64-bit one by 64 is undefined
// in C++, so n of 64 or more returns v whole.
inline std::uint64_t low_bits(std::uint64_t v, unsigned n) {
    return n >= 64 ? v : (v & ((std::uint64_t{1} << n) - 1));
}

// Least significant bit first, flushed a byte at a time.
class BitWriter {
public:
    explicit BitWriter(std::vector<std::uint8_t>& out) : out_(out) {}
    void put(std::uint64_t v, unsigned n) {
        // Wide values go out as two pieces of at most 32 bits. With up to 7 bits already pending,
        // a single 64-bit piece would not fit in the accumulator.
        if (n > 32) {
            put_small(v & 0xFFFFFFFFu, 32);
            put_small(low_bits(v >> 32, n - 32), n - 32);
        } else {
            put_small(low_bits(v, n), n);
        }
    }
    // Pads the last partial byte with zero bits. Call it once, after the last `put`: it leaves the
    // pending bits in place, so a second call would append the byte again.
    void finish() {
        if (bits_ > 0) out_.push_back(static_cast<std::uint8_t>(acc_));
    }

private:
    // Requires v to have no bits set at or above n, since they would be ORed into the next field.
    // On return fewer than 8 bits are pending, which is what leaves room for the next 32.
    void put_small(std::uint64_t v, unsigned n) {
        acc_ |= v << bits_;
        bits_ += n;
        while (bits_ >= 8) {
            out_.push_back(static_cast<std::uint8_t>(acc_));
            acc_ >>= 8;
            bits_ -= 8;
        }
    }
    std::vector<std::uint8_t>& out_;
    std::uint64_t acc_ = 0;
    unsigned bits_ = 0;
};

// Reads what `BitWriter` wrote, through two sets of calls: `bit` and `get` check every read and
// throw at the end, while `peek`, `skip` and `take_fast` check nothing and depend on `roomy`. Both
// advance the same position, so a caller may switch between them at a record boundary.
class BitReader {
public:
    BitReader(const std::uint8_t* p, std::size_t len) : p_(p), len_(len), total_(len * 8) {}
    std::uint64_t bit() {
        if (pos_ >= total_) exhausted();
        const std::uint64_t b = (p_[pos_ >> 3] >> (pos_ & 7)) & 1u;
        ++pos_;
        return b;
    }
    std::uint64_t get(unsigned n) {
        if (n == 0) return 0;
        // Compared with the bits left rather than as pos_ + n, so the test cannot wrap; pos_ never
        // passes total_ in the checked calls.
        if (n > total_ - pos_) exhausted();
        // A load starts at a byte boundary, so up to 7 of its 64 bits may already be used, leaving
        // 57 that are certain. Wider fields are read as 32 low bits and then the rest.
        if (n > 56) {
            const std::uint64_t lo = take(32);
            return lo | (take(n - 32) << 32);
        }
        return take(n);
    }
    std::size_t remaining() const { return total_ - pos_; }
    // Whether a whole record (at most 2 + 5 + 6 + 64 bits) and the words `peek` and `take_fast` load for it
    // lie inside the payload: then neither needs its bounds checked.
    bool roomy() const { return (pos_ >> 3) + 16 <= len_; }
    // The next 57 bits or more, unconsumed; only while `roomy`.
    std::uint64_t peek() const { return load_u64(p_ + (pos_ >> 3)) >> (pos_ & 7); }
    void skip(unsigned n) { pos_ += n; }
    // `get` without its checks, for 1..64 bits; only while `roomy` held before the record began.
    std::uint64_t take_fast(unsigned n) {
        if (n > 56) {
            const std::uint64_t lo = take_word(32);
            return lo | (take_word(n - 32) << 32);
        }
        return take_word(n);
    }

private:
    [[noreturn]] static void exhausted() { throw DbError::storage("bit reader exhausted"); }
    std::uint64_t take_word(unsigned n) {  // n <= 56, 8 bytes readable
        const std::uint64_t v = low_bits(load_u64(p_ + (pos_ >> 3)) >> (pos_ & 7), n);
        pos_ += n;
        return v;
    }
    std::uint64_t take(unsigned n) {  // n <= 56, in range
        const std::size_t byte = pos_ >> 3;
        std::uint64_t w;
        if (byte + 8 <= len_) {
            w = load_u64(p_ + byte);
        } else {
            // Fewer than 8 bytes are left: copy just those into a zeroed word. As with `load_u64`,
            // the first byte has to land in the low bits.
            w = 0;
            std::memcpy(&w, p_ + byte, len_ - byte);
        }
        const std::uint64_t v = low_bits(w >> (pos_ & 7), n);
        pos_ += n;
        return v;
    }
    const std::uint8_t* p_;
    std::size_t len_;
    std::size_t total_;
    std::size_t pos_ = 0;
};

}  // namespace

std::vector<std::uint8_t> encode_gorilla(std::span<const std::uint64_t> patterns, unsigned width) {
    std::vector<std::uint8_t> out;
    out.reserve(8 + patterns.size() * 2);
    codec::append_u32(out, static_cast<std::uint32_t>(patterns.size()));
    const std::uint64_t first = patterns.empty() ? 0 : patterns[0];
    if (width == 32) {
        codec::append_u32(out, static_cast<std::uint32_t>(first));
    } else {
        codec::append_u64(out, first);
    }
    BitWriter w(out);
    // A window as wide as the pattern on both sides cannot be matched, because `lead` is capped at
    // 31 and the width is at least 32. The first nonzero XOR therefore has to write a window of
    // its own.
    unsigned win_lead = width, win_trail = width;
    std::uint64_t prev = first;
    for (std::size_t i = 1; i < patterns.size(); ++i) {
        const std::uint64_t v = patterns[i];
        const std::uint64_t x = prev ^ v;
        prev = v;
        if (x == 0) {
            w.put(0, 1);
            continue;
        }
        // Patterns sit zero-extended in 64 bits, so for width 32 the upper 32 zeros are taken off:
        // x = 0x100 has 55 leading zeros, which gives 23.
        const unsigned clz = static_cast<unsigned>(std::countl_zero(x)) - (64 - width);
        // The field for `lead` has 5 bits. For x = 1 at width 64 the 63 leading zeros are stored
        // as 31, and the other 32 travel as part of the 33 meaningful bits.
        const unsigned lead = clz < 31 ? clz : 31;
        const unsigned trail = static_cast<unsigned>(std::countr_zero(x));
        // The old window is reused when it covers every set bit of x, even if it is wider than
        // needed. From 1.0 to 2.0 the XOR is 0x7FF0000000000000: lead 1, trail 52, 11 meaningful
        // bits, 24 bits with the new window. Going back to 1.0 gives the same XOR and costs 2 + 11
        // = 13 bits.
        if (lead >= win_lead && trail >= win_trail) {
            w.put(0b01, 2);  // bits 1 then 0
            w.put(x >> win_trail, width - win_lead - win_trail);
        } else {
            const unsigned meaningful = width - lead - trail;
            w.put(0b11, 2);
            w.put(lead, 5);
            // x is nonzero, so the length is 1 to 64; stored less one it fits in 6 bits.
            w.put(meaningful - 1, 6);
            w.put(x >> trail, meaningful);
            win_lead = lead;
            win_trail = trail;
        }
    }
    w.finish();
    return out;
}

namespace {

// Decodes into `dst` (room for `nonnull` values), each pattern stored through `put`; returns the count.
template <class E, class Put>
std::size_t gorilla_into(std::span<const std::uint8_t> payload, unsigned width, std::uint64_t nonnull, E* dst,
                         Put put) {
    if (payload.size() < 4) throw codec::unexpected_eof();
    const std::uint32_t c = load_u32(payload.data());
    // A zero count ends here, before the first pattern is looked at, so four bytes are enough for
    // an empty payload.
    if (c == 0) return 0;
    const std::size_t header = width == 32 ? 8 : 12;
    if (payload.size() < header) throw codec::unexpected_eof();
    std::uint64_t prev = width == 32 ? load_u32(payload.data() + 4) : load_u64(payload.data() + 4);
    // Has to come before the first write, as `dst` has room for only `nonnull` values.
    if (c > nonnull) {
        throw DbError::storage(fmt::format("gorilla xor value count {} exceeds the row group's {}", c, nonnull));
    }
    BitReader r(payload.data() + header, payload.size() - header);
    // Every record takes at least one bit.
    if (c - 1 > r.remaining()) throw DbError::storage("bit reader exhausted");
    dst[0] = put(prev);
    // Mirrors the encoder's starting window. A reuse record that arrives before any window makes
    // `nbits` negative, hence the signed types; it then reads no bits and repeats the previous
    // value.
    int lead = static_cast<int>(width), trail = static_cast<int>(width);
    const int w = static_cast<int>(width);
    std::uint32_t i = 1;
    // Records whose bits all lie well inside the payload: the control bits come from one word read, and no
    // read checks its bounds. The last few bytes go through the checked reads below.
    for (; i < c && r.roomy(); ++i) {
        const std::uint64_t head = r.peek();
        if ((head & 1u) != 0) {
            if ((head & 2u) == 0) {
                r.skip(2);
                const int nbits = w - lead - trail;
                if (nbits > 0) prev ^= r.take_fast(static_cast<unsigned>(nbits)) << trail;
            } else {
                // Two control bits, 5 of `lead` and 6 of length make 13. All of them are already
                // in `head`, at bits 0, 2 and 7.
                r.skip(13);
                lead = static_cast<int>((head >> 2) & 31u);
                const int meaningful = static_cast<int>((head >> 7) & 63u) + 1;
                trail = w - lead - meaningful;
                // A stored lead and length can add up to more than the width, and a negative shift
                // is undefined, so the window is then taken to end at bit 0.
                if (trail < 0) trail = 0;
                prev ^= r.take_fast(static_cast<unsigned>(meaningful)) << trail;
            }
        } else {
            r.skip(1);
        }
        dst[i] = put(prev);
    }
    // Carries on with the same `prev`, window and bit position, so this loop must decode each
    // record exactly as the one above does.
    for (; i < c; ++i) {
        if (r.bit() != 0) {
            if (r.bit() == 0) {
                const int nbits = w - lead - trail;
                if (nbits > 0) prev ^= r.get(static_cast<unsigned>(nbits)) << trail;
            } else {
                lead = static_cast<int>(r.get(5));
                const int meaningful = static_cast<int>(r.get(6)) + 1;
                trail = w - lead - meaningful;
                if (trail < 0) trail = 0;
                prev ^= r.get(static_cast<unsigned>(meaningful)) << trail;
            }
        }
        dst[i] = put(prev);
    }
    return c;
}

}  // namespace

std::vector<std::uint64_t> decode_gorilla_bits(std::span<const std::uint8_t> payload, unsigned width,
                                               std::uint64_t nonnull) {
    // Every record after the first takes at least one bit.
    std::vector<std::uint64_t> out(std::min<std::uint64_t>(nonnull, payload.size() * 8 + 1));
    out.resize(gorilla_into(payload, width, nonnull, out.data(), [](std::uint64_t p) { return p; }));
    return out;
}

// Writes the values densely from the start of `out`, leaving no gaps for NULL rows. A payload that
// fails midway throws after some values have been written, so `out` must not be used after an
// exception.
std::size_t decode_gorilla_into(std::span<const std::uint8_t> payload, types::DataType type, std::uint64_t nonnull,
                                void* out) {
    using types::DataType;
    switch (type) {
        case DataType::Float32:
            return gorilla_into(payload, 32, nonnull, static_cast<float*>(out), [](std::uint64_t p) {
                return std::bit_cast<float>(static_cast<std::uint32_t>(p));
            });
        case DataType::Float64:
            return gorilla_into(payload, 64, nonnull, static_cast<double*>(out),
                                [](std::uint64_t p) { return std::bit_cast<double>(p); });
        case DataType::Decimal:
            return gorilla_into(payload, 64, nonnull, static_cast<std::int64_t*>(out),
                                [](std::uint64_t p) { return static_cast<std::int64_t>(p); });
        default: break;
    }
    throw DbError::storage(fmt::format("gorilla xor encoding cannot decode {}", types::data_type_sql_name(type)));
}

namespace {

template <class Elem, class Convert>
std::vector<Elem> place(const std::vector<std::uint64_t>& patterns, std::uint64_t rows, const types::Bitmap& nulls,
                        Convert convert) {
    std::vector<Elem> values(rows);
    // As many patterns as rows means there are no NULLs to skip, so the bitmap need not be tested
    // row by row.
    if (patterns.size() == rows) {
        for (std::uint64_t i = 0; i < rows; ++i) values[i] = convert(patterns[i]);
        return values;
    }
    std::size_t next = 0;
    for (std::uint64_t i = 0; i < rows; ++i) {
        // NULL rows keep the zero from the vector's construction. With patterns {a, b} and row 1
        // of 3 NULL, the result is {a, 0, b}.
        if (nulls.is_set(i)) continue;
        if (next >= patterns.size()) throw DbError::storage("gorilla xor values do not cover the non-NULL rows");
        values[i] = convert(patterns[next++]);
    }
    return values;
}

}  // namespace

types::ColumnArray materialize_gorilla(std::vector<std::uint64_t> patterns, std::uint64_t rows, types::DataType type,
                                       types::Bitmap nulls) {
    using types::DataType;
    // Counted before `nulls` is moved into the finished array. The check that follows also rejects
    // surplus patterns, which `place` alone would drop without notice.
    const std::uint64_t nonnull = codec::nonnull_count(rows, nulls);
    if (patterns.size() != nonnull) {
        throw DbError::storage(
            fmt::format("gorilla xor value count mismatch: got {}, expected {}", patterns.size(), nonnull));
    }
    switch (type) {
        case DataType::Float32: {
            auto v = place<float>(patterns, rows, nulls, [](std::uint64_t p) {
                return std::bit_cast<float>(static_cast<std::uint32_t>(p));
            });
            return types::ColumnArray(types::Float32Array{std::move(v), std::move(nulls)});
        }
        case DataType::Float64: {
            auto v = place<double>(patterns, rows, nulls, [](std::uint64_t p) { return std::bit_cast<double>(p); });
            return types::ColumnArray(types::Float64Array{std::move(v), std::move(nulls)});
        }
        case DataType::Decimal: {
            auto v = place<std::int64_t>(patterns, rows, nulls,
                                         [](std::uint64_t p) { return static_cast<std::int64_t>(p); });
            return types::ColumnArray(types::DecimalArray{std::move(v), std::move(nulls)});
        }
        default:
            throw DbError::storage(
                fmt::format("gorilla xor encoding cannot decode {}", types::data_type_sql_name(type)));
    }
}

}  // namespace korvel::storage::column_encoding
