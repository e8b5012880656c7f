// The stored form of a bulk chunk's column: a zstd frame streamed from the block head and the payload's own
// bytes where they already are the block body, which must decode to exactly the plain block.

#include <gtest/gtest.h>
#include <zstd.h>

#include <numeric>
#include <string>
#include <vector>

#include "bulk_test_util.h"
#include "protocol/bulk_batch.h"
#include "storage/bulk_payload/bulk_payload.h"
#include "storage/codec/crc32.h"
#include "storage/codec/zstd.h"
#include "storage/segment_writer/direct_bulk.h"

namespace korvel::storage {
namespace {

using bulk_test::Bytes;
using bulk_test::fixed;
using bulk_test::variable;
using types::DataType;

Bytes compress_test_bytes(std::size_t n, std::uint32_t seed) {
    Bytes b(n);
    std::uint32_t x = seed;
    for (std::size_t i = 0; i < n; ++i) {
        x = x * 1103515245u + 12345u;
        b[i] = static_cast<std::uint8_t>((i % 7 == 0) ? (x >> 24) : (i / 64));
    }
    return b;
}

TEST(BulkCompressPieces, FrameOfThePiecesBackToBack) {
    const Bytes big = compress_test_bytes(300'000, 1);  // past one zstd block
    const Bytes small = compress_test_bytes(5, 2);
    const Bytes empty;
    struct Case {
        const char* what;
        std::vector<const Bytes*> pieces;
        int level;
    };
    const Case cases[] = {
        {"no piece", {}, 3},
        {"one empty piece", {&empty}, 3},
        {"head then body", {&small, &big}, 3},
        {"body alone", {&big}, 1},
        {"empty pieces between", {&small, &empty, &small, &empty}, 9},
        {"many pieces, high level", {&big, &small, &big, &small}, 19},
    };
    for (const Case& c : cases) {
        std::vector<std::span<const std::uint8_t>> spans;
        Bytes joined;
        for (const Bytes* p : c.pieces) {
            spans.emplace_back(*p);
            joined.insert(joined.end(), p->begin(), p->end());
        }
        const Bytes frame = codec::zstd_compress_pieces(spans, c.level);
        EXPECT_EQ(codec::zstd_decompress(frame, 64 << 20), joined) << c.what;
        // The header declares the size, as a one-shot frame's does.
        EXPECT_EQ(ZSTD_getFrameContentSize(frame.data(), frame.size()), joined.size()) << c.what;
        EXPECT_EQ(ZSTD_findFrameCompressedSize(frame.data(), frame.size()), frame.size()) << c.what;
    }
    // A large call and then a small one on the same thread: the reused room holds nothing of the first.
    const Bytes after = codec::zstd_compress_pieces(std::vector<std::span<const std::uint8_t>>{small}, 3);
    EXPECT_EQ(codec::zstd_decompress(after, 1 << 20), small);
}

// One context per thread serves both forms: neither may leave a parameter or a half frame to the other.
TEST(BulkCompressPieces, OneShotFramesBesideThemAreUnchanged) {
    const Bytes big = compress_test_bytes(300'000, 3);
    const Bytes small = compress_test_bytes(40, 4);
    auto library_frame = [](const Bytes& b, int level) {
        Bytes out(ZSTD_compressBound(b.size()));
        out.resize(ZSTD_compress(out.data(), out.size(), b.data(), b.size(), level));
        return out;
    };
    const Bytes one_shot = library_frame(big, 1);
    const std::vector<std::span<const std::uint8_t>> pieces{small, big};
    for (int round = 0; round < 2; ++round) {
        const Bytes frame = codec::zstd_compress_pieces(pieces, 19);
        EXPECT_EQ(codec::zstd_compress(big, 1), one_shot) << round;
        Bytes joined = small;
        joined.insert(joined.end(), big.begin(), big.end());
        EXPECT_EQ(codec::zstd_decompress(frame, 64 << 20), joined) << round;
    }
    // A pieces frame after a one-shot one at another level is the one it was before.
    const Bytes first = codec::zstd_compress_pieces(pieces, 3);
    (void)codec::zstd_compress(small, 22);
    EXPECT_EQ(codec::zstd_compress_pieces(pieces, 3), first);
}

TEST(BulkCompressColumn, StoredFrameDecodesToThePlainBlock) {
    const std::uint32_t rows = 70;
    std::vector<std::int64_t> ids(rows);
    std::iota(ids.begin(), ids.end(), -5);
    std::vector<std::string> ascii, utf8, vectors;
    for (std::uint32_t i = 0; i < rows; ++i) {
        ascii.push_back("value-" + std::to_string(i % 9));
        utf8.push_back(i % 2 ? "\xc3\xa9t\xc3\xa9" : "x");
        vectors.push_back(std::string(4 * (i % 3), static_cast<char>(i)));
    }
    // An INT32 column whose first slot spells the envelope magic must not be stored as it is.
    std::vector<std::int32_t> magic(rows, 7);
    magic[0] = 0x3145584D;
    struct Case {
        const char* what;
        bulk_test::Column column;
        std::uint64_t start, count;
    };
    const Case cases[] = {
        {"INT64 without NULLs", fixed("c", DataType::Int64, ids), 0, rows},
        {"INT64 slice from the middle", fixed("c", DataType::Int64, ids), 13, 40},
        {"INT64 with NULLs", fixed("c", DataType::Int64, ids, {0, 5, 69}), 0, rows},
        {"FLOAT64 slice whose NULLs lie outside it", fixed("c", DataType::Float64, std::vector<double>(rows, 1.5), {2}),
         10, 20},
        {"INT32 starting like an envelope", fixed("c", DataType::Int32, magic), 0, rows},
        {"ASCII VARCHAR", variable("c", DataType::VarChar, ascii), 0, rows},
        {"ASCII VARCHAR slice", variable("c", DataType::VarChar, ascii), 31, 17},
        {"UTF-8 VARCHAR", variable("c", DataType::VarChar, utf8), 0, rows},
        {"VARCHAR with NULLs", variable("c", DataType::VarChar, ascii, {1, 64}), 0, rows},
        {"BLOB", variable("c", DataType::Blob, utf8), 3, 30},
        {"VECTOR", variable("c", DataType::Vector, vectors), 0, rows},
    };
    for (const Case& c : cases) {
        const Bytes p = bulk_test::payload("t", rows, {c.column});
        const bulk_payload::BulkPayload parsed = protocol::bulk_batch::parse(p);
        const auto slice = segment_manager::direct_bulk::slice_bulk_column(parsed.columns[0], c.start, c.count);
        const Bytes plain = segment_manager::direct_bulk::bulk_plain_block(slice.column, c.count);
        const auto z = segment_manager::direct_bulk::compress_bulk_column(slice.column, c.count, 3);
        EXPECT_EQ(z.plain_len, plain.size()) << c.what;
        EXPECT_EQ(codec::zstd_decompress(z.stored, 1 << 20), plain) << c.what;
        EXPECT_EQ(z.crc, codec::crc32(z.stored)) << c.what;
    }
}

}  // namespace
}  // namespace korvel::storage
