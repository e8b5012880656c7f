/*
 * Chooses how a row range is stored by comparing sizes. The range is encoded adaptively first; if
 * that block may not stay raw, it is compressed and returned. Otherwise the compressed plain block
 * competes with it under rules that depend on the encoding kind. uncompressed_len records the size
 * of whichever block won, so for a raw chunk it equals the size of bytes.
 */
#include "storage/codec/writer.h"

#include <limits>
#include <optional>

#include "storage/codec/block_format.h"
#include "storage/codec/column_codec.h"
#include "storage/codec/zstd.h"
#include "storage/column_encoding/adaptive.h"

namespace korvel::storage::codec::writer {

namespace {

EncodedChunk raw(Bytes block) {
    // The size is read before the move empties the vector.
    const std::uint64_t n = block.size();
    return EncodedChunk{std::move(block), n};
}

EncodedChunk framed(Bytes frame, std::uint64_t block_len) { return EncodedChunk{std::move(frame), block_len}; }

}  // namespace

EncodedChunk encode_column_chunk(const types::ColumnArray& column, std::uint64_t start, std::uint64_t count,
                                 int level, bool allow_raw) {
    auto [a, raw_eligible] = column_encoding::encode_adaptive(column, start, count);
    if (!(allow_raw && raw_eligible)) {
        Bytes za = zstd_compress(a, level);
        return framed(std::move(za), a.size());
    }
    const std::uint32_t bitmap_len = load_u32(a.data());
    const auto kind = static_cast<ColumnEncoding>(a[4 + bitmap_len + 4]);

    // The compressed plain block competes only when its body cannot be mistaken for an envelope.
    const Bytes p = column_codec::plain_block(column, start, count);
    std::optional<Bytes> zp;
    if (!column_codec::plain_block_is_ambiguous(p)) zp = zstd_compress(p, level);
    const std::uint64_t asz = a.size();
    // A missing plain frame counts as the largest possible size, so it loses the strict
    // comparisons below.
    auto zp_len = [&] { return zp ? zp->size() : std::numeric_limits<std::size_t>::max(); };

    switch (kind) {
        case ColumnEncoding::BitPacked:
            // The plain frame must save a fifth: against 1000 raw bytes, 800 wins and 801 does
            // not.
            if (zp && 5 * zp->size() <= 4 * asz) return framed(std::move(*zp), p.size());
            return raw(std::move(a));
        case ColumnEncoding::DeltaRle: {
            Bytes za = zstd_compress(a, level);
            // Compression must save a fifth here too, and this test comes first: at 801 of 1000
            // bytes the block stays raw even if the plain frame is smaller.
            if (5 * za.size() > 4 * asz) return raw(std::move(a));
            if (zp && za.size() > zp->size()) return framed(std::move(*zp), p.size());
            return framed(std::move(za), asz);
        }
        case ColumnEncoding::Rle: {
            Bytes za = zstd_compress(a, level);
            const bool frame_wins = za.size() < asz;
            const std::size_t c_len = frame_wins ? za.size() : asz;
            // Ties go to the adaptive block, and its frame is used only when strictly shorter than
            // the raw form.
            if (zp_len() < c_len) return framed(std::move(*zp), p.size());
            if (frame_wins) return framed(std::move(za), asz);
            return raw(std::move(a));
        }
        case ColumnEncoding::DeltaOfDelta:
        case ColumnEncoding::GorillaXor:
            if (zp_len() < asz) return framed(std::move(*zp), p.size());
            return raw(std::move(a));
        case ColumnEncoding::Plain:
        case ColumnEncoding::Dictionary:
        case ColumnEncoding::Delta: break;
    }
    common::unreachable("a raw-eligible block of a kind that is never stored raw");
}

}  // namespace korvel::storage::codec::writer
