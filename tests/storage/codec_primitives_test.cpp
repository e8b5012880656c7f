// zstd frames, CRC-32 and the UTF-8 repair of text blocks.

#include <gtest/gtest.h>
#include <zstd.h>

#include <cstring>
#include <string>

#include "base/error.h"
#include "storage/codec/crc32.h"
#include "storage/codec/scratch.h"
#include "base/utf8.h"
#include "storage/codec/utf8_repair.h"
#include "storage/codec/zstd.h"

namespace korvel::storage::codec {
namespace {

using Bytes = std::vector<std::uint8_t>;

Bytes bytes_of(std::string_view s) { return Bytes(s.begin(), s.end()); }

Bytes sample(std::size_t n) {
    // 251 is prime, so the bytes run through all of 0..250 before they repeat: the data compresses
    // well but a misplaced chunk would still show.
    Bytes b(n);
    for (std::size_t i = 0; i < n; ++i) b[i] = static_cast<std::uint8_t>((i * 7) % 251);
    return b;
}

// A frame written by the streaming API, whose header does not carry the content size.
Bytes frame_without_size(const Bytes& src) {
    ZSTD_CCtx* c = ZSTD_createCCtx();
    // Sized for the worst case plus some room, so the frame fits and the ending loop is never left
    // waiting for output space.
    Bytes out(ZSTD_compressBound(src.size()) + 64);
    ZSTD_inBuffer in{src.data(), src.size(), 0};
    ZSTD_outBuffer o{out.data(), out.size(), 0};
    // Feeding the input before ending the frame leaves the content size out of the header.
    ZSTD_compressStream2(c, &o, &in, ZSTD_e_continue);
    ZSTD_inBuffer none{nullptr, 0, 0};
    // ZSTD_e_end returns the number of bytes still to be flushed, and the frame is complete only
    // at 0.
    while (ZSTD_compressStream2(c, &o, &none, ZSTD_e_end) != 0) {
    }
    ZSTD_freeCCtx(c);
    // Drops the unused tail; bytes after the frame would otherwise be handed to the decoder as
    // part of the input.
    out.resize(o.pos);
    return out;
}

// Also checks the kind, so callers need to compare only the text. An exception of another type
// passes through and fails the test.
std::string storage_message(const std::function<void()>& f) {
    try {
        f();
    } catch (const DbError& e) {
        EXPECT_EQ(e.kind(), ErrorKind::Storage);
        return e.message();
    }
    return "no error";
}

// The sizes include 0, since an empty input still has to give a real frame, and 3000000, which is
// far larger than one zstd block of at most 128 KiB.
TEST(ZstdFrames, RoundTripWithAndWithoutContentSize) {
    for (std::size_t n : {0ul, 1ul, 5000ul, 3000000ul}) {
        SCOPED_TRACE(n);
        const Bytes src = sample(n);
        const Bytes frame = zstd_compress(src, 3);
        // The first byte of the zstd magic number, which is stored little-endian.
        EXPECT_EQ(frame[0], 0x28);
        EXPECT_EQ(zstd_decompress(frame, 64 << 20), src);
        const Bytes streamed = frame_without_size(src);
        // Guards the helper: if its frame did carry the size, the next check would merely repeat
        // the one above.
        ASSERT_EQ(ZSTD_getFrameContentSize(streamed.data(), streamed.size()), ZSTD_CONTENTSIZE_UNKNOWN);
        EXPECT_EQ(zstd_decompress(streamed, 64 << 20), src);
    }
}

// The bound is inclusive: 100000 bytes pass with a bound of 100000 and fail with 99999. Without a
// size in the header the excess shows only while decompressing, so a check of the header alone
// would not be enough.
TEST(ZstdFrames, OutputBoundHoldsEvenWithoutContentSize) {
    const Bytes src(100000, 0x41);
    for (const Bytes& frame : {zstd_compress(src, 3), frame_without_size(src)}) {
        EXPECT_EQ(zstd_decompress(frame, 100000), src);
        const std::string msg = storage_message([&] { zstd_decompress(frame, 99999); });
        EXPECT_EQ(msg.rfind("zstd decompress error: ", 0), 0u) << msg;
    }
}

TEST(ZstdFrames, DamagedFramesFailWithTheLibraryText) {
    const Bytes frame = zstd_compress(sample(10000), 3);
    const Bytes cut(frame.begin(), frame.begin() + frame.size() / 2);
    Bytes bad = frame;
    bad[5] ^= 0xFF;
    bad[frame.size() / 2] ^= 0xFF;
    // Three kinds of damage: a frame that stops halfway, a magic number with nothing after it, and
    // bytes with no magic number.
    for (const Bytes& b : {cut, Bytes{0x28, 0xB5, 0x2F, 0xFD}, bytes_of("not a frame")}) {
        const std::string msg = storage_message([&] { zstd_decompress(b, 64 << 20); });
        EXPECT_EQ(msg.rfind("zstd decompress error: ", 0), 0u) << msg;
        // Something must follow the prefix, so the library's own reason is not lost.
        EXPECT_GT(msg.size(), std::string("zstd decompress error: ").size());
    }
}

// Both leases name the same slot while the first is still held, as happens when one decoder calls
// another. The inner one must get other memory, or its fill would overwrite the outer data.
TEST(ScratchBuffers, NestedLeasesNeverShareAndGrowthKeepsThePrefix) {
    ScratchLease outer(ScratchSlot::Block);
    std::uint8_t* a = outer.reserve(100);
    std::memset(a, 0x5A, 100);
    {
        ScratchLease inner(ScratchSlot::Block);
        std::uint8_t* b = inner.reserve(100);
        EXPECT_NE(a, b);
        std::memset(b, 0x11, 100);
    }
    EXPECT_EQ(outer.data()[99], 0x5A);
    // The second argument is the number of leading bytes to carry over. Growth may move the
    // buffer, so the content is read through the new pointer and not the old one.
    const std::uint8_t* grown = outer.reserve(std::size_t{3} << 20, 100);
    EXPECT_EQ(grown[0], 0x5A);
    EXPECT_EQ(grown[99], 0x5A);
}

TEST(ScratchBuffers, ABufferPastTheKeptSizeIsReleasedWithItsLease) {
    {
        ScratchLease lease(ScratchSlot::Values);
        // One byte past the limit is the smallest size that must not be kept when the scope ends.
        lease.reserve(kKeptScratchBytes + 1);
    }
    ScratchLease again(ScratchSlot::Values);
    // Capacity 0 shows that the slot starts empty again; the reserve after it shows that the slot
    // still works.
    EXPECT_EQ(again.capacity(), 0u);
    again.reserve(4096);
}

TEST(Crc32, IsTheIeeeChecksumAndContinues) {
    // The published check value of this CRC for the nine digits.
    EXPECT_EQ(crc32(bytes_of("123456789")), 0xCBF43926u);
    EXPECT_EQ(crc32({}), 0u);
    const Bytes a = bytes_of("hello "), b = bytes_of("world");
    // The update takes the finished checksum of the first part, so callers need not undo the final
    // inversion before they continue.
    EXPECT_EQ(crc32_update(crc32(a), b), crc32(bytes_of("hello world")));
}

// A block's text is checked in one pass over all its values: a character split across two values, each
// invalid alone, must not pass because the whole buffer does.
TEST(Utf8Lossy, PackedValuesAreRepairedOneByOne) {
    struct Case {
        std::vector<Bytes> values;
        std::vector<Bytes> expected;  // empty: the values as they are
    };
    const Bytes fffd = {0xEF, 0xBF, 0xBD};
    // In the fourth case 0xE2 0x82 is the start of a character and becomes one U+FFFD, not one per
    // byte, while the stray 0xAC is replaced and the 0x41 after it stays.
    const std::vector<Case> cases = {
        {{bytes_of("ab"), {}, bytes_of("c")}, {}},
        {{{0xC3, 0xA9}, {0xE2, 0x82, 0xAC}, {}}, {}},
        {{{0xC3}, {0xA9}}, {fffd, fffd}},                            // one character split over two values
        {{bytes_of("x"), {0xE2, 0x82}, {0xAC, 0x41}}, {bytes_of("x"), fffd, {0xEF, 0xBF, 0xBD, 0x41}}},
        {{bytes_of("ok"), {0x66, 0xFF}}, {bytes_of("ok"), {0x66, 0xEF, 0xBF, 0xBD}}},
        {{{0xF0, 0x9F, 0x98}}, {fffd}},                              // truncated at the end of the block
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::PrintToString(c.values));
        types::VarData data;
        for (const auto& v : c.values) data.push_slice(v);
        const std::vector<Bytes>& want = c.expected.empty() ? c.values : c.expected;
        // Must run before the repair, which changes the data. The check has to report valid
        // exactly for the cases that expect no change.
        EXPECT_EQ(base::packed_values_valid_utf8(data.bytes, data.offsets), c.expected.empty());
        repair_utf8_values(data);
        ASSERT_EQ(data.len(), want.size());
        for (std::size_t i = 0; i < want.size(); ++i) {
            // Read through the offsets, so this also tests that they were moved: a one-byte value
            // that grows to three shifts every value after it.
            const auto got = data.bytes_at(i);
            EXPECT_EQ(Bytes(got.begin(), got.end()), want[i]) << "value " << i;
        }
    }
}

}  // namespace
}  // namespace korvel::storage::codec
