#include "types/bitmap.h"

#include <algorithm>
#include <bit>
#include <cstring>

namespace korvel::types {
namespace {

constexpr std::size_t words_for(std::size_t bits) {
    return (bits + 63) / 64;
}

// Mask of the valid bits of the last word of a `bits`-long bitmap (all ones when it is full).
constexpr std::uint64_t tail_mask(std::size_t bits) {
    const std::size_t r = bits % 64;
    return r == 0 ? ~std::uint64_t{0} : (std::uint64_t{1} << r) - 1;
}

}  // namespace

Bitmap Bitmap::new_cleared(std::size_t n) {
    Bitmap b;
    b.words_.assign(words_for(n), 0);
    b.bit_len_ = n;
    return b;
}

Bitmap Bitmap::with_capacity(std::size_t n) {
    Bitmap b;
    b.reserve(n);
    return b;
}

Bitmap Bitmap::new_all_set(std::size_t n) {
    Bitmap b;
    b.words_.assign(words_for(n), ~std::uint64_t{0});
    if (!b.words_.empty()) b.words_.back() &= tail_mask(n);
    b.bit_len_ = n;
    return b;
}

Bitmap Bitmap::from_bool_bytes(std::span<const std::uint8_t> bytes) {
    Bitmap b = new_cleared(bytes.size());
    std::size_t i = 0;
    // Eight bytes at a time: the high bit of each non-zero byte, gathered into one byte by a multiply.
    if constexpr (std::endian::native == std::endian::little) {
        constexpr std::uint64_t kLow7 = 0x7F7F7F7F7F7F7F7Full;
        constexpr std::uint64_t kHigh = 0x8080808080808080ull;
        for (; i + 8 <= bytes.size(); i += 8) {
            std::uint64_t v;
            std::memcpy(&v, bytes.data() + i, 8);
            if (v == 0) continue;
            const std::uint64_t nonzero = (((v & kLow7) + kLow7) | v) & kHigh;
            const std::uint64_t bits = ((nonzero >> 7) * 0x0102040810204080ull) >> 56;
            b.words_[i >> 6] |= bits << (i & 63);
        }
    }
    for (; i < bytes.size(); ++i) {
        b.words_[i >> 6] |= std::uint64_t{bytes[i] != 0} << (i & 63);
    }
    return b;
}

Bitmap Bitmap::from_words(std::vector<std::uint64_t> words, std::size_t bit_len) {
    // Stored words may carry bits past the end or too few words; bring them to the invariant so later
    // appends cannot expose a stale bit as NULL.
    Bitmap b;
    b.words_ = std::move(words);
    b.words_.resize(words_for(bit_len), 0);
    if (!b.words_.empty()) b.words_.back() &= tail_mask(bit_len);
    b.bit_len_ = bit_len;
    return b;
}

std::size_t Bitmap::count_set() const {
    const std::size_t n = std::min(words_.size(), words_for(bit_len_));
    std::size_t count = 0;
    for (std::size_t k = 0; k < n; ++k) count += static_cast<std::size_t>(std::popcount(words_[k]));
    // Guard the tail in case a word was loaded unmasked; cheap and keeps the count exact.
    if (n == words_for(bit_len_) && n > 0) {
        count -= static_cast<std::size_t>(std::popcount(words_[n - 1] & ~tail_mask(bit_len_)));
    }
    return count;
}

bool Bitmap::any_set() const {
    const std::size_t n = std::min(words_.size(), words_for(bit_len_));
    if (n == 0) return false;
    for (std::size_t k = 0; k + 1 < n; ++k) {
        if (words_[k] != 0) return true;
    }
    const std::uint64_t last = n == words_for(bit_len_) ? words_[n - 1] & tail_mask(bit_len_) : words_[n - 1];
    return last != 0;
}

void Bitmap::push_unset() {
    ++bit_len_;
    if (words_.size() * 64 < bit_len_) words_.push_back(0);
}

void Bitmap::push_set() {
    const std::size_t i = bit_len_;
    push_unset();
    words_[i >> 6] |= std::uint64_t{1} << (i & 63);
}

void Bitmap::extend_unset(std::size_t n) {
    if (n == 0) return;
    bit_len_ += n;
    if (words_.size() < words_for(bit_len_)) words_.resize(words_for(bit_len_), 0);
}

void Bitmap::pad_to(std::size_t n) {
    if (n > bit_len_) extend_unset(n - bit_len_);
}

void Bitmap::extend(const Bitmap& other) {
    if (other.bit_len_ == 0) return;
    if (!other.any_set()) {
        extend_unset(other.bit_len_);
        return;
    }
    const std::size_t b = bit_len_;
    const std::size_t other_words = std::min(other.words_.size(), words_for(other.bit_len_));
    bit_len_ += other.bit_len_;
    words_.resize(std::max(words_.size(), words_for(bit_len_)), 0);
    const std::size_t base = b / 64;
    const std::size_t s = b % 64;
    if (s == 0) {
        for (std::size_t k = 0; k < other_words; ++k) words_[base + k] |= other.words_[k];
    } else {
        words_[base] &= (std::uint64_t{1} << s) - 1;
        for (std::size_t k = 0; k < other_words; ++k) {
            const std::uint64_t d = other.words_[k];
            words_[base + k] |= d << s;
            if (base + k + 1 < words_.size()) words_[base + k + 1] |= d >> (64 - s);
        }
    }
    words_[words_for(bit_len_) - 1] &= tail_mask(bit_len_);
}

Bitmap Bitmap::union_of(const Bitmap& a, const Bitmap& b) {
    // Word-wise form of the row walk: a's rows, ORed with b's rows below both lengths.
    Bitmap out;
    const std::size_t n = words_for(a.bit_len_);
    out.words_.assign(n, 0);
    out.bit_len_ = a.bit_len_;
    const std::size_t aw = std::min(n, a.words_.size());
    for (std::size_t k = 0; k < aw; ++k) out.words_[k] = a.words_[k];
    const std::size_t common = std::min(a.bit_len_, b.bit_len_);
    const std::size_t bw = std::min({words_for(common), b.words_.size()});
    for (std::size_t k = 0; k < bw; ++k) out.words_[k] |= b.words_[k];
    if (bw > 0 && bw == words_for(common)) {
        // Drop b's bits at or past the shorter length, unless a has them too.
        const std::uint64_t keep = tail_mask(common);
        const std::uint64_t a_word = bw - 1 < aw ? a.words_[bw - 1] : 0;
        out.words_[bw - 1] = a_word | (b.words_[bw - 1] & keep);
    }
    if (n > 0) out.words_[n - 1] &= tail_mask(a.bit_len_);
    return out;
}

std::vector<std::uint8_t> Bitmap::to_le_bytes() const {
    std::vector<std::uint8_t> out;
    out.reserve(words_.size() * 8);
    for (std::uint64_t w : words_) {
        for (int k = 0; k < 8; ++k) out.push_back(static_cast<std::uint8_t>(w >> (8 * k)));
    }
    return out;
}

}  // namespace korvel::types
