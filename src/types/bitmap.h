#pragma once
// Null bitmap: one bit per row, set = NULL. Rows at or beyond the bit length read as not NULL, so a
// bitmap shorter than its column (or empty) means no NULLs in the uncovered rows.
// Invariant kept by every operation here: ceil(bit_len / 64) words, bits past the bit length clear.
// Not synchronised: one writer (the column's owner), any number of readers while nobody writes.

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

namespace korvel::types {

class Bitmap {
public:
    Bitmap() = default;

    static Bitmap new_cleared(std::size_t n);
    static Bitmap with_capacity(std::size_t n);
    static Bitmap new_all_set(std::size_t n);
    // NULL where the byte is non-zero.
    static Bitmap from_bool_bytes(std::span<const std::uint8_t> bytes);
    // Words as stored; bits past `bit_len` are cleared and the word count fitted, so the invariant holds.
    static Bitmap from_words(std::vector<std::uint64_t> words, std::size_t bit_len);

    std::size_t len() const { return bit_len_; }
    bool empty() const { return bit_len_ == 0; }
    const std::vector<std::uint64_t>& words() const { return words_; }
    std::size_t word_capacity() const { return words_.capacity(); }

    // True when row i is NULL.
    bool is_set(std::size_t i) const {
        return i < bit_len_ && (i >> 6) < words_.size() && ((words_[i >> 6] >> (i & 63)) & 1u) != 0;
    }
    // Number of NULL rows below the bit length.
    std::size_t count_set() const;
    bool any_set() const;

    // Marks an existing row (i < len()) NULL; lets bulk appends extend first and then mark.
    void set(std::size_t i) { words_[i >> 6] |= std::uint64_t{1} << (i & 63); }

    void push_unset();
    void push_set();
    void push(bool is_null) { is_null ? push_set() : push_unset(); }
    void extend_unset(std::size_t n);
    void extend(const Bitmap& other);
    // Brings the bitmap up to `n` rows with clear bits (nothing when it already covers them).
    void pad_to(std::size_t n);
    void reserve(std::size_t n) { words_.reserve((n + 63) / 64); }

    // Row i NULL when NULL in a or in b; a's bit length.
    static Bitmap union_of(const Bitmap& a, const Bitmap& b);

    // Words as 8 bytes each, little-endian; the bit length is not part of it.
    std::vector<std::uint8_t> to_le_bytes() const;

    friend bool operator==(const Bitmap& a, const Bitmap& b) = default;

private:
    std::vector<std::uint64_t> words_;
    std::size_t bit_len_ = 0;
};

}  // namespace korvel::types
