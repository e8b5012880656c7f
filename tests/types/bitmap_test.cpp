/*
 * Exercises a bitmap that packs one bit per row into 64-bit words. The tests build bitmaps from
 * constructors, stored words or from_rows, change them with push, extend, pad_to or union_of, then
 * compare lengths, counts and raw words, or the rows read back by rows_of. expect_invariant is the
 * shared check on the word layout, since a wrong word count or a stray high bit would not show in
 * rows_of, which stops at len().
 */
#include "types/bitmap.h"

#include <random>

#include <gtest/gtest.h>

namespace korvel::types {
namespace {

Bitmap from_rows(std::vector<bool> rows) {
    Bitmap b;
    for (bool r : rows) b.push(r);
    return b;
}

std::vector<bool> rows_of(const Bitmap& b) {
    std::vector<bool> out;
    for (std::size_t i = 0; i < b.len(); ++i) out.push_back(b.is_set(i));
    return out;
}

// The invariant every operation keeps: exactly enough words, nothing set past the end.
void expect_invariant(const Bitmap& b) {
    // ASSERT here leaves only this helper, so back() below is not reached with a wrong word count,
    // but the calling test goes on. Rounding up gives two words for 70 rows: (70 + 63) / 64 = 2.
    ASSERT_EQ(b.words().size(), (b.len() + 63) / 64);
    // At a multiple of 64 the last word has no spare bits, and at length 0 there is no last word
    // for back() to read.
    if (b.len() % 64 != 0) {
        EXPECT_EQ(b.words().back() >> (b.len() % 64), 0u);
    }
}

TEST(Bitmap, GrowsOneWordPerSixtyFourRows) {
    Bitmap b = Bitmap::with_capacity(100);
    // Capacity is reserved space only: words appear as rows are pushed.
    EXPECT_TRUE(b.words().empty());
    b.push_unset();
    EXPECT_EQ(b.words().size(), 1u);
    EXPECT_EQ(b.len(), 1u);
    for (int i = 1; i < 64; ++i) b.push_unset();
    EXPECT_EQ(b.words().size(), 1u);
    b.push_set();
    EXPECT_EQ(b.words().size(), 2u);
    EXPECT_EQ(b.words()[1], 1u);
    EXPECT_TRUE(b.is_set(64));
    // Reads past the end answer false instead of failing, both inside the last word (65) and
    // beyond every word (1000).
    EXPECT_FALSE(b.is_set(65));
    EXPECT_FALSE(b.is_set(1000));
}

TEST(Bitmap, ConstructorsKeepBitsPastTheEndClear) {
    const Bitmap all = Bitmap::new_all_set(70);
    expect_invariant(all);
    EXPECT_EQ(all.count_set(), 70u);
    // 70 - 64 leaves six rows in the second word, so only its low six bits may be set: 0x3F.
    EXPECT_EQ(all.words()[1], 0x3Fu);

    const Bitmap cleared = Bitmap::new_cleared(129);
    expect_invariant(cleared);
    EXPECT_FALSE(cleared.any_set());

    // Any nonzero byte counts as set, hence the 2.
    const std::vector<std::uint8_t> bytes = {0, 2, 0, 1};
    const Bitmap from_bytes = Bitmap::from_bool_bytes(bytes);
    EXPECT_EQ(rows_of(from_bytes), (std::vector<bool>{false, true, false, true}));
}

TEST(Bitmap, StoredWordsWithBitsPastTheEndReadAsNotNull) {
    // The low four bits are clear and all higher ones set. With length 6 only bits 4 and 5 belong
    // to rows, so the count is 2 and the other 58 set bits must be dropped.
    Bitmap b = Bitmap::from_words({0xFFFFFFFFFFFFFFF0ull}, 6);
    EXPECT_EQ(rows_of(b), (std::vector<bool>{false, false, false, false, true, true}));
    EXPECT_FALSE(b.is_set(6));
    EXPECT_FALSE(b.is_set(63));
    EXPECT_EQ(b.count_set(), 2u);
    expect_invariant(b);
    // A stale bit must not surface when rows are appended behind the stored ones.
    b.push_unset();
    EXPECT_FALSE(b.is_set(6));
    b.extend(Bitmap::new_cleared(3));
    EXPECT_EQ(b.count_set(), 2u);

    // Too few words for the length are made up with clear ones: 100 rows need two.
    const Bitmap short_words = Bitmap::from_words({}, 100);
    expect_invariant(short_words);
    EXPECT_FALSE(short_words.any_set());
}

TEST(Bitmap, ExtendShiftsAcrossWordBoundaries) {
    // 62 + 3 = 65 rows: the first two appended land in bits 62 and 63 of word 0, the third in bit
    // 0 of word 1.
    Bitmap b = Bitmap::new_cleared(62);
    b.extend(from_rows({true, false, true}));
    EXPECT_EQ(b.len(), 65u);
    ASSERT_EQ(b.words().size(), 2u);
    EXPECT_TRUE(b.is_set(62));
    EXPECT_FALSE(b.is_set(63));
    EXPECT_TRUE(b.is_set(64));
    EXPECT_EQ(b.words()[1], 1u);

    Bitmap grow_only = from_rows({true});
    // Appending rows without a set bit must still move the length, 1 + 10 = 11.
    grow_only.extend(Bitmap::new_cleared(10));
    EXPECT_EQ(grow_only.len(), 11u);
    EXPECT_EQ(grow_only.count_set(), 1u);
}

// Extend and union against a row-by-row model over many lengths and offsets.
TEST(Bitmap, ExtendAndUnionMatchARowModel) {
    // The fixed seed repeats the same rounds on each run, so the traced round number is enough to
    // find a failure again.
    std::mt19937 rng(7);
    for (int round = 0; round < 400; ++round) {
        SCOPED_TRACE(round);
        const std::size_t la = rng() % 200;
        const std::size_t lb = rng() % 200;
        const unsigned density = rng() % 3;  // none, sparse, dense
        std::vector<bool> ra(la), rb(lb);
        // auto&& is needed because vector<bool> hands out proxy objects, not bool references.
        // Sparse sets about one row in 20, dense about one in two.
        for (auto&& r : ra) r = density != 0 && rng() % (density == 1 ? 20 : 2) == 0;
        for (auto&& r : rb) r = density != 0 && rng() % (density == 1 ? 20 : 2) == 0;
        const Bitmap a = from_rows(ra);
        const Bitmap b = from_rows(rb);

        Bitmap joined = a;
        joined.extend(b);
        std::vector<bool> expected = ra;
        expected.insert(expected.end(), rb.begin(), rb.end());
        EXPECT_EQ(rows_of(joined), expected);
        expect_invariant(joined);

        const Bitmap u = Bitmap::union_of(a, b);
        std::vector<bool> expected_union = ra;
        // The union has the length of a: rows b lacks count as clear, and rows of b past la are
        // dropped.
        for (std::size_t i = 0; i < la; ++i) expected_union[i] = ra[i] || (i < lb && rb[i]);
        EXPECT_EQ(rows_of(u), expected_union);
        expect_invariant(u);
    }
}

TEST(Bitmap, UnionWithAShorterBitmapKeepsTheLongerRowsOfA) {
    const Bitmap a = from_rows({false, false, true, false});
    const Bitmap b = from_rows({true});
    EXPECT_EQ(rows_of(Bitmap::union_of(a, b)), (std::vector<bool>{true, false, true, false}));
    EXPECT_EQ(Bitmap::union_of(b, a).len(), 1u);
}

TEST(Bitmap, ByteFormIsLittleEndianWords) {
    // Row 8 is the lowest bit of the second byte. Whole words are written, so nine rows still take
    // eight bytes.
    Bitmap b = Bitmap::new_cleared(8);
    b.push_set();
    EXPECT_EQ(b.to_le_bytes(), (std::vector<std::uint8_t>{0x00, 0x01, 0, 0, 0, 0, 0, 0}));
    EXPECT_TRUE(Bitmap().to_le_bytes().empty());
    const Bitmap two = Bitmap::new_all_set(65);
    const auto bytes = two.to_le_bytes();
    ASSERT_EQ(bytes.size(), 16u);
    EXPECT_EQ(bytes[7], 0xFF);
    EXPECT_EQ(bytes[8], 0x01);
    EXPECT_EQ(bytes[9], 0x00);
}

TEST(Bitmap, PadToOnlyGrows) {
    Bitmap b = from_rows({true});
    b.pad_to(70);
    EXPECT_EQ(b.len(), 70u);
    EXPECT_EQ(b.count_set(), 1u);
    expect_invariant(b);
    // A target below the current length leaves the rows alone.
    b.pad_to(3);
    EXPECT_EQ(b.len(), 70u);
}

}  // namespace
}  // namespace korvel::types
